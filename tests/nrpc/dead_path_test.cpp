// A connection whose path goes silent without closing (a relay that stops
// carrying bytes and keeps both sockets open) is noticed by its pings and
// reported as lost, also while a writer is stuck on the full path.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"
#include "support/nats_server.h"
#include "support/tcp_relay.h"
#include "support/test_certs.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsServer;
using testsupport::TcpRelay;
using testsupport::TestCerts;

constexpr auto kPing = 200ms;
constexpr int kPingsOut = 2;
// When a silent path must have been noticed, counted from the freeze: the
// pings' own bound, three intervals, and room for a loaded machine.
constexpr auto kNoticedWithin = 10s;

class DeadPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error started = StartWithNewCerts(certs_, server_);
    ASSERT_FALSE(started) << started.Message();
    auto relay = TcpRelay::Start(server_->Port());
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
  }

  // A connection through the relay; `lost` is closed by its disconnection
  // report.
  NatsConnPtr ConnectThroughRelay(base::Signal lost) {
    ConnectOptions o;
    o.url = relay_->Url();
    o.name = "dead-path-test";
    o.root_ca_pems = {certs_->CaPem()};
    o.ping_interval = kPing;
    o.max_pings_out = kPingsOut;
    o.on_disconnected = [lost](uint64_t) { lost.Close(); };
    auto conn = Connect(o);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(DeadPathTest, AnIdleConnectionNoticesThatItsPathIsSilent) {
  base::Signal lost;
  auto conn = ConnectThroughRelay(lost);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Flush(5s));
  // Healthy meanwhile: pings are answered, nothing is reported.
  EXPECT_FALSE(lost.WaitFor(kPing * (kPingsOut + 3)));
  EXPECT_FALSE(conn->IsClosed());

  relay_->Freeze();
  EXPECT_TRUE(lost.WaitFor(kNoticedWithin));
  EXPECT_TRUE(conn->IsClosed());
  EXPECT_EQ(conn->Publish("after", base::ByteView()), ErrConnectionClosed);
  relay_->Thaw();
}

// A writer that the full path holds (its socket buffers full) does not keep
// the pings from ending the connection: its write fails, and so does the
// connection, which is reported as lost.
TEST_F(DeadPathTest, AWriterStuckOnTheSilentPathDoesNotHideIt) {
  base::Signal lost;
  auto conn = ConnectThroughRelay(lost);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->Flush(5s));
  relay_->Freeze();

  std::atomic<int> published{0};
  base::Error last;
  base::Task writer([&] {
    const std::string payload(256 << 10, 'x');
    const base::ByteView view(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    // Bounded: the socket buffers hold a few MB at most.
    for (int i = 0; i < 200; ++i) {
      if (base::Error err = conn->Publish("flood", view)) {
        last = err;
        return;
      }
      published++;
    }
  });
  EXPECT_TRUE(lost.WaitFor(kNoticedWithin));
  relay_->Thaw();  // lets a writer that nothing stopped finish
  writer.Join();
  EXPECT_TRUE(last) << published.load() << " payloads published over a silent path";
  EXPECT_TRUE(conn->IsClosed());
}

}  // namespace
}  // namespace tovu::nrpc
