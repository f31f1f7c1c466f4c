// The NATS connection layer against a real TLS nats-server on 127.0.0.1.

#include "nrpc/nats_conn.h"

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_cache.h"
#include "nrpc/nats_errors.h"
#include "nrpc/subject_token.h"
#include "support/nats_server.h"
#include "support/proc_stats.h"
#include "support/rpc_test_env.h"
#include "support/scoped_env.h"
#include "support/tcp_relay.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "support/thread_limit.h"
#include "support/thread_states.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using rpctest::View;
using rpctest::WaitFor;
using testsupport::CertKey;
using testsupport::NatsServer;
using testsupport::NatsServerOptions;
using testsupport::TestCerts;

bool IsToken22(std::string_view s) {
  if (s.size() != 22) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

class NatsConnTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }

  void StartServer(NatsServerOptions opts) {
    server_.reset();
    if (certs_ == nullptr) {
      auto certs = TestCerts::Make();
      ASSERT_TRUE(certs) << certs.error().Message();
      certs_ = std::move(*certs);
    }
    auto server = NatsServer::Start(*certs_, opts);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  ConnectOptions Options() const {
    ConnectOptions o;
    o.url = server_->Url();
    o.name = "nats-conn-test";
    o.root_ca_pems = {certs_->CaPem()};
    return o;
  }

  NatsConnPtr MustConnect(ConnectOptions o) {
    auto conn = Connect(o);
    EXPECT_TRUE(conn) << conn.error().Message();
    return conn ? *conn : nullptr;
  }
  NatsConnPtr MustConnect() { return MustConnect(Options()); }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
};

// ---- Connecting -------------------------------------------------------------

TEST_F(NatsConnTest, ConnectModes) {
  auto other = TestCerts::Make("Other CA");
  ASSERT_TRUE(other) << other.error().Message();
  auto client = certs_->MakeClient("account-1");
  ASSERT_TRUE(client) << client.error().Message();
  auto foreign_client = (*other)->MakeClient("intruder");
  ASSERT_TRUE(foreign_client) << foreign_client.error().Message();

  struct Case {
    const char* name;
    bool verify;             // the server requires client certificates
    const CertKey* cert;     // client certificate, or none
    bool trust_other_ca;     // the client trusts the wrong CA only
    bool ok;
  };
  const Case cases[] = {
      {"anonymous", false, nullptr, false, true},
      {"client certificate", false, &*client, false, true},
      {"anonymous refused by verify", true, nullptr, false, false},
      {"client certificate with verify", true, &*client, false, true},
      {"certificate of another CA refused by verify", true, &*foreign_client, false, false},
  };
  bool verify = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.verify != verify) {
      verify = c.verify;
      StartServer({.verify = verify});
    }
    ConnectOptions o = Options();
    o.user = NewUniqueID();
    o.connect_timeout = 3s;
    if (c.cert != nullptr) {
      o.cert_pem = c.cert->cert_pem;
      o.key_pem = c.cert->key_pem;
    }
    if (c.trust_other_ca) o.root_ca_pems = {(*other)->CaPem()};
    auto conn = Connect(o);
    ASSERT_EQ(bool(conn), c.ok) << (conn ? "connected" : conn.error().Message());
    if (!conn) continue;
    // A connection that works both ways.
    auto sub = (*conn)->SubscribeSync("connect.check");
    ASSERT_TRUE(sub);
    ASSERT_FALSE((*conn)->Publish("connect.check", View("x")));
    auto msg = (*sub)->NextMsg(5s);
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_EQ(msg->data.str(), "x");
  }
}

TEST_F(NatsConnTest, UntrustedServerNamesTheTlsFailure) {
  auto other = TestCerts::Make("Other CA");
  ASSERT_TRUE(other);
  ConnectOptions o = Options();
  o.root_ca_pems = {(*other)->CaPem()};
  auto conn = Connect(o);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message().rfind("nats: SSL Error", 0), 0u) << conn.error().Message();
}

