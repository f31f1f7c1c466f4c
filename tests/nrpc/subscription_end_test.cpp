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

class SubscriptionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
    auto server = NatsServer::Start(*certs_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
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

  // Publishes large messages on `subject` as fast as the connection takes
  // them, until the returned task's signal is closed.
  base::Task Flood(const NatsConnPtr& conn, const std::string& subject, base::Signal stop) {
    return base::Task([conn, subject, stop] {
      const std::string payload(256 << 10, 'x');
      const base::ByteView view(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
      while (!stop.IsClosed()) {
        if (conn->Publish(subject, view)) return;
      }
    });
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
};

// How many subscriptions each test ends while the flood goes on, at most,
// and for how long at most (a sanitizer build on a loaded machine is slow).
constexpr int kRounds = 400;
constexpr auto kRoundsWithin = 20s;

TEST_F(SubscriptionEndTest, SynchronousSubscriptionsEndWhileMessagesStream) {
  auto sender = MustConnect();
  auto receiver = MustConnect();
  ASSERT_TRUE(sender && receiver);
  OneBusyCpu busy;
  base::Signal stop;
  base::Task flood = Flood(sender, "flood.sync", stop);
  int received = 0;
  int rounds = 0;
  for (const auto until = base::DeadlineAfter(kRoundsWithin); rounds < kRounds && base::Clock::now() < until;
       ++rounds) {
    auto sub = receiver->SubscribeSync("flood.sync");
    ASSERT_TRUE(sub) << sub.error().Message();
    (*sub)->SetPendingLimits(4, -1);
    if ((*sub)->NextMsg(5s)) ++received;
    // The last handle goes while the reader still delivers to it.
  }
  stop.Close();
  flood.Join();
  EXPECT_GT(received, rounds / 2);
  EXPECT_FALSE(receiver->Flush(10s));
}

TEST_F(SubscriptionEndTest, HandlerSubscriptionsEndWhileMessagesStream) {
  auto sender = MustConnect();
  auto receiver = MustConnect();
  ASSERT_TRUE(sender && receiver);
  OneBusyCpu busy;
  base::Signal stop;
  base::Task flood = Flood(sender, "flood.async", stop);
  const auto until = base::DeadlineAfter(kRoundsWithin);
  for (int i = 0; i < kRounds / 4 && base::Clock::now() < until; ++i) {
    base::Signal got;
    auto sub = receiver->Subscribe("flood.async", [got](Msg) { got.Close(); });
    ASSERT_TRUE(sub) << sub.error().Message();
    (*sub)->SetPendingLimits(4, -1);
    EXPECT_TRUE(got.WaitFor(5s));
    ASSERT_FALSE((*sub)->Unsubscribe());
  }
  stop.Close();
  flood.Join();
  EXPECT_FALSE(receiver->Flush(10s));
}

}  // namespace
}  // namespace tovu::nrpc
