#include "base/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "support/patience.h"
#include "support/thread_limit.h"
#include "support/thread_states.h"
#include "timer_probe.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

using testsupport::kPatience;
// How long a test watches for a callback or a tick that must not come.
constexpr auto kStrayFireWindow = 100ms;

TEST(Timer, FiresOnceWithTheGenerationOfItsArming) {
  Signal fired;
  std::atomic<int> count{0};
  std::atomic<bool> current{false};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>([&](uint64_t gen) {
    current = t->Fired(gen);
    ++count;
    fired.Close();
  });
  EXPECT_FALSE(t->Reset(1ms));
  ASSERT_TRUE(fired.WaitFor(kPatience));
  t->StopAndWait();
  EXPECT_EQ(count.load(), 1);
  EXPECT_TRUE(current.load());
  EXPECT_FALSE(t->Stop());  // nothing pending any more
}

TEST(Timer, StopThatReturnsTruePreventsTheCallback) {
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> count{0};
    Timer t([&] { ++count; });
    t.Reset(20ms);
    bool prevented = t.Stop();
    if (prevented) {
      ASSERT_TRUE(TimersDueWithinHadTheirTurn(40ms));
    }
    t.StopAndWait();
    EXPECT_EQ(count.load(), prevented ? 0 : 1);
  }
}

TEST(Timer, ResetReplacesThePendingArming) {
  Signal fired;
  std::atomic<int> count{0};
  Timer t([&] {
    ++count;
    fired.Close();
  });
  EXPECT_FALSE(t.Reset(1h));
  EXPECT_TRUE(t.Reset(1ms));
  ASSERT_TRUE(fired.WaitFor(kPatience));
  ASSERT_TRUE(TimersDueWithinHadTheirTurn(20ms));  // a second firing of the 1 ms arming would have come
  EXPECT_EQ(count.load(), 1);
}

TEST(Timer, FiresInDeadlineOrder) {
  TimerService service;  // a thread of its own: no other test's timers interleave
  std::mutex mu;
  std::vector<int> order;
  Signal all;
  // A first timer holds the service's thread until every other timer is
  // armed, however slowly this thread runs: then the five are either all
  // waiting or all due at once, and the order shows either way.
  Signal armed, holding;
  Timer hold(
      [&] {
        holding.Close();
        armed.WaitFor(kPatience);
      },
      service);
  hold.ResetAt(DeadlineAfter(0ms));
  ASSERT_TRUE(holding.WaitFor(kPatience));
  std::vector<std::unique_ptr<Timer>> timers;
  TimePoint base = DeadlineAfter(300ms);
  const int offsets[] = {30, 10, 40, 0, 20};
  for (int off : offsets) {
    timers.push_back(std::make_unique<Timer>(
        [&, off] {
          std::lock_guard<std::mutex> lock(mu);
          order.push_back(off);
          if (order.size() == 5) all.Close();
        },
        service));
    timers.back()->ResetAt(base + std::chrono::milliseconds(off));
  }
  armed.Close();
  ASSERT_TRUE(all.WaitFor(kPatience));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30, 40}));
}