// The system's trust store is played by OpenSSL's default locations: the
// server's CA in SSL_CERT_FILE, and an empty SSL_CERT_DIR so that the
// machine's own store takes no part. Given root CAs shut it out; without any
// it is what is trusted.
TEST_F(NatsConnTest, GivenRootCAsAloneAreTrusted) {
  auto other = TestCerts::Make("Other CA");
  ASSERT_TRUE(other) << other.error().Message();
  auto empty_dir = testsupport::TempDir::Make("tovu-no-certs");
  ASSERT_TRUE(empty_dir) << empty_dir.error().Message();
  // Set before this test connects; no other thread reads the environment.
  testsupport::ScopedEnv cert_file("SSL_CERT_FILE", certs_->CaFile());
  testsupport::ScopedEnv cert_dir("SSL_CERT_DIR", empty_dir->Path());

  struct Case {
    const char* name;
    std::vector<std::string> roots;
    bool ok;
  };
  const Case cases[] = {
      {"another CA given: the system's CA is not trusted", {(*other)->CaPem()}, false},
      {"no CA given: the system's CA is trusted", {}, true},
      {"the server's CA given", {(*other)->CaPem(), certs_->CaPem()}, true},
  };
  // Twice over: one connection's choice does not carry over to the next.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ConnectOptions o = Options();
      o.root_ca_pems = c.roots;
      auto conn = Connect(o);
      ASSERT_EQ(bool(conn), c.ok) << (conn ? "connected" : conn.error().Message());
      if (!conn) {
        EXPECT_EQ(conn.error().Message().rfind("nats: SSL Error", 0), 0u) << conn.error().Message();
      }
    }
  }
}

TEST_F(NatsConnTest, ServerCertificateMustNameTheUrlHost) {
  // A server certificate signed by the trusted CA, but for another host.
  auto certs = TestCerts::Make("Tovu Test CA", "DNS:elsewhere.example");
  ASSERT_TRUE(certs) << certs.error().Message();
  auto server = NatsServer::Start(**certs);
  ASSERT_TRUE(server) << server.error().Message();
  ConnectOptions o;
  o.url = (*server)->Url();
  o.root_ca_pems = {(*certs)->CaPem()};
  auto conn = Connect(o);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("mismatch"), std::string::npos) << conn.error().Message();

  // The default names cover both spellings of the loopback host.
  ConnectOptions local = Options();
  local.url = "tls://localhost:" + std::to_string(server_->Port());
  auto ok = Connect(local);
  EXPECT_TRUE(ok) << ok.error().Message();
}

TEST_F(NatsConnTest, ConnectFailures) {
  auto port = testsupport::ClosedLocalPort::Make();
  ASSERT_TRUE(port);
  {
    ConnectOptions o = Options();
    o.url = "tls://127.0.0.1:" + std::to_string((*port)->Port());  // nobody listens
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), ErrNoServers);
  }
  {
    ConnectOptions o = Options();
    o.cert_pem = "-----BEGIN CERTIFICATE-----\n";  // no key
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().Message().find("private key"), std::string::npos);
  }
  {
    ConnectOptions o = Options();
    o.root_ca_pems = {"not a certificate"};
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message().rfind("nats: ", 0), 0u) << conn.error().Message();
  }
  {
    ConnectOptions o = Options();
    o.url = "tls://user:secret@:4222";
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    // The URL may hold a password: it is not repeated.
    EXPECT_EQ(conn.error().Message().find("secret"), std::string::npos);
  }
}

// In a death test's child: connects with room for five more threads in the
// process, then four, ... none, so that each thread a connection needs (the
// NATS client's reader, the connection's watch, its reports) is in turn the
// one that cannot start. Each attempt fails with an error or gives a
// working connection; none throws, and each leaves no thread behind (the
// reports' thread of a connection is joined by the next connect, which the
// last attempt is). Exits 0; another code tells which step failed.
[[noreturn]] void ConnectWithFewThreads(const ConnectOptions& o) {
  alarm(120);
  // The NATS client's own threads (its timers, its callbacks) first.
  if (nats_Open(-1) != NATS_OK) _exit(2);
  auto limit = testsupport::ThreadLimit::Impose();  // the threads of this process alone count
  if (!limit || !limit->Lift()) _exit(3);
  rlimit normal{};
  if (getrlimit(RLIMIT_NPROC, &normal) != 0) _exit(3);
  const std::size_t settled = testsupport::ThreadCount();
  int failed = 0;
  int connected = 0;
  for (int room = 5; room >= 0; --room) {
    rlimit low = normal;
    low.rlim_cur = static_cast<rlim_t>(settled) + static_cast<rlim_t>(room);
    if (setrlimit(RLIMIT_NPROC, &low) != 0) _exit(3);
    std::optional<base::Result<NatsConnPtr>> conn;
    try {
      conn.emplace(Connect(o));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Connect threw with room for %d threads: %s\n", room, e.what());
      _exit(4);
    }
    if (setrlimit(RLIMIT_NPROC, &normal) != 0) _exit(3);
    if (*conn) {
      if ((**conn)->Flush(5s) != nullptr) _exit(5);
      ++connected;
    } else {
      ++failed;
    }
    conn.reset();
    // What the attempt started ends: the cache's idle threads when told, the
    // reports' thread once the closed report has come.
    base::ThreadCache::Default().EndIdle();
    if (!testsupport::Eventually([&] { return testsupport::ThreadCount() == settled; })) _exit(6);
  }
  if (failed < 3 || connected == 0) _exit(7);
  _exit(0);
}

