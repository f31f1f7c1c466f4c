// The NATS connection layer where the NATS client's own threads meet ours:
// the reader inside a message while a subscription ends, a write that fails
// under it, a close begun by the client's ping timer, a slow or one-way path,
// a subscription made as its connection closes, a report handler that holds
// the last handle of another connection.
//
// Some of these windows cannot be opened by a real fault alone: the reader
// spends microseconds between finding a message's subscription and taking
// its lock. So this program defines a few of the NATS client's functions
// itself, ahead of the library (the library calls them through its own
// symbol table, which the program's definitions take over), and each calls
// the library's own after doing what the test asked:
// - natsMsg_create, which the reader calls in that window, holds the reader
//   there for a message on the subject a test names, until the test lets it go;
// - natsSubscription_Destroy notes every subscription destroyed, and whether
//   the reader was being held inside a message for it at the time (such a
//   subscription is then not freed: the test has failed, and freeing it
//   would crash the program instead of reporting);
// - natsConnection_SubscribeSync and natsConnection_Subscribe note the
//   subscription made for a subject the test watches;
// - natsSubscription_SetOnCompleteCB runs what the test asked for first
//   (closing the connection), as when the connection closes in between.
// The faults themselves are real: a relay that drops or holds the path, the
// client's own pings, a server on loopback.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/signal.h"
#include "base/task.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"
#include "support/nats_server.h"
#include "support/patience.h"
#include "support/rpc_test_env.h"
#include "support/tcp_relay.h"
#include "support/test_certs.h"

namespace {

// What the interposed functions do, set by the test.
struct Faults {
  std::mutex mu;
  std::condition_variable cv;
  std::string hold_subject;        // guarded by mu: hold the reader on the next message for it
  bool holding = false;            // guarded by mu: the reader is held now
  bool release = false;            // guarded by mu
  std::string watch_subject;       // guarded by mu
  std::set<natsSubscription*> watched;    // guarded by mu: made for watch_subject
  std::set<natsSubscription*> destroyed;  // guarded by mu: of the watched
  int destroyed_while_held = 0;           // guarded by mu: of the watched
  std::function<void()> before_on_complete;  // guarded by mu: run once

  void Reset() {
    std::lock_guard<std::mutex> lock(mu);
    hold_subject.clear();
    holding = false;
    release = false;
    watch_subject.clear();
    watched.clear();
    destroyed.clear();
    destroyed_while_held = 0;
    before_on_complete = nullptr;
  }
};

Faults& TheFaults() {
  static Faults* f = new Faults();
  return *f;
}

template <class Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void NoteMade(natsSubscription* sub, const char* subject) {
  Faults& f = TheFaults();
  std::lock_guard<std::mutex> lock(f.mu);
  if (sub != nullptr && !f.watch_subject.empty() && f.watch_subject == subject) f.watched.insert(sub);
}

}  // namespace

// The arguments as the library passes them (subject, reply and payload with
// their lengths, the header length); only the subject is read here.
extern "C" natsStatus natsMsg_create(natsMsg** msg, const char* subject, int subject_len, const char* reply,
                                     int reply_len, const char* buf, int buf_len, int hdr_len) {
  using Fn = natsStatus (*)(natsMsg**, const char*, int, const char*, int, const char*, int, int);
  static const Fn real = Real<Fn>("natsMsg_create");
  Faults& f = TheFaults();
  {
    std::unique_lock<std::mutex> lock(f.mu);
    if (!f.hold_subject.empty() && subject != nullptr &&
        std::string_view(subject, static_cast<size_t>(subject_len)) == f.hold_subject) {
      f.hold_subject.clear();
      f.holding = true;
      f.cv.notify_all();
      f.cv.wait(lock, [&] { return f.release; });
      f.holding = false;
    }
  }
  return real(msg, subject, subject_len, reply, reply_len, buf, buf_len, hdr_len);
}

extern "C" void natsSubscription_Destroy(natsSubscription* sub) {
  using Fn = void (*)(natsSubscription*);
  static const Fn real = Real<Fn>("natsSubscription_Destroy");
  Faults& f = TheFaults();
  {
    std::lock_guard<std::mutex> lock(f.mu);
    if (f.watched.count(sub) != 0) {
      f.destroyed.insert(sub);
      f.cv.notify_all();
      if (f.holding) {
        ++f.destroyed_while_held;
        return;  // freeing it would crash the reader; the test fails instead
      }
    }
  }
  real(sub);
}

