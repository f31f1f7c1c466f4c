#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "support/patience.h"
#include "support/thread_states.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;
using testsupport::kPatience;

TEST(Signal, CloseOnceWakesWaitersAndReadOnlyCannotClose) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  EXPECT_FALSE(s.WaitFor(1ms));
  std::atomic<int> woken{0};
  {
    TaskGroup waiters;
    for (int i = 0; i < 8; ++i) waiters.Start([s, &woken] {
        s.Wait();
        ++woken;
      });
    EXPECT_TRUE(s.Close());
    EXPECT_FALSE(s.Close());
  }
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(s.WaitUntil(TimePoint::min()));
  Signal copy = s;
  EXPECT_TRUE(copy == s);
  EXPECT_FALSE(Signal() == s);
  EXPECT_TRUE(s.ReadOnly() == s);
  EXPECT_TRUE(s.ReadOnly().IsClosed());
}

TEST(SignalDeathTest, ReadOnlyViewNeverCloses) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Signal s;
  Signal view = s.ReadOnly();
  // A programming error: aborts in debug builds, does nothing otherwise.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(view.Close()), "read-only");
  EXPECT_FALSE(s.IsClosed());
  EXPECT_TRUE(s.Close());
  EXPECT_TRUE(view.IsClosed());
}

TEST(Chan, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.RecvFor(1ms), 3);
  EXPECT_EQ(ch.Recv(), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(Chan, CloseDrainsBufferThenEnds) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send("b"));
  EXPECT_FALSE(ch.TrySend("b"));
  EXPECT_FALSE(ch.SendUntil("b", Signal()));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Chan<int> full(cap);
    if (cap > 0) {
      ASSERT_TRUE(full.Send(0));
    }
    Chan<int> empty(cap);
    std::atomic<int> ended{0};
    testsupport::ThreadMark blocked[8];
    {
      TaskGroup tasks;
      for (int i = 0; i < 4; ++i) {
        tasks.Start([&, i] {
          blocked[2 * i].Here();
          EXPECT_FALSE(full.Send(1));
          ++ended;
        });
        tasks.Start([&, i] {
          blocked[2 * i + 1].Here();
          EXPECT_EQ(empty.Recv(), std::nullopt);
          ++ended;
        });
      }
      for (const auto& b : blocked) EXPECT_TRUE(b.WaitAsleep());
      EXPECT_EQ(ended.load(), 0);
      full.Close();
      empty.Close();
    }
    EXPECT_EQ(ended.load(), 8);
    if (cap > 0) {
      EXPECT_EQ(full.Recv(), 0);  // what was buffered before the close stays
    }
    EXPECT_EQ(full.Recv(), std::nullopt);
  }
}

TEST(Chan, HandOffSendReturnsOnlyOnceTaken) {
  Chan<int> ch(0);
  std::atomic<bool> returned{false};
  testsupport::ThreadMark sending;
  Task sender([&] {
    sending.Here();
    EXPECT_TRUE(ch.Send(7));
    returned = true;
  });
  EXPECT_TRUE(sending.WaitAsleep());
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.Join();
  EXPECT_TRUE(returned.load());
}

TEST(Chan, HandOffTrySendNeedsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody receives
  EXPECT_EQ(ch.TryRecv(), std::nullopt);  // and nothing was left behind

  std::optional<int> got;
  Task receiver([&] { got = ch.Recv(); });
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(2); }));
  receiver.Join();
  EXPECT_EQ(got, 2);

  // A receiver waiting in a Select counts too.
  int fired = -2;
  Signal stop;
  Task selector([&] { fired = Select().Recv(ch, &got).Closed(stop).Wait(); });
  EXPECT_TRUE(Eventually([&] { return ch.TrySend(3); }));
  selector.Join();
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(got, 3);
  EXPECT_FALSE(ch.TrySend(4));
}

TEST(Chan, WaitReceiverReturnsOnceAReceiverBlocks) {
  // After WaitReceiver the first TrySend succeeds without any retry.
  for (bool in_select : {false, true}) {
    SCOPED_TRACE(in_select ? "select" : "recv");
    Chan<int> ch(0);
    std::optional<int> got;
    Signal stop;
    Task receiver([&] {
      if (in_select) {
        Select().Recv(ch, &got).Closed(stop).Wait();
      } else {
        got = ch.Recv();
      }
    });
    EXPECT_TRUE(ch.WaitReceiver());
    EXPECT_TRUE(ch.TrySend(7));
    receiver.Join();
    EXPECT_EQ(got, 7);
  }
  // Closing ends the wait when nobody receives.
  Chan<int> ch(0);
  Task closer([&] { ch.Close(); });
  EXPECT_FALSE(ch.WaitReceiver());
  closer.Join();
}

