#include "nrpc/timed_work.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/chan.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/timer.h"
#include "support/thread_limit.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;

// The decision runs on the timer's thread, the work on a task of its own:
// while the work waits (as a publish on a connection that cannot write
// does), the other timers of the service still fire.
TEST(TimedWork, TheWorkWaitsOffTheTimersThread) {
  base::TimerService service;
  std::atomic<std::thread::id> decided_on{};
  std::atomic<std::thread::id> worked_on{};
  base::Signal working, release, worked;
  TimedWork work(
      [&] {
        decided_on = std::this_thread::get_id();
        return true;
      },
      [&] {
        worked_on = std::this_thread::get_id();
        working.Close();
        release.WaitFor(kPatience);
        worked.Close();
      },
      "test", service);
  work.ArmAt(base::Clock::now());
  ASSERT_TRUE(working.WaitFor(kPatience));

  std::atomic<std::thread::id> timer_on{};
  base::Signal fired;
  base::Timer other(
      [&] {
        timer_on = std::this_thread::get_id();
        fired.Close();
      },
      service);
  other.Reset(1ms);
  EXPECT_TRUE(fired.WaitFor(kPatience)) << "a waiting work held up the timer's thread";
  release.Close();
  ASSERT_TRUE(worked.WaitFor(kPatience));
  work.Stop();
  EXPECT_EQ(decided_on.load(), timer_on.load());
  EXPECT_NE(worked_on.load(), timer_on.load());
}

// Dues found while the work runs make it run once more after it, however
// many there were; a decision that finds nothing due starts nothing.
TEST(TimedWork, DuesFoundWhileItWorksMakeOneMoreRun) {
  base::TimerService service;
  base::Chan<bool> decisions(16);
  std::atomic<bool> due{true};
  std::atomic<int> runs{0};
  base::Signal first_entered, release;
  base::Chan<int> ran(16);
  TimedWork work(
      [&] {
        bool d = due.load();
        decisions.TrySend(d);
        return d;
      },
      [&] {
        if (++runs == 1) {
          first_entered.Close();
          release.WaitFor(kPatience);
        }
        ran.TrySend(runs.load());
      },
      "test", service);
  work.ArmAt(base::Clock::now());
  ASSERT_EQ(decisions.RecvFor(kPatience), std::optional<bool>(true));
  ASSERT_TRUE(first_entered.WaitFor(kPatience));
  for (int i = 0; i < 3; ++i) {
    work.ArmAt(base::Clock::now());
    ASSERT_EQ(decisions.RecvFor(kPatience), std::optional<bool>(true));
  }
  // Nothing due: no work follows this decision. Made on the same thread
  // after the three, it also tells that they have all been counted.
  due = false;
  work.ArmAt(base::Clock::now());
  ASSERT_EQ(decisions.RecvFor(kPatience), std::optional<bool>(false));
  release.Close();
  ASSERT_EQ(ran.RecvFor(kPatience), std::optional<int>(1));
  ASSERT_EQ(ran.RecvFor(kPatience), std::optional<int>(2));
  work.Stop();
  EXPECT_EQ(runs.load(), 2);
}

// Decisions and works that keep arming it again, stopped at any point: once
// Stop returned neither runs again, and what they use may go at once (the
// address sanitizer sees a late run). A probe armed after Stop, due later
// than any arming made before, fires after every firing those could make.
TEST(TimedWork, NothingRunsAfterStopReturned) {
  base::TimerService service;
  auto probe = [&service] {
    base::Signal probed;
    base::Timer t([probed] { probed.Close(); }, service);
    t.Reset(1ms);
    return probed.WaitFor(kPatience);
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    struct Counts {
      std::atomic<int> decisions{0};
      std::atomic<int> works{0};
    };
    auto counts = std::make_unique<Counts>();
    TimedWork* self = nullptr;  // set before the first arming
    Counts* c = counts.get();
    base::Signal busy;
    auto work = std::make_unique<TimedWork>(
        [&self, c, &busy] {
          if (++c->decisions > 3) busy.Close();
          self->ArmAt(base::Clock::now());
          return true;
        },
        [&self, c] {
          ++c->works;
          self->ArmAt(base::Clock::now());
        },
        "test", service);
    self = work.get();
    work->ArmAt(base::Clock::now());
    ASSERT_TRUE(busy.WaitFor(kPatience));
    work->Stop();
    const int decisions = counts->decisions.load();
    const int works = counts->works.load();
    ASSERT_TRUE(probe());
    EXPECT_EQ(counts->decisions.load(), decisions);
    EXPECT_EQ(counts->works.load(), works);
    // Gone now: a late run would use freed memory before the next probe.
    work.reset();
    counts.reset();
    ASSERT_TRUE(probe());
    EXPECT_GT(decisions, 3);
  }
}

// Stop waits for a work under way; what the work uses may go once it
// returned.
TEST(TimedWork, StopWaitsForARunningWork) {
  base::Signal working, release;
  std::atomic<bool> done{false};
  TimedWork work([] { return true; },
                 [&] {
                   working.Close();
                   release.WaitFor(kPatience);
                   done = true;
                 },
                 "test");
  work.ArmAt(base::Clock::now());
  ASSERT_TRUE(working.WaitFor(kPatience));
  std::atomic<bool> done_at_stop{false};
  base::Task stopper([&] {
    work.Stop();
    done_at_stop = done.load();
  });
  release.Close();
  stopper.Join();
  EXPECT_TRUE(done_at_stop.load());
  work.ArmAt(base::Clock::now());  // ignored once stopped
  work.Stop();
}

// In a death test's child: a work that cannot get a thread. The failure is
// logged and the decision made again; once threads start again the work
// runs. Exits 0 then; another code tells which step failed.
[[noreturn]] void DecideWithoutThreads() {
  alarm(60);
  base::TimerService service;
  base::Signal up;
  base::Timer first([&] { up.Close(); }, service);  // the service's thread exists before the limit
  first.Reset(0ms);
  if (!up.WaitFor(kPatience)) _exit(2);
  base::ThreadCache::Default().EndIdle();
  auto limit = testsupport::ThreadLimit::Impose();
  if (!limit) _exit(3);
  base::Chan<int> decisions(16);
  base::Signal worked;
  std::atomic<int> n{0};
  TimedWork work(
      [&] {
        decisions.TrySend(++n);
        return true;
      },
      [&] { worked.Close(); }, "test", service);
  work.ArmAt(base::Clock::now());
  // The first decision finds no thread; the next one comes by itself.
  if (decisions.RecvFor(kPatience) != std::optional<int>(1)) _exit(4);
  if (decisions.RecvFor(kPatience) != std::optional<int>(2)) _exit(5);
  if (worked.IsClosed()) _exit(6);
  if (!limit->Lift()) _exit(7);
  if (!worked.WaitFor(kPatience)) _exit(8);
  work.Stop();
  _exit(0);
}

TEST(TimedWorkDeathTest, AWorkWithoutAThreadIsLoggedAndTriedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DecideWithoutThreads(), testing::ExitedWithCode(0),
              "nrpc: cannot start the test task: cannot start a thread: ");
}

}  // namespace
}  // namespace tovu::nrpc