extern "C" natsStatus natsConnection_SubscribeSync(natsSubscription** sub, natsConnection* nc, const char* subject) {
  using Fn = natsStatus (*)(natsSubscription**, natsConnection*, const char*);
  static const Fn real = Real<Fn>("natsConnection_SubscribeSync");
  natsStatus s = real(sub, nc, subject);
  if (s == NATS_OK) NoteMade(*sub, subject);
  return s;
}

extern "C" natsStatus natsConnection_Subscribe(natsSubscription** sub, natsConnection* nc, const char* subject,
                                               natsMsgHandler cb, void* closure) {
  using Fn = natsStatus (*)(natsSubscription**, natsConnection*, const char*, natsMsgHandler, void*);
  static const Fn real = Real<Fn>("natsConnection_Subscribe");
  natsStatus s = real(sub, nc, subject, cb, closure);
  if (s == NATS_OK) NoteMade(*sub, subject);
  return s;
}

extern "C" natsStatus natsSubscription_SetOnCompleteCB(natsSubscription* sub, natsOnCompleteCB cb, void* closure) {
  using Fn = natsStatus (*)(natsSubscription*, natsOnCompleteCB, void*);
  static const Fn real = Real<Fn>("natsSubscription_SetOnCompleteCB");
  std::function<void()> before;
  {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    before = std::move(f.before_on_complete);
    f.before_on_complete = nullptr;
  }
  if (before) before();
  return real(sub, cb, closure);
}

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using rpctest::View;
using testsupport::kPatience;
using testsupport::NatsServer;
using testsupport::TcpRelay;
using testsupport::TestCerts;

class ConnFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheFaults().Reset();
    auto certs = TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
    auto server = NatsServer::Start(*certs_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto relay = TcpRelay::Start(server_->Port());
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    Release();  // never leave the reader held
  }

  ConnectOptions Options(bool through_relay) const {
    ConnectOptions o;
    o.url = through_relay ? relay_->Url() : server_->Url();
    o.name = "conn-faults-test";
    o.root_ca_pems = {certs_->CaPem()};
    return o;
  }
  NatsConnPtr MustConnect(const ConnectOptions& o) {
    auto conn = Connect(o);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }

  // Subscribes `conn` to a subject, watched, and has another connection
  // publish a message on it; returns once the reader holds that message.
  void HoldTheReaderOnAMessageFor(const NatsConnPtr& conn, SubscriptionPtr* sub) {
    NatsConnPtr publisher = MustConnect(Options(false));
    ASSERT_TRUE(conn && publisher);
    HoldAndWatch("held.reader");
    auto made = conn->SubscribeSync("held.reader");
    ASSERT_TRUE(made) << made.error().Message();
    *sub = std::move(*made);
    ASSERT_EQ(conn->Flush(5s), nullptr);
    ASSERT_EQ(publisher->Publish("held.reader", View(std::string(4096, 'm'))), nullptr);
    ASSERT_TRUE(WaitHeld());
  }

  // The reader will be held inside the next message on `subject`, and the
  // subscriptions made for it are watched.
  static void HoldAndWatch(const std::string& subject) {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    f.hold_subject = subject;
    f.watch_subject = subject;
  }
  static bool WaitHeld() {
    Faults& f = TheFaults();
    std::unique_lock<std::mutex> lock(f.mu);
    return f.cv.wait_for(lock, kPatience, [&] { return f.holding; });
  }
  static void Release() {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    f.release = true;
    f.cv.notify_all();
  }
  // Whether a watched subscription is destroyed within `window`.
  static bool DestroyedWithin(std::chrono::milliseconds window) {
    Faults& f = TheFaults();
    std::unique_lock<std::mutex> lock(f.mu);
    return f.cv.wait_for(lock, window, [&] { return !f.destroyed.empty(); });
  }
  static int DestroyedWhileHeld() {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    return f.destroyed_while_held;
  }
  static size_t Watched() {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    return f.watched.size();
  }
  static size_t Destroyed() {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    return f.destroyed.size();
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<TcpRelay> relay_;
};

// How long a test gives the connection to free a subscription it must keep:
// on the faulty code that happens within milliseconds.
constexpr auto kWindow = 3000ms;