TEST(NatsConnThreadsTest, ConnectWithoutAThreadFailsWithAnError) {
  // Root's own threads are not limited, and another user's limit counts all
  // the user's processes: the child becomes a user of its own, as root only.
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to limit the threads of one process";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child (this test run again) connects to the server of the parent,
  // named in the environment: a server of its own would outlive it, as the
  // child, another user by then, cannot stop it.
  static constexpr const char* kUrl = "TOVU_TEST_PARENT_NATS_URL";
  static constexpr const char* kCa = "TOVU_TEST_PARENT_NATS_CA";
  std::unique_ptr<TestCerts> certs;
  std::unique_ptr<NatsServer> server;
  if (std::getenv(kUrl) == nullptr) {
    auto made = TestCerts::Make();
    ASSERT_TRUE(made) << made.error().Message();
    certs = std::move(*made);
    auto started = NatsServer::Start(*certs);
    ASSERT_TRUE(started) << started.error().Message();
    server = std::move(*started);
    setenv(kUrl, server->Url().c_str(), 1);
    setenv(kCa, certs->CaPem().c_str(), 1);
  }
  ConnectOptions o;
  o.url = std::getenv(kUrl);
  o.name = "nats-conn-test";
  o.root_ca_pems = {std::getenv(kCa)};
  EXPECT_EXIT(ConnectWithFewThreads(o), testing::ExitedWithCode(0), "");
  unsetenv(kUrl);
  unsetenv(kCa);
}

// The NATS client writes these texts into its CONNECT JSON unescaped: one
// that JSON would have to escape is refused before any connection is made.
// A test's server whose port another test's server took first is not taken
// for its own: its start fails, though the other one greets on that port,
// and no client of the test meets the other's certificate.
TEST_F(NatsConnTest, AServerWhosePortAnotherOneHoldsIsNotTakenForItsOwn) {
  auto other_certs = TestCerts::Make();
  ASSERT_TRUE(other_certs) << other_certs.error().Message();
  NatsServerOptions opts;
  opts.port = server_->Port();
  auto other = NatsServer::Start(**other_certs, opts);
  ASSERT_FALSE(other) << "started on the port of a server that runs";
  EXPECT_EQ(other.error().Message().rfind("nats-server ended at start", 0), 0u) << other.error().Message();
}

TEST(NatsConnHandshake, TextsThatJSONWouldEscapeAreRefusedBeforeConnecting) {
  auto port = testsupport::SilentLocalPort::Make();
  ASSERT_TRUE(port) << port.error().Message();
  auto options = [&] {
    ConnectOptions o;
    o.url = (*port)->Url();
    o.name = "acct@3.0(tovu-client@1.0)";
    o.user = "user-1";
    o.connect_timeout = 200ms;
    return o;
  };
  // Plain texts reach the port (which never answers): the check below sees
  // connections that arrive.
  {
    ConnectOptions o = options();
    o.password = "pass-1";
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    ASSERT_TRUE(WaitFor([&] { return (*port)->ConnectionArrived(); }));
  }
  const std::string bad[] = {"a\"b", "x\",\"lang\":\"injected", "a\\b", std::string("a\0b", 3), "a\x01" "b", "a\nb",
                             "a\rb", "a\tb", "\x1f"};
  struct Field {
    const char* what;
    std::string ConnectOptions::*field;
  };
  const Field fields[] = {{"connection name", &ConnectOptions::name},
                          {"user name", &ConnectOptions::user},
                          {"password", &ConnectOptions::password},
                          {"token", &ConnectOptions::token}};
  for (const Field& f : fields) {
    for (const std::string& value : bad) {
      SCOPED_TRACE(std::string(f.what) + ": " + value);
      ConnectOptions o = options();
      o.*f.field = value;
      auto conn = Connect(o);
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().Message().rfind(std::string("nats: the ") + f.what + " holds a character", 0), 0u)
          << conn.error().Message();
      EXPECT_EQ(conn.error().Message().find(value), std::string::npos);
    }
  }
  // The URL's user and password go into the same JSON, as they are.
  for (const char* url : {"tls://a%22b\":pw@127.0.0.1:", "tls://u:p\\w@127.0.0.1:", "tls://u\n@127.0.0.1:"}) {
    SCOPED_TRACE(url);
    ConnectOptions o = options();
    o.url = url + std::to_string((*port)->Port());
    auto conn = Connect(o);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message().rfind("nats: the server URL holds a character", 0), 0u)
        << conn.error().Message();
  }
  // Given time to arrive, none did.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE((*port)->ConnectionArrived());
}