// The service thread is woken only for an arming due before it looks at the
// queue next. Each case here would hang (until the far deadline) if a needed
// wake-up were skipped.
TEST(Timer, ArmingsFireWhateverTheThreadSleepsFor) {
  TimerService service;
  // The service's thread, marked by a callback of its own.
  testsupport::ThreadMark service_thread;
  Signal marked;
  Timer mark([&] {
    service_thread.Here();
    marked.Close();
  }, service);
  mark.Reset(0ms);
  ASSERT_TRUE(marked.WaitFor(kPatience));
  Signal far_fired;
  Timer far([&] { far_fired.Close(); }, service);
  far.Reset(1h);
  ASSERT_TRUE(service_thread.WaitAsleep());  // until the far deadline

  // Due before that sleep ends: the thread must be woken.
  Signal near_fired;
  Timer near([&] { near_fired.Close(); }, service);
  near.Reset(1ms);
  ASSERT_TRUE(near_fired.WaitFor(kPatience));

  // The thread sleeps until a timer that is then stopped; a later arming
  // does not wake it, and fires once that sleep ends. The stale timer's
  // delay grows until this thread stops it in time, however slowly it runs.
  for (Duration stale_in = 50ms;; stale_in *= 2) {
    ASSERT_LT(stale_in, kPatience);
    Signal stale_fired, later_fired;
    Timer stale([&] { stale_fired.Close(); }, service);
    Timer later([&] { later_fired.Close(); }, service);
    stale.Reset(stale_in);
    ASSERT_TRUE(service_thread.WaitAsleep());  // until the stale deadline
    const bool stopped_in_time = stale.Stop();
    later.Reset(stale_in + 30ms);
    ASSERT_TRUE(later_fired.WaitFor(kPatience));
    if (stopped_in_time) {
      EXPECT_FALSE(stale_fired.IsClosed());
      break;
    }
  }

  // Armed from a callback, while the thread is awake.
  Signal chained_fired;
  Timer chained([&] { chained_fired.Close(); }, service);
  Timer starter([&] { chained.Reset(1ms); }, service);
  starter.Reset(1ms);
  ASSERT_TRUE(chained_fired.WaitFor(kPatience));
  EXPECT_FALSE(far_fired.IsClosed());
}

TEST(Timer, CallbackMayStopResetOrDestroyItsOwnTimer) {
  // Re-arming from inside: a periodic timer.
  {
    Signal three;
    std::atomic<int> n{0};
    std::unique_ptr<Timer> t;
    t = std::make_unique<Timer>([&] {
      if (++n == 3) {
        three.Close();
        t->StopAndWait();  // from its own callback: must not wait for itself
      } else {
        t->Reset(1ms);
      }
    });
    t->Reset(1ms);
    ASSERT_TRUE(three.WaitFor(kPatience));
    t->StopAndWait();
    EXPECT_EQ(n.load(), 3);
  }
  // Destroyed from inside its own callback.
  {
    Signal gone;
    auto t = std::make_shared<std::unique_ptr<Timer>>();
    *t = std::make_unique<Timer>([t, &gone] {
      t->reset();
      gone.Close();
    });
    (*t)->Reset(1ms);
    ASSERT_TRUE(gone.WaitFor(kPatience));
  }
}

TEST(Timer, StopAndWaitWaitsForARunningCallback) {
  Signal entered, release;
  std::atomic<bool> callback_done{false};
  Timer t([&] {
    entered.Close();
    release.Wait();
    callback_done = true;
  });
  t.Reset(0ms);
  ASSERT_TRUE(entered.WaitFor(kPatience));
  EXPECT_FALSE(t.Stop());  // too late to prevent it; must not block
  std::atomic<bool> returned{false};
  testsupport::ThreadMark stopping;
  Task stopper([&] {
    stopping.Here();
    t.StopAndWait();
    returned = true;
    EXPECT_TRUE(callback_done.load());
  });
  EXPECT_TRUE(stopping.WaitAsleep());
  EXPECT_FALSE(returned.load());
  release.Close();
  stopper.Join();
  EXPECT_TRUE(returned.load());
}

// A callback that re-arms its timer while ~Timer waits for it: the re-arm is
// ignored, so the callback never runs after the destructor returned, and
// what it uses may go right then. The callback re-arms once it sees the
// destructor's stop (its generation is no longer current); a probe armed
// after the destructor returned, due later than that re-arm, fires after
// any firing the re-arm could have made, on the same thread.
TEST(Timer, ARearmWhileTheDestructorWaitsIsIgnored) {
  TimerService service;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> runs{0};
    std::atomic<bool> saw_stop{false};
    Signal entered;
    Timer* raw = nullptr;  // set before the arming, read by the callback only
    auto t = std::make_unique<Timer>(
        [&](uint64_t gen) {
          if (++runs > 1) return;  // a run after the destructor: raw is gone
          entered.Close();
          const TimePoint give_up = DeadlineAfter(kPatience);
          while (raw->Fired(gen) && Clock::now() < give_up) std::this_thread::yield();
          saw_stop = !raw->Fired(gen);
          raw->Reset(0ms);
        },
        service);
    raw = t.get();
    t->Reset(0ms);
    ASSERT_TRUE(entered.WaitFor(kPatience));
    t.reset();
    Signal probed;
    Timer probe([&] { probed.Close(); }, service);
    probe.Reset(1ms);
    ASSERT_TRUE(probed.WaitFor(kPatience));
    EXPECT_TRUE(saw_stop.load());
    ASSERT_EQ(runs.load(), 1);
  }
}

