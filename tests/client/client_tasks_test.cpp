// The client's detached tasks (Go: retrievals, detached processing) end on
// their own and leave nothing behind while the client lives on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/signal.h"
#include "base/thread_cache.h"
#include "client/client.h"
#include "client_test_util.h"
#include "support/proc_stats.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;

TEST(ClientTasksTest, TasksThatEndedHoldNoThreadsWhileTheClientLives) {
  COptions opts;
  opts.Name = "acct";
  opts.PersistentStore = std::make_shared<testing::MemoryStore>();
  auto client = NewClient(opts, std::make_shared<testing::RecordingLogger>());
  ASSERT_TRUE(client) << client.error().Message();

  const std::size_t threads_before = testsupport::ThreadCount();
  const std::size_t maps_before = testsupport::MappingCount();
  for (int i = 0; i < 500; ++i) {
    base::Signal ran;
    (*client)->Go([ran](const base::ContextPtr&) { ran.Close(); });
    ran.Wait();
  }
  // The last task may still be on its way out. The threads that ran them go
  // back to the process-wide cache, which keeps at most its bound of them
  // waiting idle.
  const std::size_t bound = threads_before + 1 + base::ThreadCache::Default().options().max_idle;
  for (int i = 0; i < 1000 && testsupport::ThreadCount() > bound; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(testsupport::ThreadCount(), bound);
  // 500 threads kept unjoined would keep their stacks: about a thousand
  // mappings more (a stack and its guard each). ThreadSanitizer maps memory
  // of its own for each thread that has run (150 to 330 for 500 seen), so
  // there the count of threads has to do.
  if (!testsupport::kThreadSanitizer) {
    EXPECT_LT(testsupport::MappingCount(), maps_before + 250);
  }
}

}  // namespace
}  // namespace tovu
