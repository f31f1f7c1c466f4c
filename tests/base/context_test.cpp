#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/task.h"
#include "support/patience.h"
#include "timer_probe.h"

namespace tovu::base {

// Looks at what a context keeps registered (its children and AfterFunc calls).
class ContextTestPeer {
 public:
  static size_t Hooks(const ContextPtr& ctx) {
    std::lock_guard<std::mutex> lock(ctx->mu_);
    return ctx->hooks_.size();
  }
};

namespace {

using namespace std::chrono_literals;

using testsupport::kPatience;
// Longer than the 20 ms deadline of a context cancelled before it.
constexpr auto kPastTheDeadline = 50ms;

TEST(Context, ErrorValuesHaveTheirTexts) {
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

TEST(Context, BackgroundNeverEnds) {
  ContextPtr bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Cause());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->Done().WaitFor(1ms));
  auto [ctx, cancel] = WithCancel(bg);
  cancel();
  EXPECT_FALSE(bg->Err());
  EXPECT_EQ(ContextTestPeer::Hooks(bg), 0u);
}

TEST(Context, CancelEndsTheSubtreeOnly) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [a1, cancel_a1] = WithCancel(a);
  auto [b, cancel_b] = WithCancel(root);
  EXPECT_FALSE(a1->Err());

  cancel_a();
  cancel_a();  // only the first counts
  EXPECT_TRUE(a->Done().IsClosed());
  EXPECT_EQ(a->Err(), ErrCanceled);
  EXPECT_EQ(a->Cause(), ErrCanceled);
  EXPECT_EQ(a1->Err(), ErrCanceled);
  EXPECT_TRUE(a1->Done().IsClosed());
  EXPECT_FALSE(root->Err());
  EXPECT_FALSE(b->Err());

  cancel_root();
  EXPECT_EQ(b->Err(), ErrCanceled);
  EXPECT_TRUE(b->Done().WaitFor(kPatience));

  // A child made from an ended parent is born ended.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_EQ(late->Err(), ErrCanceled);
}

TEST(Context, CauseFlowsToChildrenWhileErrStaysCanceled) {
  Error why = Error::New("peer went away");
  auto [parent, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(why);
  cancel(Error::New("second"));  // ignored
  EXPECT_EQ(parent->Err(), ErrCanceled);
  EXPECT_EQ(parent->Cause(), why);
  EXPECT_EQ(child->Err(), ErrCanceled);
  EXPECT_EQ(child->Cause(), why);

  auto [plain, cancel_plain] = WithCancelCause(Context::Background());
  cancel_plain(nullptr);
  EXPECT_EQ(plain->Cause(), ErrCanceled);
}

TEST(Context, DeadlineEndsTheContextAndItsChildren) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_EQ(child->Deadline(), ctx->Deadline());
  ASSERT_TRUE(child->Done().WaitFor(kPatience));
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx->Cause(), ErrDeadlineExceeded);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);
  cancel();  // after the end: changes nothing
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
}

TEST(Context, DeadlineRules) {
  // Already passed: ended at once.
  auto [past, c1] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded);

  // An earlier parent deadline stays in force.
  auto [parent, c2] = WithTimeout(Context::Background(), 1h);
  auto [later, c3] = WithTimeout(parent, 2h);
  EXPECT_EQ(later->Deadline(), parent->Deadline());
  auto [sooner, c4] = WithTimeout(parent, 1min);
  EXPECT_LT(*sooner->Deadline(), *parent->Deadline());

  // Cancelled before its deadline: stays cancelled once the deadline passes.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  EXPECT_EQ(ctx->Err(), ErrCanceled);
  ASSERT_TRUE(TimersDueWithinHadTheirTurn(kPastTheDeadline));  // the deadline's timer would have run
  EXPECT_EQ(ctx->Err(), ErrCanceled);
}

TEST(Context, ChildrenLeaveTheirParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = WithCancel(parent);
    auto [timed, cancel_timed] = WithTimeout(child, 1h);
    if (i % 2 == 0) cancel();  // the other half is just dropped
  }
  EXPECT_EQ(ContextTestPeer::Hooks(parent), 0u);
  auto [kept, cancel_kept] = WithCancel(parent);
  EXPECT_EQ(ContextTestPeer::Hooks(parent), 1u);
  cancel_kept();
  EXPECT_EQ(ContextTestPeer::Hooks(parent), 0u);
  EXPECT_FALSE(parent->Err());
}

TEST(Context, AfterFuncRunsOnceOrIsStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, stopped_ran{0};
  auto stop = AfterFunc(ctx, [&] { ++ran; });
  auto stop2 = AfterFunc(ctx, [&] { ++stopped_ran; });
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  cancel();
  cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped_ran.load(), 0);
  EXPECT_FALSE(stop());  // it ran already

  std::atomic<int> at_once{0};
  auto stop3 = AfterFunc(ctx, [&] { ++at_once; });
  EXPECT_EQ(at_once.load(), 1);
  EXPECT_FALSE(stop3());
  EXPECT_EQ(ContextTestPeer::Hooks(ctx), 0u);

  EXPECT_TRUE(AfterFunc(Context::Background(), [] { FAIL(); })());
}

// Children made and cancelled on many threads while the parent is cancelled
// in the middle: every child ends, with the parent's error or its own, and
// nothing stays registered. AfterFunc and its stop race cancellation: exactly
// one of "stop returned true" and "the function ran" happens.
TEST(Context, CancellationUnderContention) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::atomic<int> mismatches{0};
    std::atomic<int> made{0};
    {
      TaskGroup tasks;
      for (int k = 0; k < 6; ++k) {
        tasks.Start([&, k] {
          std::mt19937 rng(round * 10 + k);
          for (int i = 0; i < 200; ++i, ++made) {
            auto [child, cancel] = WithCancel(parent);
            auto [grandchild, cancel_gc] = WithTimeout(child, std::chrono::microseconds(rng() % 300));
            std::atomic<int> ran{0};
            Signal ran_signal;
            auto stop = AfterFunc(grandchild, [&ran, ran_signal] {
              ++ran;
              ran_signal.Close();
            });
            Task canceller([&] { cancel(); });
            bool stopped = stop();
            canceller.Join();
            if (!grandchild->Done().WaitFor(kPatience)) ++mismatches;
            // Not stopped: it runs (perhaps still on another thread), once.
            if (!stopped && !ran_signal.WaitFor(kPatience)) ++mismatches;
            if (ran.load() != (stopped ? 0 : 1)) ++mismatches;
            Error err = grandchild->Err();
            if (err != ErrCanceled && err != ErrDeadlineExceeded) ++mismatches;
          }
        });
      }
      // In the middle: once half of the children have been made.
      tasks.Start([&] {
        const TimePoint deadline = DeadlineAfter(kPatience);
        while (made.load() < 6 * 200 / 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        cancel_parent();
      });
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(parent->Err(), ErrCanceled);
    EXPECT_EQ(ContextTestPeer::Hooks(parent), 0u);
  }
}

// Contexts with deadlines dropped around the moment they fire: the deadline
// callback may hold the last reference, so the context (and its timer) can
// be destroyed on the timer thread.
TEST(Context, DeadlinesDroppedWhileFiring) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::microseconds(rng() % 100));
    if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
  }
}

}  // namespace
}  // namespace tovu::base
