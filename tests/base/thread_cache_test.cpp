#include "base/thread_cache.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/signal.h"
#include "base/task.h"
#include "support/patience.h"
#include "support/thread_states.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

// Bounds for waits on conditions that hold at once on an idle machine.
constexpr auto kCachePatience = 60s;

// Counts the threads that have ended: a job touches it, and the thread's
// end destroys it. The count is up to date once the thread is joined.
std::atomic<int> g_threads_ended{0};
struct CountsThreadEnd {
  bool counted = false;
  ~CountsThreadEnd() {
    if (counted) ++g_threads_ended;
  }
};
thread_local CountsThreadEnd t_counts_end;
void CountThisThreadsEnd() { t_counts_end.counted = true; }

// Runs n jobs on cache that wait for `go` (so each holds a thread of its own
// meanwhile) and count the end of their threads; true once all of them run.
[[nodiscard]] bool RunWaitingJobs(ThreadCache& cache, int n, const Signal& go) {
  auto running = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    cache.Run([running, go] {
      CountThisThreadsEnd();
      ++*running;
      go.Wait();
    });
  }
  return Eventually([&] { return running->load() == n; }, kCachePatience);
}

TEST(ThreadCache, TasksOneAfterAnotherReuseOneThread) {
  ThreadCache& cache = ThreadCache::Default();
  const std::uint64_t before = cache.Started();
  int ran = 0;
  for (int i = 0; i < 1000; ++i) {
    Task t([&ran] { ++ran; });
    t.Join();
  }
  EXPECT_EQ(ran, 1000);
  // A joined task's thread is idle before the join returns, so the next
  // task takes it. (One more for a thread that timed out idle on a machine
  // that stalled for seconds.)
  EXPECT_LE(cache.Started() - before, 2u);
}