TEST(Chan, SendUntilGivesUpWithoutLeavingTheValue) {
  // A signal closed before the call wins even when the buffer has room.
  Signal closed;
  closed.Close();
  Chan<int> roomy(4);
  EXPECT_FALSE(roomy.SendUntil(1, closed));
  EXPECT_EQ(roomy.Len(), 0u);

  // A signal closed while the sender waits.
  Chan<int> ch(0);
  Signal quit;
  std::atomic<bool> sent{true};
  testsupport::ThreadMark sending;
  Task sender([&] {
    sending.Here();
    sent = ch.SendUntil(5, quit);
  });
  EXPECT_TRUE(sending.WaitAsleep());
  quit.Close();
  sender.Join();
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  // A deadline.
  EXPECT_FALSE(ch.SendUntil(6, DeadlineAfter(10ms)));
  EXPECT_FALSE(ch.SendUntil(6, Signal(), DeadlineAfter(10ms)));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  // Delivered when a receiver comes first.
  Task receiver([&] { EXPECT_EQ(ch.Recv(), 8); });
  EXPECT_TRUE(ch.SendUntil(8, Signal(), DeadlineAfter(kPatience)));
}

// A value is put straight into the hands of a receiver blocked in Recv. A
// receiver whose time runs out just as a value is handed to it must still
// return that value: every send reported as delivered is received, in order,
// and nothing is left behind.
TEST(Chan, ATimedReceiverKeepsAValueHandedToItAsItsTimeRunsOut) {
  for (size_t cap : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(testing::Message() << "cap " << cap);
    constexpr int kAttempts = 5000;
    Chan<int> ch(cap);
    std::atomic<bool> done{false};
    std::vector<int> received;
    Task receiver([&] {
      int wait_us = 0;
      while (!done.load()) {
        // Waits of 0 to 49 µs: many end while a sender is handing a value over.
        if (auto v = ch.RecvFor(std::chrono::microseconds(wait_us))) received.push_back(*v);
        wait_us = (wait_us + 7) % 50;
      }
      while (auto v = ch.TryRecv()) received.push_back(*v);
    });
    std::vector<int> accepted;
    for (int i = 0; i < kAttempts; ++i) {
      // Each attempt meets a receiver that blocks now, or did a moment ago.
      if (!ch.WaitReceiver()) {
        ADD_FAILURE() << "the channel closed";
        break;
      }
      if (ch.TrySend(i)) accepted.push_back(i);
    }
    done = true;
    receiver.Join();
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

// A value handed to a blocked receiver is its own even when the channel is
// closed right after: the receiver returns it, not the end of the channel.
TEST(Chan, AHandedValueSurvivesAnImmediateClose) {
  for (int round = 0; round < 200; ++round) {
    Chan<int> ch(0);
    std::optional<int> got;
    Task receiver([&] { got = ch.Recv(); });
    ASSERT_TRUE(ch.WaitReceiver());
    ASSERT_TRUE(ch.TrySend(round));
    ch.Close();
    receiver.Join();
    ASSERT_EQ(got, round);
  }
}

// Many producers and consumers: every value that a send reports as delivered
// is received exactly once, and no value reported as dropped shows up.
TEST(Chan, ContentionDeliversEachAcceptedValueExactlyOnce) {
  enum class Mode { kSend, kSendUntil, kTrySend };
  struct Case {
    size_t cap;
    Mode mode;
  };
  for (Case c : {Case{0, Mode::kSend}, Case{4, Mode::kSend}, Case{0, Mode::kSendUntil}, Case{3, Mode::kSendUntil},
                 Case{0, Mode::kTrySend}, Case{2, Mode::kTrySend}}) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << " mode " << static_cast<int>(c.mode));
    constexpr int kProducers = 6, kConsumers = 4, kEach = 2000;
    Chan<int> ch(c.cap);
    Signal stop;
    std::vector<std::vector<char>> accepted(kProducers, std::vector<char>(kEach, 0));
    std::vector<std::vector<int>> received(kConsumers);
    {
      TaskGroup consumers;
      for (int k = 0; k < kConsumers; ++k) {
        consumers.Start([&, k] {
          // Half the consumers use Recv, half a Select with a second case.
          Signal never;
          for (;;) {
            std::optional<int> v;
            if (k % 2 == 0) {
              v = ch.Recv();
            } else {
              int which = Select().Closed(never).Recv(ch, &v).Wait();
              EXPECT_EQ(which, 1);
            }
            if (!v) return;
            received[k].push_back(*v);
          }
        });
      }
      {
        TaskGroup producers;
        for (int p = 0; p < kProducers; ++p) {
          producers.Start([&, p] {
            for (int i = 0; i < kEach; ++i) {
              int v = p * kEach + i;
              bool ok = false;
              switch (c.mode) {
                case Mode::kSend:
                  ok = ch.Send(v);
                  break;
                case Mode::kSendUntil:
                  if (p == 0 && i == kEach / 2) stop.Close();
                  ok = ch.SendUntil(v, stop);
                  break;
                case Mode::kTrySend:
                  ok = ch.TrySend(v);
                  break;
              }
              accepted[p][i] = ok;
            }
          });
        }
      }
      ch.Close();
    }
    std::vector<int> seen(kProducers * kEach, 0);
    for (auto& r : received) {
      for (int v : r) ++seen[v];
    }
    int total_accepted = 0;
    for (int p = 0; p < kProducers; ++p) {
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        ASSERT_EQ(seen[v], accepted[p][i] ? 1 : 0) << "value " << v;
        total_accepted += accepted[p][i];
      }
    }
    if (c.mode == Mode::kSend) {
      EXPECT_EQ(total_accepted, kProducers * kEach);
    }
    // Each producer's accepted values reach any one consumer in send order.
    for (auto& r : received) {
      std::vector<int> last(kProducers, -1);
      for (int v : r) {
        EXPECT_LT(last[v / kEach], v);
        last[v / kEach] = v;
      }
    }
  }
}