// The owner stops the timer while holding the lock that the already running
// callback is about to take: Stop does not block, and the callback, checking
// its generation under the lock, does nothing.
TEST(Timer, StaleFiringUnderTheOwnersLockDoesNothing) {
  std::mutex owner;
  Signal entered;
  std::atomic<int> acted{0};
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>([&](uint64_t gen) {
    entered.Close();
    std::lock_guard<std::mutex> lock(owner);
    if (t->Fired(gen)) ++acted;
  });
  {
    std::lock_guard<std::mutex> lock(owner);
    t->Reset(0ms);
    ASSERT_TRUE(entered.WaitFor(kPatience));
    EXPECT_FALSE(t->Stop());
  }
  t->StopAndWait();
  EXPECT_EQ(acted.load(), 0);
}

// Many threads arm and stop one timer under its owner's lock. A firing that
// passes the generation check must find the owner's "armed" flag set: a stale
// firing never acts.
TEST(Timer, GenerationCheckUnderContention) {
  std::mutex mu;
  bool armed = false;  // guarded by mu
  int valid = 0, stale_acts = 0, resets = 0;
  std::unique_ptr<Timer> t;
  t = std::make_unique<Timer>([&](uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu);
    if (!t->Fired(gen)) return;
    if (!armed) ++stale_acts;
    armed = false;
    ++valid;
  });
  {
    TaskGroup owners;
    for (int k = 0; k < 6; ++k) {
      owners.Start([&, k] {
        std::mt19937 rng(k);
        for (int i = 0; i < 3000; ++i) {
          std::lock_guard<std::mutex> lock(mu);
          if (rng() % 3 == 0) {
            t->Stop();
            armed = false;
          } else {
            t->Reset(std::chrono::microseconds(rng() % 200));
            armed = true;
            ++resets;
          }
        }
      });
    }
  }
  t->StopAndWait();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(stale_acts, 0);
  EXPECT_LE(valid, resets);
}

// Many timers on many threads, armed, re-armed and destroyed at random.
TEST(Timer, ManyTimersUnderContention) {
  std::atomic<int> fires{0};
  TaskGroup tasks;
  for (int k = 0; k < 8; ++k) {
    tasks.Start([&, k] {
      std::mt19937 rng(100 + k);
      for (int round = 0; round < 50; ++round) {
        std::vector<std::unique_ptr<Timer>> timers;
        for (int i = 0; i < 10; ++i) {
          timers.push_back(std::make_unique<Timer>([&] { ++fires; }));
          timers.back()->Reset(std::chrono::microseconds(rng() % 500));
        }
        for (auto& t : timers) {
          if (rng() % 2) t->Reset(std::chrono::microseconds(rng() % 500));
          if (rng() % 4 == 0) t->Stop();
        }
        if (rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
      }  // destroying each timer stops it and waits for its callback
    });
  }
  tasks.JoinAll();
  int settled = fires.load();
  // Every arming was due within 500 µs of being made.
  ASSERT_TRUE(TimersDueWithinHadTheirTurn(10ms));
  EXPECT_EQ(fires.load(), settled);  // nothing fires after its timer is gone
}

TEST(TimerService, OwnServiceDropsPendingTimersAndOutlivingTimersStayQuiet) {
  std::atomic<int> count{0};
  auto service = std::make_unique<TimerService>();
  Timer late([&] { ++count; }, *service);
  Signal fired;
  Timer soon([&] { fired.Close(); }, *service);
  late.Reset(1h);
  soon.Reset(0ms);
  ASSERT_TRUE(fired.WaitFor(kPatience));
  service.reset();  // joins its thread; `late` never fires
  EXPECT_FALSE(late.Reset(0ms));
  EXPECT_FALSE(late.Stop());
  late.StopAndWait();
  // The service's thread, the only one that runs callbacks, has been joined:
  // nothing can fire any more.
  EXPECT_EQ(count.load(), 0);
}

// At exit the process-wide service joins its thread, waiting only a bounded
// time for a callback that cannot finish; exit() called from a callback
// (a fatal log line, say) does not try to join the thread it runs on.
TEST(TimerServiceDeathTest, ExitNeverHangsOnTheDefaultService) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Never destroyed (a Timer's destructor would wait for its stuck
        // callback, by design); kept reachable for the leak checker.
        static auto* held = new std::mutex;
        held->lock();  // never unlocked: the callback below is stuck for good
        Signal entered;
        static auto* stuck = new Timer([entered] {
          entered.Close();
          std::lock_guard<std::mutex> lock(*held);
        });
        stuck->Reset(0ms);
        entered.WaitFor(kPatience);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        Timer fatal([] { std::exit(3); });
        fatal.Reset(0ms);
        Signal().WaitFor(kPatience);
        std::exit(1);
      },
      testing::ExitedWithCode(3), "");
}