// A subscription ends while the reader is inside a message for it, and the
// path is reset under the held reader: the writes that follow (the ended
// subscription's own, a flush's ping) fail, and the NATS client's flush then
// returns at once as if answered. Nothing the reader may still touch is
// freed until the reader has shown it moved on or has ended.
TEST_F(ConnFaultsTest, AFailedWriteFreesNothingUnderTheReader) {
  NatsConnPtr conn = MustConnect(Options(true));
  SubscriptionPtr sub;
  ASSERT_NO_FATAL_FAILURE(HoldTheReaderOnAMessageFor(conn, &sub));

  relay_->CutAll();  // the held reader does not see it
  // Writes into the reset path: the first may still be taken, later ones fail.
  for (int i = 0; i < 3; ++i) (void)conn->Publish("after.reset", View("x"));
  EXPECT_EQ(sub->Unsubscribe(), nullptr);
  sub.reset();

  EXPECT_FALSE(DestroyedWithin(kWindow)) << "an ended subscription was freed under the reader";
  Release();
  // The reader finishes its message, finds the path closed and ends; the
  // subscription goes with the connection.
  ASSERT_TRUE(testsupport::Eventually([&] { return conn->IsClosed(); }));
  conn.reset();
  EXPECT_EQ(Destroyed(), 1u);
  EXPECT_EQ(DestroyedWhileHeld(), 0);
}

// The connection's watch finds its path silent and closes it while the
// reader is held inside a message: that close waits for the reader, and a
// close by the last owner returns at once meanwhile (as it does whenever
// another thread, the reader on a failed read say, is closing). The last
// owner still frees nothing before the reader has ended.
TEST_F(ConnFaultsTest, DestroyingAConnectionThatAnotherThreadClosesWaitsForItsReader) {
  ConnectOptions o = Options(true);
  o.ping_interval = 200ms;
  o.max_pings_out = 2;
  base::Signal lost;
  o.on_disconnected = [lost](uint64_t) { lost.Close(); };
  NatsConnPtr conn = MustConnect(o);
  SubscriptionPtr sub;
  ASSERT_NO_FATAL_FAILURE(HoldTheReaderOnAMessageFor(conn, &sub));
  sub.reset();  // ended while the reader holds its message

  relay_->Freeze();  // the path goes silent: the watch closes the connection
  ASSERT_TRUE(lost.WaitFor(kPatience));
  base::Signal destroyed;
  base::Task last_owner([&conn, destroyed] {
    conn.reset();
    destroyed.Close();
  });
  EXPECT_FALSE(DestroyedWithin(kWindow)) << "a subscription was freed before the reader ended";
  Release();
  EXPECT_TRUE(destroyed.WaitFor(kPatience));
  last_owner.Join();
  EXPECT_EQ(Destroyed(), 1u);
  EXPECT_EQ(DestroyedWhileHeld(), 0);
}

// A subscription whose connection closes between its making and the setting
// of its end callback: the NATS client then never tells when its delivery
// thread is done with the closure, which is therefore kept; the handler and
// all it holds (here the connection, and with it the connection's threads)
// are let go all the same.
TEST_F(ConnFaultsTest, ASubscriptionMadeAsItsConnectionClosesPinsNothing) {
  NatsConnPtr conn = MustConnect(Options(false));
  ASSERT_TRUE(conn);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::weak_ptr<NatsConn> conn_watch = conn;
  {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    f.before_on_complete = [c = conn.get()] { c->Close(); };
  }
  auto sub = conn->Subscribe("closing.now", [held, conn](Msg) {});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error(), ErrConnectionClosed);
  held.reset();
  conn.reset();
  EXPECT_TRUE(watch.expired()) << "the handler is kept";
  EXPECT_TRUE(conn_watch.expired()) << "the connection is kept";
}


// A report handler may hold anything, here the last handle of another
// connection. Once the first connection's reports have ended, a later
// connect forgets its queue and lets the handler go, which closes the other
// connection: its close reports must get through to the connection's own
// queue, or its last owner, waiting for them, keeps what it had (its ended
// subscription, the NATS client's connection) for good.
TEST_F(ConnFaultsTest, AReportHandlerMayHoldTheLastHandleOfAnotherConnection) {
  {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    f.watch_subject = "held.by.handler";
  }
  NatsConnPtr other = MustConnect(Options(false));
  ASSERT_TRUE(other);
  std::weak_ptr<NatsConn> other_watch = other;
  auto ended = other->SubscribeSync("held.by.handler");
  ASSERT_TRUE(ended) << ended.error().Message();
  ended->reset();  // nothing more comes: kept until the other connection closes

  auto holder = std::make_shared<NatsConnPtr>(std::move(other));
  ConnectOptions o = Options(false);
  base::Signal first_lost;
  o.on_disconnected = [holder, first_lost](uint64_t) { first_lost.Close(); };
  NatsConnPtr first = MustConnect(o);
  ASSERT_TRUE(first);
  o.on_disconnected = nullptr;
  holder.reset();
  first->Close();
  ASSERT_TRUE(first_lost.WaitFor(kPatience));
  first.reset();

  // Each connect forgets the queues whose threads have ended.
  ASSERT_TRUE(testsupport::Eventually([&] {
    NatsConnPtr later = MustConnect(Options(false));
    return later == nullptr || other_watch.expired();
  }));
  EXPECT_TRUE(DestroyedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience)))
      << "the other connection's last owner kept its ended subscription";
}