TEST_F(NatsConnTest, ZeroConnectTimeoutStillConnects) {
  ConnectOptions o = Options();
  o.connect_timeout = 0s;
  auto conn = Connect(o);
  EXPECT_TRUE(conn) << conn.error().Message();
}

// ---- Messages ---------------------------------------------------------------

TEST_F(NatsConnTest, PublishSubscribeAcrossConnections) {
  auto a = MustConnect();
  auto b = MustConnect();
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::vector<Msg> got;
  auto sub = a->Subscribe("ps.*", [&](Msg m) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(std::move(m));
  });
  ASSERT_TRUE(sub) << sub.error().Message();
  ASSERT_FALSE(a->Flush(5s));

  std::string big(100000, 'z');
  ASSERT_FALSE(b->Publish("ps.one", View("hello")));
  ASSERT_FALSE(b->PublishRequest("ps.two", "reply.here", View(big)));
  ASSERT_FALSE(b->Publish("ps.three", base::ByteView()));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return got.size() == 3;
  }));

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(got[0].subject, "ps.one");
  EXPECT_EQ(got[0].reply, "");
  EXPECT_EQ(got[0].data.str(), "hello");
  EXPECT_EQ(got[1].subject, "ps.two");
  EXPECT_EQ(got[1].reply, "reply.here");
  EXPECT_TRUE(got[2].data.empty());
  // Payloads stay readable after their subscription and connection are gone.
  sub->reset();
  a.reset();
  EXPECT_EQ(got[1].data.str(), big);
}

TEST_F(NatsConnTest, BadSubjectsAreRefusedBeforeSending) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  const std::string bads[] = {"", "a b", "a\r\nPUB x 1", "tab\there", std::string("nul\0x", 5)};
  for (const std::string& bad : bads) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(conn->Publish(bad, View("x")), ErrBadSubject);
    EXPECT_EQ(conn->PublishRequest("ok", bad, View("x")), ErrBadSubject);
    EXPECT_EQ(base::ErrorOf(conn->SubscribeSync(bad)), ErrBadSubject);
    EXPECT_EQ(base::ErrorOf(conn->Subscribe(bad, [](Msg) {})), ErrBadSubject);
  }
  auto queue = conn->QueueSubscribe("ok", "bad queue", [](Msg) {});
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().Message(), "nats: invalid queue name \"bad queue\"");
}

TEST_F(NatsConnTest, QueueSubscriptionSpreadsTheLoad) {
  auto pub = MustConnect();
  ASSERT_TRUE(pub);
  constexpr int kMembers = 3;
  constexpr int kMessages = 300;
  std::vector<NatsConnPtr> conns;
  std::vector<SubscriptionPtr> subs;
  std::atomic<int> counts[kMembers] = {};
  std::atomic<int> plain{0};
  for (int i = 0; i < kMembers; ++i) {
    conns.push_back(MustConnect());
    ASSERT_TRUE(conns.back());
    auto sub = conns.back()->QueueSubscribe("work.items", "workers", [&counts, i](Msg) { counts[i]++; });
    ASSERT_TRUE(sub);
    subs.push_back(*sub);
    ASSERT_FALSE(conns.back()->Flush(5s));
  }
  auto watcher = pub->Subscribe("work.items", [&](Msg) { plain++; });
  ASSERT_TRUE(watcher);
  ASSERT_FALSE(pub->Flush(5s));
  for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(pub->Publish("work.items", View("job")));
  ASSERT_FALSE(pub->Flush(5s));

  auto total = [&] {
    int t = 0;
    for (auto& c : counts) t += c.load();
    return t;
  };
  ASSERT_TRUE(WaitFor([&] { return total() == kMessages && plain.load() == kMessages; }));
  for (int i = 0; i < kMembers; ++i) EXPECT_GT(counts[i].load(), 0) << "member " << i;
  // Nothing is delivered twice within the group.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(total(), kMessages);
}

TEST_F(NatsConnTest, SyncSubscriptionTimesOutThenDelivers) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("sync.subject");
  ASSERT_TRUE(sub);
  EXPECT_TRUE((*sub)->IsValid());
  EXPECT_EQ((*sub)->Subject(), "sync.subject");

  auto start = std::chrono::steady_clock::now();
  auto none = (*sub)->NextMsg(100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrTimeout);
  // The client's timers may fire a fraction of a millisecond early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);

  // A zero time-out still looks for a message rather than failing at once.
  ASSERT_FALSE(conn->Publish("sync.subject", View("late")));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] {
    auto m = (*sub)->NextMsg(0ms);
    return m && m->data.str() == "late";
  }));

  EXPECT_FALSE((*sub)->Unsubscribe());
  EXPECT_FALSE((*sub)->IsValid());
  EXPECT_EQ(base::ErrorOf((*sub)->NextMsg(10ms)), ErrInvalidSubscription);
  EXPECT_EQ((*sub)->Unsubscribe(), ErrInvalidSubscription);
}