// In a death test's child: a timer whose callback cannot start a task (no
// thread can be made), then a timer after it. Exits 0 once the later timer
// fired; another code tells which step failed.
[[noreturn]] void StartATaskFromATimerWithoutThreads() {
  alarm(60);
  Signal up;
  Timer first([&] { up.Close(); });  // the service's thread exists before the limit
  first.Reset(0ms);
  if (!up.WaitFor(kPatience)) _exit(2);
  ThreadCache::Default().EndIdle();
  auto limit = testsupport::ThreadLimit::Impose();
  if (!limit) _exit(3);
  Signal tried;
  Signal after;
  Timer starter([&] {
    tried.Close();
    Task never([] {});
  });
  Timer next([&] { after.Close(); });
  starter.Reset(0ms);
  if (!tried.WaitFor(kPatience)) _exit(4);
  next.Reset(1ms);
  if (!after.WaitFor(kPatience)) _exit(5);
  _exit(0);
}

// A callback that lets an exception out (here: a task it cannot start) is
// reported, and the service goes on with the next timer instead of ending
// the process.
TEST(TimerServiceDeathTest, ACallbackThatCannotStartATaskEndsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartATaskFromATimerWithoutThreads(), testing::ExitedWithCode(0), "timer callback failed: ");
}

TEST(Ticker, TicksUntilStoppedAndNeverBlocksItsService) {
  TimerService service;
  Ticker ticker(1ms, service);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.C().RecvFor(kPatience).has_value());
  // Nobody reads the ticks now; the service thread must still run others
  // once the channel's one place is taken.
  ASSERT_TRUE(testsupport::Eventually([&] { return ticker.C().Len() == ticker.C().Cap(); }));
  Signal other;
  Timer t([&] { other.Close(); }, service);
  t.Reset(1ms);
  EXPECT_TRUE(other.WaitFor(kPatience));
  ticker.Stop();
  ticker.C().TryRecv();  // one tick may have been buffered before Stop
  EXPECT_EQ(ticker.C().RecvFor(kStrayFireWindow), std::nullopt);
  ticker.Reset(1ms);
  EXPECT_TRUE(ticker.C().RecvFor(kPatience).has_value());
}

TEST(Ticker, WorksAsASelectCase) {
  Ticker ticker(1ms);
  Chan<int> idle(0);
  Signal quit;
  int ticks = 0;
  TimePoint deadline = DeadlineAfter(kPatience);
  while (ticks < 3) {
    int which = Select().Recv(idle, nullptr).Recv(ticker.C(), nullptr).Closed(quit).Deadline(deadline).Wait();
    ASSERT_EQ(which, 1);
    ++ticks;
  }
}

}  // namespace
}  // namespace tovu::base