TEST(ThreadCache, ABurstGetsAThreadPerJobAndLeavesOnlyTheIdleBound) {
  constexpr int kBurst = 16;
  ThreadCache cache(ThreadCache::Options{.max_idle = 3, .idle_time = std::chrono::hours(1)});
  Signal go;
  // None of them waits for another: every job runs at once.
  ASSERT_TRUE(RunWaitingJobs(cache, kBurst, go));
  EXPECT_EQ(cache.Started(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(cache.Alive(), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(cache.Idle(), 0u);
  go.Close();
  ASSERT_TRUE(Eventually([&] { return cache.Alive() == 3; }, kCachePatience));
  EXPECT_EQ(cache.Idle(), 3u);

  // The kept threads take the next burst of the same size.
  Signal again;
  ASSERT_TRUE(RunWaitingJobs(cache, 3, again));
  EXPECT_EQ(cache.Started(), static_cast<std::uint64_t>(kBurst));
  again.Close();
}

TEST(ThreadCache, IdleThreadsLeaveAfterTheIdleTime) {
  g_threads_ended = 0;
  std::optional<ThreadCache> cache;
  cache.emplace(ThreadCache::Options{.max_idle = 4, .idle_time = 20ms});
  Signal go;
  ASSERT_TRUE(RunWaitingJobs(*cache, 8, go));
  go.Close();
  ASSERT_TRUE(Eventually([&] { return cache->Alive() == 0; }, kCachePatience));
  EXPECT_EQ(cache->Idle(), 0u);
  // Those that left were joined as they left, but the last: the end joins it.
  cache.reset();
  EXPECT_EQ(g_threads_ended.load(), 8);
}

TEST(ThreadCache, EndJoinsIdleThreadsAndWaitsForRunningJobs) {
  g_threads_ended = 0;
  testsupport::ThreadMark ending;  // outlives the cache, whose end waits for its jobs
  std::optional<ThreadCache> cache;
  cache.emplace(ThreadCache::Options{.max_idle = 8, .idle_time = std::chrono::hours(1)});
  Signal go;
  ASSERT_TRUE(RunWaitingJobs(*cache, 4, go));
  go.Close();
  ASSERT_TRUE(Eventually([&] { return cache->Idle() == 4; }, kCachePatience));
  // One more, on one of the idle threads, still running when the end comes:
  // the end waits for it.
  std::atomic<bool> slow_done{false};
  Signal slow_started;
  cache->Run([&slow_done, &ending, slow_started] {
    CountThisThreadsEnd();
    slow_started.Close();
    EXPECT_TRUE(ending.WaitAsleep());  // in the cache's end
    slow_done = true;
  });
  ASSERT_TRUE(slow_started.WaitFor(kCachePatience));
  EXPECT_EQ(cache->Started(), 4u);
  ending.Here();
  cache.reset();
  EXPECT_TRUE(slow_done.load());
  // Every thread has ended, so every one was joined, idle or not.
  EXPECT_EQ(g_threads_ended.load(), 4);
}

TEST(ThreadCache, EndIdleJoinsTheIdleThreadsAndKeepsServing) {
  g_threads_ended = 0;
  ThreadCache cache(ThreadCache::Options{.max_idle = 8, .idle_time = std::chrono::hours(1)});
  Signal go;
  ASSERT_TRUE(RunWaitingJobs(cache, 4, go));
  go.Close();
  ASSERT_TRUE(Eventually([&] { return cache.Idle() == 4; }, kCachePatience));
  cache.EndIdle();
  EXPECT_EQ(cache.Idle(), 0u);
  EXPECT_EQ(cache.Alive(), 0u);
  EXPECT_EQ(g_threads_ended.load(), 4);
  Signal ran;
  cache.Run([ran] { ran.Close(); });
  EXPECT_TRUE(ran.WaitFor(kCachePatience));
  EXPECT_EQ(cache.Started(), 5u);
}

TEST(ThreadCache, JobsStartJobs) {
  std::atomic<int> done{0};
  std::function<void(int)> link;  // outlives the cache, whose end waits for its jobs
  {
    ThreadCache cache(ThreadCache::Options{.max_idle = 2, .idle_time = std::chrono::hours(1)});
    // A chain, each link started by the one before, and a fan-out from each
    // link; the cache's end comes while they still run and waits for all.
    link = [&](int left) {
      ++done;
      if (left == 0) return;
      for (int i = 0; i < 3; ++i) {
        cache.Run([&done] { ++done; });
      }
      cache.Run([&link, left] { link(left - 1); });
    };
    cache.Run([&link] { link(50); });
  }
  EXPECT_EQ(done.load(), 51 + 50 * 3);
}

// What a job holds is gone before those waiting for its end are told: a
// Task's Join, and the cache's own `then`.
TEST(ThreadCache, CapturesAreDestroyedBeforeTheEndIsTold) {
  // Gone only once the one told of the end waits for it.
  struct SlowToGo {
    std::atomic<bool>* gone;
    const testsupport::ThreadMark* waiting;
    ~SlowToGo() {
      EXPECT_TRUE(waiting->WaitAsleep());
      *gone = true;
    }
  };
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> gone{false};
    testsupport::ThreadMark joining;
    joining.Here();
    Task t([held = std::make_shared<SlowToGo>(&gone, &joining)] { (void)held; });
    t.Join();
    EXPECT_TRUE(gone.load());
    EXPECT_FALSE(t.Joinable());
  }
  std::atomic<bool> gone{false};
  std::atomic<bool> gone_when_told{false};
  Signal told;
  testsupport::ThreadMark waiting;
  waiting.Here();
  ThreadCache cache;
  cache.Run([held = std::make_shared<SlowToGo>(&gone, &waiting)] { (void)held; },
            [&gone, &gone_when_told, told] {
              gone_when_told = gone.load();
              told.Close();
            });
  ASSERT_TRUE(told.WaitFor(kCachePatience));
  EXPECT_TRUE(gone_when_told.load());
}

// A thread that ran a group's task and then runs a task of no group is no
// longer taken for one of the group's own: joining the group from there is
// fine. (The join of the first task leaves its thread idle, the most
// recently idle one, which takes the next task.)
TEST(ThreadCache, AReusedThreadForgetsTheGroupItRanFor) {
  TaskGroup group;
  group.Start([] {});
  group.JoinAll();
  bool joined = false;
  Task t([&] {
    group.JoinAll();
    joined = true;
  });
  t.Join();
  EXPECT_TRUE(joined);
}

// Errors a job left in OpenSSL's queue, which is per thread, end with it, as
// they did when each job had a thread of its own.
TEST(ThreadCache, AJobsOpenSSLErrorsDoNotCarryOverToTheNext) {
  ThreadCache cache;
  thread_local int jobs_here = 0;
  auto run = [&cache](std::function<void()> fn) {
    Signal ended;
    cache.Run(std::move(fn), [ended] { ended.Close(); });
    ASSERT_TRUE(ended.WaitFor(kCachePatience));
  };
  run([] {
    ++jobs_here;
    ERR_raise(ERR_LIB_USER, 1);
  });
  int seen_jobs = 0;
  unsigned long error = 1;
  run([&] {
    seen_jobs = ++jobs_here;
    error = ERR_peek_error();
  });
  EXPECT_EQ(seen_jobs, 2) << "the second job ran on another thread";
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(cache.Started(), 1u);
}

TEST(ThreadCacheDeathTest, JoiningATaskFromItsOwnThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // From the function.
  EXPECT_DEATH(
      {
        Signal ready;
        Task* self = nullptr;
        Task t([&] {
          ready.Wait();
          self->Join();
        });
        self = &t;
        ready.Close();
        t.Join();
      },
      "Task joined from its own thread");
  // From the destruction of its captures: the task holds the last reference
  // to its owner, whose end joins it.
  EXPECT_DEATH(
      {
        struct Owner {
          Task task;
        };
        auto owner = std::make_shared<Owner>();
        Signal go;
        owner->task = Task([owner, go] { go.Wait(); });
        owner.reset();
        go.Close();
        Signal().WaitFor(kCachePatience);
      },
      "Task joined from its own thread");
}

// At exit the process-wide cache joins its idle threads and waits only a
// bounded time for a job that cannot finish; exit() called from a job does
// not wait for the thread it runs on.
TEST(ThreadCacheDeathTest, ExitNeverHangsOnTheDefaultCache) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 4; ++i) Task([] {}).Join();
        static auto* held = new std::mutex;  // kept reachable for the leak checker
        held->lock();                        // never unlocked: the job below is stuck for good
        Signal entered;
        ThreadCache::Default().Run([entered] {
          entered.Close();
          std::lock_guard<std::mutex> lock(*held);
        });
        entered.WaitFor(kCachePatience);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        Task fatal([] { std::exit(3); });
        Signal().WaitFor(kCachePatience);
        std::exit(1);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tovu::base