// The NATS client keeps an error state for each thread that met an error,
// and frees it when the thread ends, but not after the client has closed (at
// exit). A job of a thread cache that met one (a time-out, say) leaves none
// on its thread: the next job there finds no error of it.
TEST_F(NatsConnTest, AThreadCacheJobLeavesNoNatsErrorStateOnItsThread) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("state.subject");
  ASSERT_TRUE(sub);
  // One thread, idle long enough to take both jobs.
  base::ThreadCache cache(base::ThreadCache::Options{.max_idle = 1, .idle_time = 600s});
  struct Seen {
    std::thread::id thread;
    base::Error err;
    natsStatus status = NATS_ERR;
  };
  auto last_error = [] {
    natsStatus status = NATS_ERR;
    nats_GetLastError(&status);
    return status;
  };
  auto run = [&](std::function<void(Seen&)> job) {
    Seen seen;
    base::Signal ended;
    // `then` holds a handle of its own: the wait may return, and this frame
    // end, while Close is still on its way out.
    cache.Run(
        [&] {
          seen.thread = std::this_thread::get_id();
          job(seen);
        },
        [ended] { ended.Close(); });
    EXPECT_TRUE(ended.WaitFor(30s));
    return seen;
  };
  const Seen first = run([&](Seen& s) {
    s.err = base::ErrorOf((*sub)->NextMsg(1ms));
    s.status = last_error();
  });
  const Seen next = run([&](Seen& s) { s.status = last_error(); });
  EXPECT_EQ(first.err, ErrTimeout);
  EXPECT_EQ(first.status, NATS_TIMEOUT);  // the job did meet an error
  ASSERT_EQ(next.thread, first.thread);
  EXPECT_EQ(next.status, NATS_OK);
}

TEST_F(NatsConnTest, AutoUnsubscribeAfterOneMessage) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  // Asynchronous.
  std::atomic<int> count{0};
  auto sub = conn->Subscribe("once.async", [&](Msg) { count++; });
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->AutoUnsubscribe(1));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(conn->Publish("once.async", View("m")));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return !(*sub)->IsValid(); }));
  EXPECT_EQ(count.load(), 1);
  EXPECT_EQ((*sub)->Unsubscribe(), ErrInvalidSubscription);

  // Synchronous.
  auto sync = conn->SubscribeSync("once.sync");
  ASSERT_TRUE(sync);
  ASSERT_FALSE((*sync)->AutoUnsubscribe(1));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(conn->Publish("once.sync", View(std::to_string(i))));
  ASSERT_FALSE(conn->Flush(5s));
  auto first = (*sync)->NextMsg(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.str(), "0");
  auto second = (*sync)->NextMsg(200ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "nats: Maximum Messages Delivered");
  EXPECT_FALSE((*sync)->IsValid());
}

TEST_F(NatsConnTest, UnsubscribeWaitsForTheRunningHandler) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  base::Signal release;  // closed once Unsubscribe is seen waiting
  auto sub = conn->Subscribe("slow.handler", [&](Msg) {
    calls++;
    entered = true;
    release.WaitFor(30s);
    finished = true;
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn->Publish("slow.handler", View("1")));
  ASSERT_FALSE(conn->Publish("slow.handler", View("2")));
  // Message 2 has come and waits behind the running handler: the server
  // answers the ping after what it forwarded before, and the reader takes
  // the answer while the handler's own thread is held.
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
  std::atomic<bool> returned{false};
  bool finished_first = false;
  base::Error unsubscribed;
  testsupport::ThreadMark unsubscribing;
  base::Task unsubscriber([&] {
    unsubscribing.Here();
    unsubscribed = (*sub)->Unsubscribe();
    finished_first = finished.load();
    returned = true;
  });
  EXPECT_TRUE(unsubscribing.WaitAsleep());
  EXPECT_FALSE(returned.load());  // held by the running handler
  release.Close();
  unsubscriber.Join();
  EXPECT_FALSE(unsubscribed);
  EXPECT_TRUE(finished_first);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls.load(), 1);  // the queued second message is dropped

  // A handler may end its own subscription without waiting for itself.
  std::atomic<int> self_calls{0};
  std::shared_ptr<Subscription> self;
  std::mutex mu;
  auto own = conn->Subscribe("self.end", [&](Msg) {
    self_calls++;
    std::lock_guard<std::mutex> lock(mu);
    if (self) self->Unsubscribe();
  });
  ASSERT_TRUE(own);
  {
    std::lock_guard<std::mutex> lock(mu);
    self = *own;
  }
  ASSERT_FALSE(conn->Publish("self.end", View("x")));
  ASSERT_FALSE(conn->Publish("self.end", View("y")));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return !self->IsValid(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(self_calls.load(), 1);
}

