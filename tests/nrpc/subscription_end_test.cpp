// Ending subscriptions while the NATS client's reader is delivering to them:
// large messages stream at full speed to subscriptions that are ended and
// destroyed over and over, beside a thread that keeps the CPU busy, so that
// the reader is often preempted while it holds a message for a subscription
// that is being destroyed. Any use of a freed subscription crashes the test
// program or is reported by AddressSanitizer.

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/chan.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"
#include "support/nats_server.h"
#include "support/test_certs.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::TestCerts;

// Keeps the calling process on one CPU (the first it may use) for as long
// as it lives, with a thread that spins on that CPU: every other thread of
// the process then shares the CPU with it and is preempted often.
class OneBusyCpu {
 public:
  OneBusyCpu() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &saved_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    // Threads made from now on inherit the mask of the thread that makes
    // them; set it on every thread of the process that exists already too.
    for (pid_t tid : Threads()) sched_setaffinity(tid, sizeof(one), &one);
    burner_ = base::Task([stop = stop_] {
      volatile uint64_t n = 0;
      while (!stop.IsClosed()) n = n + 1;
    });
  }
  ~OneBusyCpu() {
    stop_.Close();
    burner_.Join();
    for (pid_t tid : Threads()) sched_setaffinity(tid, sizeof(saved_), &saved_);
  }

 private:
  static std::vector<pid_t> Threads() {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      out.push_back(static_cast<pid_t>(std::stoi(e.path().filename().string())));
    }
    return out;
  }

  cpu_set_t saved_;
  base::Signal stop_;
  base::Task burner_;
};

// How many subscriptions a test ends at most, and for how long at most (a
// sanitizer build on a loaded machine is slow); how many large messages
// stream to each.
constexpr int kRounds = 400;
constexpr auto kRoundsWithin = 10s;
constexpr int kBurst = 16;

class SubscriptionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error started = StartWithNewCerts(certs_, server_);
    ASSERT_FALSE(started) << started.Message();
  }

  NatsConnPtr MustConnect() {
    ConnectOptions o;
    o.url = server_->Url();
    o.name = "subscription-end-test";
    o.root_ca_pems = {certs_->CaPem()};
    auto conn = Connect(o);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  // Publishes a burst of kBurst large messages on `subject`, as fast as the
  // connection takes them, for every value received on `bursts`, until it
  // is closed. A burst at a time keeps the server from cutting off a
  // receiver that falls behind.
  static base::Task Flood(const NatsConnPtr& conn, const std::string& subject, base::Chan<int> bursts) {
    return base::Task([conn, subject, bursts] {
      const std::string payload(256 << 10, 'x');
      const base::ByteView view(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      while (bursts.Recv()) {
        for (int i = 0; i < kBurst; ++i) {
          if (conn->Publish(subject, view)) return;
        }
      }
    });
  }

  // Ends subscriptions on `subject` while bursts stream to them, each after
  // its first message: with `handler`, handler subscriptions ended by
  // Unsubscribe, else synchronous ones whose last handle goes. As many
  // rounds as fit in the time given; returns how many there were.
  int EndWhileStreaming(const std::string& subject, bool handler) {
    auto sender = MustConnect();
    auto receiver = MustConnect();
    if (sender == nullptr || receiver == nullptr) return 0;
    OneBusyCpu busy;
    base::Chan<int> bursts(1);
    base::Task flood = Flood(sender, subject, bursts);
    int rounds = 0;
    for (const auto until = base::DeadlineAfter(kRoundsWithin); rounds < kRounds && base::Clock::now() < until;
         ++rounds) {
      base::Signal got;
      auto sub = handler ? receiver->Subscribe(subject, [got](Msg) { got.Close(); }) : receiver->SubscribeSync(subject);
      EXPECT_TRUE(sub) << sub.error().Message();
      if (!sub) break;
      // In force on the server before the burst starts.
      EXPECT_FALSE(receiver->Flush(10s));
      bursts.Send(rounds);
      const bool first = handler ? got.WaitUntil(until) : static_cast<bool>((*sub)->NextMsg(until - base::Clock::now()));
      if (!first) break;  // out of time
      // The subscription ends while the rest of the burst streams to it.
      if (handler) {
        EXPECT_FALSE((*sub)->Unsubscribe());
      }
    }
    bursts.Close();
    flood.Join();
    // Everything sent has reached the server, and everything it had for
    // the receiver has been read.
    EXPECT_FALSE(sender->Flush(10s));
    EXPECT_FALSE(receiver->Flush(10s));
    return rounds;
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
};

TEST_F(SubscriptionEndTest, SynchronousSubscriptionsEndWhileMessagesStream) {
  const int rounds = EndWhileStreaming("flood.sync", false);
  RecordProperty("rounds", rounds);
  EXPECT_GT(rounds, 0);
}

TEST_F(SubscriptionEndTest, HandlerSubscriptionsEndWhileMessagesStream) {
  const int rounds = EndWhileStreaming("flood.async", true);
  RecordProperty("rounds", rounds);
  EXPECT_GT(rounds, 0);
}

}  // namespace
}  // namespace tovu::nrpc
