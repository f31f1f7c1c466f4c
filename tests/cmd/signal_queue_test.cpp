/*
 * Raises real signals in the test process and reads them back from a SignalQueue, whose handlers
 * replace the process's own while it lives. Each queue must go before the next test starts one,
 * since Start fails while another is alive.
 */
#include "cmd/signal_queue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>

#include "base/select.h"

namespace tovu::cmd {
namespace {

using namespace std::chrono_literals;

// Empty when the deadline passes first, so a lost signal fails the test instead of hanging it.
std::optional<int> Next(const SignalQueue& q, std::chrono::seconds within) {
  std::optional<int> sig;
  base::Select().Recv(q.C(), &sig).Deadline(base::DeadlineAfter(within)).Wait();
  return sig;
}

void (*HandlerOf(int sig))(int) {
  struct sigaction sa {};
  // A null new action makes sigaction report the current one without changing it.
  sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

TEST(SignalQueueTest, DeliversSigintAndSigtermInsteadOfEndingTheProcess) {
  auto q = SignalQueue::Start();
  ASSERT_TRUE(q) << q.error().Message();
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(raise(sig), 0);
    EXPECT_EQ(Next(**q, 10s), sig);
  }
}

TEST(SignalQueueTest, ABurstOfSignalsNeitherEndsTheProcessNorBlocksTheSender) {
  auto q = SignalQueue::Start();
  ASSERT_TRUE(q) << q.error().Message();
  // The queue holds one signal; the others wait in the pipe or are dropped
  // when they reach a full queue, depending on how fast the pump runs.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(Next(**q, 10s), SIGTERM);
  int more = 0;
  while (Next(**q, 1s)) ++more;
  // One of the five signals was taken above, so at most four remain, and fewer is fine because
  // drops are allowed.
  EXPECT_LE(more, 4);
}

TEST(SignalQueueTest, OneQueueAtATimeAndHandlersRestoredAfterIt) {
  auto old_int = HandlerOf(SIGINT);
  auto old_term = HandlerOf(SIGTERM);
  {
    auto q = SignalQueue::Start();
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_NE(HandlerOf(SIGTERM), old_term);
    auto second = SignalQueue::Start();
    EXPECT_FALSE(second);
  }
  EXPECT_EQ(HandlerOf(SIGINT), old_int);
  EXPECT_EQ(HandlerOf(SIGTERM), old_term);
  auto again = SignalQueue::Start();
  EXPECT_TRUE(again);
}

TEST(SignalQueueTest, Descriptions) {
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
}

}  // namespace
}  // namespace tovu::cmd