TEST(Select, PicksAReadyCaseAndTakesOnlyItsValue) {
  Chan<int> a(1), b(1);
  Signal s;
  std::optional<int> va, vb;
  EXPECT_EQ(Select().Recv(a, &va).Recv(b, &vb).Closed(s).Poll(), Select::kNone);
  EXPECT_EQ(Select().Recv(a, &va).Closed(s).Timeout(5ms).Wait(), Select::kNone);

  ASSERT_TRUE(a.Send(1));
  ASSERT_TRUE(b.Send(2));
  int first = Select().Recv(a, &va).Recv(b, &vb).Wait();
  ASSERT_TRUE(first == 0 || first == 1);
  EXPECT_EQ(a.Len() + b.Len(), 1u);  // the other value is still there
  EXPECT_EQ(first == 0 ? va : vb, first == 0 ? 1 : 2);

  s.Close();
  EXPECT_GE(Select().Recv(a, nullptr).Recv(b, nullptr).Closed(s).Deadline(TimePoint::min()).Wait(), 0);

  Chan<int> closed(0);
  closed.Close();
  va = 99;
  EXPECT_EQ(Select().Recv(closed, &va).Wait(), 0);
  EXPECT_EQ(va, std::nullopt);
}

TEST(Select, NoCaseStarvesWhenSeveralAreAlwaysReady) {
  Signal s1, s2;
  s1.Close();
  s2.Close();
  int counts[2] = {0, 0};
  for (int i = 0; i < 200; ++i) ++counts[Select().Closed(s1).Closed(s2).Wait()];
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

// Two tasks bounce a token through hand-off channels, each waiting in a
// Select with other cases; a lost wake-up would stall the exchange.
TEST(Select, PingPongLosesNoWakeUp) {
  Chan<int> ping(0), pong(0);
  Signal stop, done;
  Chan<int> noise(0);  // never sent on: an extra registration per Select
  constexpr int kRounds = 3000;
  Task ponger([&] {
    for (;;) {
      std::optional<int> v;
      int which = Select().Recv(noise, nullptr).Recv(ping, &v).Closed(stop).Wait();
      if (which != 1) return;
      if (!pong.SendUntil(*v + 1, stop)) return;
    }
  });
  Task pinger([&] {
    int token = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (!ping.SendUntil(token, stop)) return;
      std::optional<int> v;
      if (Select().Recv(pong, &v).Closed(stop).Wait() != 0) return;
      token = *v;
    }
    EXPECT_EQ(token, kRounds);
    done.Close();
  });
  EXPECT_TRUE(done.WaitFor(kPatience));
  stop.Close();
}

// A Select woken by many signals closing at once from many threads, and by
// values from many senders, ends every time.
TEST(Select, WakesUnderConcurrentClosesAndSends) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Signal> signals(4);
    Chan<int> ch(0);
    std::atomic<int> fired{-2};
    Task waiter([&] {
      Select sel;
      for (auto& s : signals) sel.Closed(s);
      sel.Recv(ch, nullptr);
      fired = sel.Wait();
    });
    TaskGroup closers;
    for (auto& s : signals) closers.Start([s] { s.Close(); });
    closers.Start([ch] { ch.TrySend(1); });
    closers.JoinAll();
    waiter.Join();
    EXPECT_GE(fired.load(), 0);
  }
}

}  // namespace
}  // namespace tovu::base