// ---- Requests ---------------------------------------------------------------

TEST_F(NatsConnTest, RequestNobodyServesWaitsOutItsTimeout) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  auto start = std::chrono::steady_clock::now();
  auto reply = conn->Request("nobody.serves.this", View("ping"), 300ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), ErrTimeout);
  // A "no responders" answer would have come within a few milliseconds (the
  // client's timers may fire a fraction of a millisecond early).
  EXPECT_GE(elapsed, 290ms);
}

TEST_F(NatsConnTest, RequestIsAnsweredOnAFreshInbox) {
  auto server_side = MustConnect();
  auto client = MustConnect();
  ASSERT_TRUE(server_side && client);
  std::mutex mu;
  std::vector<std::string> replies;
  auto responder = server_side->Subscribe("svc.echo", [&](Msg m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      replies.push_back(m.reply);
    }
    server_side->Publish(m.reply, View("echo:" + m.data.ToString()));
  });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(server_side->Flush(5s));

  for (const char* payload : {"one", "two"}) {
    auto reply = client->Request("svc.echo", View(payload), 5s);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->data.str(), std::string("echo:") + payload);
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(replies.size(), 2u);
  for (const auto& r : replies) {
    ASSERT_EQ(r.rfind("_INBOX.", 0), 0u) << r;
    EXPECT_TRUE(IsToken22(r.substr(7))) << r;
  }
  EXPECT_NE(replies[0], replies[1]);
}

TEST_F(NatsConnTest, RequestWithReplyUsesTheGivenSubjectOnce) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  std::mutex mu;
  std::vector<std::string> seen;
  auto responder = conn->Subscribe("svc.custom", [&](Msg m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(m.reply);
    }
    // Two answers: only the first is the reply.
    conn->Publish(m.reply, View("first"));
    conn->Publish(m.reply, View("second"));
  });
  ASSERT_TRUE(responder);
  std::string reply_subject = "_INBOX.acct.in." + NewUniqueID();
  auto reply = RequestWithReply(*conn, "svc.custom", reply_subject, View("q"), 5s);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->data.str(), "first");
  EXPECT_EQ(reply->subject, reply_subject);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], reply_subject);
}

// ---- Channel subscriptions --------------------------------------------------

TEST_F(NatsConnTest, ChanSubscribeHoldsBackWhileTheChannelIsFull) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  base::Chan<Msg> ch(2);
  auto sub = conn->ChanSubscribe("chan.subject", ch);
  ASSERT_TRUE(sub) << sub.error().Message();
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) ASSERT_FALSE(conn->Publish("chan.subject", View(std::to_string(i))));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return ch.Len() == 2; }));
  std::this_thread::sleep_for(50ms);  // the rest wait; none is dropped
  for (int i = 0; i < kCount; ++i) {
    auto m = ch.RecvFor(5s);
    ASSERT_TRUE(m) << "message " << i;
    EXPECT_EQ(m->data.str(), std::to_string(i));
    EXPECT_EQ(m->subject, "chan.subject");
  }
}