// Ended subscriptions on a path whose round trip is longer than any wait a
// flush would be given (a saturated link; the pings still count it alive):
// they are freed once the messages that were on their way have come, and
// what they held goes with them.
TEST_F(ConnFaultsTest, EndedSubscriptionsAreFreedOnASlowPath) {
  ConnectOptions o = Options(true);
  o.ping_interval = 20s;
  NatsConnPtr conn = MustConnect(o);
  NatsConnPtr publisher = MustConnect(Options(false));
  ASSERT_TRUE(conn && publisher);
  {
    Faults& f = TheFaults();
    std::lock_guard<std::mutex> lock(f.mu);
    f.watch_subject = "slow.ended";
  }
  constexpr int kSubs = 40;
  std::vector<SubscriptionPtr> subs;
  for (int i = 0; i < kSubs; ++i) {
    auto sub = conn->SubscribeSync("slow.ended");
    ASSERT_TRUE(sub) << sub.error().Message();
    subs.push_back(std::move(*sub));
  }
  ASSERT_EQ(conn->Flush(5s), nullptr);
  ASSERT_EQ(Watched(), static_cast<size_t>(kSubs));

  relay_->Delay(TcpRelay::Direction::kDown, 6000ms);
  // Each subscription is sent two messages it will never read.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(publisher->Publish("slow.ended", View(std::string(16 << 10, 'p'))), nullptr);
  ASSERT_EQ(publisher->Flush(5s), nullptr);
  subs.clear();

  EXPECT_TRUE(testsupport::Eventually([&] { return Destroyed() == static_cast<size_t>(kSubs); }, 60s))
      << Destroyed() << " of " << kSubs << " ended subscriptions freed";
  EXPECT_FALSE(conn->IsClosed());
}

// An uplink slower than a large message takes to write within a ping
// interval still carries it whole, and the connection stays.
TEST_F(ConnFaultsTest, ASlowUplinkCarriesTheLargestPayload) {
  ConnectOptions o = Options(true);
  o.ping_interval = 1s;
  o.max_pings_out = 2;
  NatsConnPtr conn = MustConnect(o);
  NatsConnPtr receiver = MustConnect(Options(false));
  ASSERT_TRUE(conn && receiver);
  auto in = receiver->SubscribeSync("large.one");
  ASSERT_TRUE(in) << in.error().Message();
  ASSERT_EQ(receiver->Flush(5s), nullptr);

  const int64_t max = conn->MaxPayload();
  ASSERT_GT(max, 64 << 10);
  const std::string large(static_cast<size_t>(max) - 1024, 'L');
  relay_->Pace(TcpRelay::Direction::kUp, 128 << 10);  // the message takes about 8 s
  EXPECT_EQ(conn->Publish("large.one", View(large)), nullptr);
  auto got = (*in)->NextMsg(kPatience);
  ASSERT_TRUE(got) << got.error().Message() << " closed " << conn->IsClosed() << " carried "
                   << relay_->Carried(TcpRelay::Direction::kUp);
  EXPECT_EQ(got->data.size(), large.size());
  EXPECT_FALSE(conn->IsClosed());
  EXPECT_EQ(conn->Flush(10s), nullptr);
}

// An uplink that stops carrying while the downlink still carries: a write
// waiting on it holds the pings back, and the connection is found lost all
// the same, by the socket's limit on unacknowledged data.
TEST_F(ConnFaultsTest, AWriteOnAnUplinkThatCarriesNothingEndsTheConnection) {
  ConnectOptions o = Options(true);
  o.ping_interval = 1s;
  o.max_pings_out = 2;
  base::Signal lost;
  o.on_disconnected = [lost](uint64_t) { lost.Close(); };
  NatsConnPtr conn = MustConnect(o);
  ASSERT_TRUE(conn);
  relay_->FreezeOne(TcpRelay::Direction::kUp);
  const std::string large(static_cast<size_t>(conn->MaxPayload()) - 1024, 'L');
  base::Task writer([conn, &large] {
    for (int i = 0; i < 8 && !conn->IsClosed(); ++i) (void)conn->Publish("large.one", View(large));
  });
  EXPECT_TRUE(lost.WaitFor(kPatience));
  EXPECT_TRUE(testsupport::Eventually([&] { return conn->IsClosed(); }));
  writer.Join();
}

}  // namespace
}  // namespace tovu::nrpc