TEST_F(NatsConnTest, ChanSubscribeUnsubscribeEndsABlockedDelivery) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  base::Chan<Msg> ch(1);
  auto sub = conn->ChanSubscribe("chan.full", ch);
  ASSERT_TRUE(sub);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(conn->Publish("chan.full", View("x")));
  ASSERT_FALSE(conn->Flush(5s));
  ASSERT_TRUE(WaitFor([&] { return ch.Len() == 1; }));
  // The delivery thread is now waiting for room; Unsubscribe must end that.
  auto done = std::async(std::launch::async, [&] { return (*sub)->Unsubscribe(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(ch.IsClosed());  // the channel belongs to the caller
  EXPECT_EQ(ch.Len(), 1u);
}

TEST_F(NatsConnTest, ChanSubscribeDropsWhenTheChannelIsClosed) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  base::Chan<Msg> ch(1);
  auto sub = conn->ChanSubscribe("chan.closed", ch);
  ASSERT_TRUE(sub);
  ch.Close();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(conn->Publish("chan.closed", View("x")));
  ASSERT_FALSE(conn->Flush(5s));
  // The subscription stays, its messages go nowhere, nothing waits. (The
  // messages came before the answer to the flush; the delivery has settled.)
  EXPECT_TRUE(testsupport::WaitOthersAsleep());
  EXPECT_TRUE((*sub)->IsValid());
  auto done = std::async(std::launch::async, [&] { return (*sub)->Unsubscribe(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// ---- Closed connections -----------------------------------------------------

TEST_F(NatsConnTest, CallsThroughAHolderThatOutlivedCloseFail) {
  auto conn = MustConnect();
  ASSERT_TRUE(conn);
  auto sync = conn->SubscribeSync("closing.sync");
  ASSERT_TRUE(sync);
  // What a client aggregate keeps: the interface, shared.
  struct Holder {
    NatsConnPtr nc;
  } holder{conn};
  uint64_t gen = conn->Generation();
  conn->Close();
  conn->Close();  // idempotent
  conn.reset();

  NatsConn& nc = *holder.nc;
  EXPECT_TRUE(nc.IsClosed());
  EXPECT_EQ(nc.Generation(), gen);
  EXPECT_EQ(nc.Publish("a", View("x")), ErrConnectionClosed);
  EXPECT_EQ(nc.PublishRequest("a", "b", View("x")), ErrConnectionClosed);
  EXPECT_EQ(base::ErrorOf(nc.Request("a", View("x"), 1s)), ErrConnectionClosed);
  EXPECT_EQ(base::ErrorOf(nc.Subscribe("a", [](Msg) {})), ErrConnectionClosed);
  EXPECT_EQ(base::ErrorOf(nc.QueueSubscribe("a", "q", [](Msg) {})), ErrConnectionClosed);
  EXPECT_EQ(base::ErrorOf(nc.SubscribeSync("a")), ErrConnectionClosed);
  EXPECT_EQ(base::ErrorOf(nc.ChanSubscribe("a", base::Chan<Msg>(1))), ErrConnectionClosed);
  EXPECT_EQ(nc.Flush(1s), ErrConnectionClosed);
  // A subscription made before the close.
  EXPECT_FALSE((*sync)->IsValid());
  auto next = (*sync)->NextMsg(100ms);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), ErrConnectionClosed) << next.error().Message();
}

// ---- Connection reports -----------------------------------------------------

// What the report handlers saw. Handlers run on connection threads that may
// outlive a test's locals, so they hold this by shared_ptr.
struct Reports {
  std::mutex mu;
  std::vector<uint64_t> disconnects;
  std::vector<std::pair<uint64_t, std::string>> errors;  // generation, subject
  std::vector<base::Error> error_values;

  size_t Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects.size();
  }
  size_t Errors() {
    std::lock_guard<std::mutex> lock(mu);
    return errors.size();
  }
};

void Watch(ConnectOptions& o, const std::shared_ptr<Reports>& r) {
  o.on_disconnected = [r](uint64_t gen) {
    std::lock_guard<std::mutex> lock(r->mu);
    r->disconnects.push_back(gen);
  };
  o.on_async_error = [r](uint64_t gen, const std::string& subject, const base::Error& err) {
    std::lock_guard<std::mutex> lock(r->mu);
    r->errors.emplace_back(gen, subject);
    r->error_values.push_back(err);
  };
}

TEST_F(NatsConnTest, DisconnectReportsWhenTheServerStops) {
  auto reports = std::make_shared<Reports>();
  ConnectOptions o = Options();
  Watch(o, reports);
  auto conn = MustConnect(o);
  ASSERT_TRUE(conn);
  server_->Stop();
  ASSERT_TRUE(WaitFor([&] { return reports->Disconnects() == 1; }));
  {
    std::lock_guard<std::mutex> lock(reports->mu);
    EXPECT_EQ(reports->disconnects, std::vector<uint64_t>{conn->Generation()});
  }
  // No reconnection: the connection is over.
  ASSERT_TRUE(WaitFor([&] { return conn->IsClosed(); }));
  EXPECT_EQ(conn->Publish("x", View("y")), ErrConnectionClosed);

  // The bus comes back; a new connection is a new generation.
  ASSERT_FALSE(server_->Restart());
  auto again = MustConnect(o);
  ASSERT_TRUE(again);
  EXPECT_NE(again->Generation(), conn->Generation());
  auto sub = again->SubscribeSync("back");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(again->Publish("back", View("ok")));
  EXPECT_TRUE((*sub)->NextMsg(5s));

  // Closing a live connection reports it too.
  again->Close();
  ASSERT_TRUE(WaitFor([&] { return reports->Disconnects() == 2; }));
  std::lock_guard<std::mutex> lock(reports->mu);
  EXPECT_EQ(reports->disconnects[1], again->Generation());
}

// The relay stands for a path that goes silent without closing: while it is
// frozen nothing crosses it (a flush times out), and once thawed the same
// connection carries again.
TEST_F(NatsConnTest, AFrozenPathCarriesNothingUntilThawed) {
  auto relay = testsupport::TcpRelay::Start(server_->Port(), {.record = true});
  ASSERT_TRUE(relay) << relay.error().Message();
  ConnectOptions o = Options();
  o.url = (*relay)->Url();
  auto conn = MustConnect(o);
  ASSERT_TRUE(conn);
  auto sub = conn->SubscribeSync("relayed");
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn->Flush(5s));

  (*relay)->Freeze();
  ASSERT_FALSE(conn->Publish("relayed", View("late")));
  EXPECT_EQ(conn->Flush(300ms), ErrTimeout);
  EXPECT_FALSE(conn->IsClosed());
  (*relay)->Thaw();

  auto m = (*sub)->NextMsg(5s);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->data.view().size(), 4u);
  ASSERT_FALSE(conn->Flush(5s));
  EXPECT_EQ((*relay)->Accepted(), 1);
  auto bytes = (*relay)->ClientBytes();
  ASSERT_EQ(bytes.size(), 1u);
  EXPECT_FALSE(bytes[0].empty());
}

TEST_F(NatsConnTest, BlockedReportHandlerDelaysNoOtherConnection) {
  base::Signal release;
  auto a_entered = std::make_shared<std::atomic<bool>>(false);
  auto b_reported = std::make_shared<std::atomic<bool>>(false);
  ConnectOptions oa = Options();
  oa.on_disconnected = [release, a_entered](uint64_t) {
    *a_entered = true;
    release.WaitFor(10s);  // bounded, released by the test
  };
  ConnectOptions ob = Options();
  ob.on_disconnected = [b_reported](uint64_t) { *b_reported = true; };
  auto a = MustConnect(oa);
  ASSERT_TRUE(a);
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return a_entered->load(); }));

  // A's handler is blocked; B's report still comes.
  auto b = MustConnect(ob);
  ASSERT_TRUE(b);
  b->Close();
  EXPECT_TRUE(WaitFor([&] { return b_reported->load(); }));

  // Destroying A while its handler is blocked does not wait for the handler
  // (which, in a client, may be waiting for the very thread destroying A).
  auto destroyed = std::async(std::launch::async, [&] { a.reset(); });
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
  release.Close();
  destroyed.wait();
}

TEST_F(NatsConnTest, SlowConsumerIsReportedAsAnAsyncError) {
  auto reports = std::make_shared<Reports>();
  ConnectOptions o = Options();
  Watch(o, reports);
  auto conn = MustConnect(o);
  ASSERT_TRUE(conn);
  base::Signal release;
  auto sub = conn->Subscribe("slow.consumer", [release](Msg) { release.WaitFor(10s); });
  ASSERT_TRUE(sub);
  ASSERT_FALSE((*sub)->SetPendingLimits(1, -1));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(conn->Publish("slow.consumer", View("x")));
  ASSERT_FALSE(conn->Flush(5s));
  bool reported = WaitFor([&] { return reports->Errors() > 0; });
  release.Close();
  ASSERT_TRUE(reported);
  std::lock_guard<std::mutex> lock(reports->mu);
  EXPECT_EQ(reports->errors[0].first, conn->Generation());
  EXPECT_EQ(reports->errors[0].second, "slow.consumer");
  std::string text = reports->error_values[0].Message();
  EXPECT_EQ(text.rfind("nats: ", 0), 0u) << text;
  EXPECT_NE(text.find("Slow Consumer"), std::string::npos) << text;
}

// ---- Names ------------------------------------------------------------------

TEST(NatsNames, InboxesAndUniqueIdentifiers) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string inbox = NewInbox();
    ASSERT_EQ(inbox.rfind("_INBOX.", 0), 0u);
    EXPECT_TRUE(IsToken22(inbox.substr(7))) << inbox;
    std::string id = NewUniqueID();
    EXPECT_TRUE(IsToken22(id)) << id;
    EXPECT_FALSE(CheckSubjectToken(id));
    seen.insert(inbox.substr(7));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(NatsNames, SubjectTokens) {
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {"0b7e1c2a-3f4d-4e5f-8a9b-0c1d2e3f4a5b", true},
      {"json", true},
      {"anon-Ab12", true},
      {"", false},
      {"a.b", false},
      {"*", false},
      {">", false},
      {"a b", false},
      {"a\tb", false},
      {"a\r\n", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    base::Error err = CheckSubjectToken(c.token);
    EXPECT_EQ(!err, c.ok);
    if (err) {
      EXPECT_EQ(err.Message().rfind("Invalid subject parameter \"", 0), 0u) << err.Message();
    }
  }
  EXPECT_EQ(CheckSubjectToken("x.y").Message(), "Invalid subject parameter \"x.y\"");
}

}  // namespace
}  // namespace tovu::nrpc
