// The client against a real TLS nats-server on 127.0.0.1 and the bus test
// peer: start-up in both connection modes, supervision (forced start,
// no-reconnect, a server restarted under a waiting result), processing
// requests end to end, detached processing, emissions.
#include "client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record/checksum.h"
#include "base/format.h"
#include "base/select.h"
#include "client/actor.h"
#include "client/emission.h"
#include "client/errors.h"
#include "client/processing_context.h"
#include "client_test_util.h"
#include "envelope/builder.h"
#include "envelope/complete.h"
#include "envelope/limits.h"
#include "envelope/simple_message.h"
#include "nrpc/nrpc.rec.h"
#include "nrpc/worker_pool.h"
#include "support/bus_peer.h"
#include "support/patience.h"
#include "support/sanitized.h"
#include "support/fragment_rules.h"
#include "support/nats_server.h"
#include "support/tcp_relay.h"
#include "support/test_certs.h"
#include "support/thread_states.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::ClientOptionsFor;
using testing::Eventually;
using testing::MemoryStore;
using testing::RecordingLogger;
using testsupport::Answer;
using testsupport::BusPeer;
using testsupport::NatsServer;
using testsupport::TestCerts;

// ---- A service whose behaviour each test sets ----

struct Hooks {
  std::mutex mu;
  std::function<base::Error(const ActorProcessingContextPtr&)> process;
  base::Error startup_error;
  std::atomic<int> startups{0};
  std::atomic<int> shutdowns{0};
  nrpc::NatsConnPtr conn_at_startup;
};

Hooks& TheHooks() {
  static Hooks h;
  return h;
}

class TestService final : public ActorProcessService, public StartupShutdown {
 public:
  explicit TestService(ActorPtr actor) : actor_(std::move(actor)) {}
  base::Error Startup() override {
    Hooks& h = TheHooks();
    h.startups++;
    std::lock_guard<std::mutex> lock(h.mu);
    h.conn_at_startup = actor_->GetClient()->GetConn();
    return h.startup_error;
  }
  base::Error Shutdown() override {
    TheHooks().shutdowns++;
    return nullptr;
  }
  base::Error Process(const ActorProcessingContextPtr& ctx) override {
    std::function<base::Error(const ActorProcessingContextPtr&)> fn;
    {
      std::lock_guard<std::mutex> lock(TheHooks().mu);
      fn = TheHooks().process;
    }
    return fn ? fn(ctx) : nullptr;
  }

 private:
  ActorPtr actor_;
};

const bool kRegistered = [] {
  RegisterActorService("test.worker", [](const ActorPtr& a) { return std::make_shared<TestService>(a); });
  return true;
}();

void ResetHooks() {
  Hooks& h = TheHooks();
  std::lock_guard<std::mutex> lock(h.mu);
  h.process = nullptr;
  h.startup_error = nullptr;
  h.startups = 0;
  h.shutdowns = 0;
  h.conn_at_startup = nullptr;
}

ActorOptions WorkerActor(const record::UUID& id, std::string name) {
  ActorOptions a;
  a.Actor.ID = id;
  a.Actor.Name = std::move(name);
  a.Actor.Kind = api::Actor_Kind::WORKER;
  a.Service.Type = "test.worker";
  return a;
}

record::Checksum EventChecksum(const record::UUID& id, const std::string& type, const std::vector<std::string>& items) {
  record::Checksum c = record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(type);
  for (const auto& i : items) c = c.Update(i);
  return c;
}

std::vector<record::Item> Items(const std::vector<std::string>& texts) {
  std::vector<record::Item> out;
  for (const auto& t : texts) out.push_back(base::Bytes::FromString(t));
  return out;
}

// An envelope of one event "t" in two fragments: items a, b in the first,
// c in the second, which ends the event and the envelope.
struct TwoFragments {
  api::Envelope first;
  api::Envelope second;
  record::UUID event;
};

TwoFragments MakeTwoFragments(const std::vector<std::string>& first_items = {"a", "b"},
                              const std::vector<std::string>& second_items = {"c"}) {
  TwoFragments f;
  f.event = *record::UUIDV4();
  record::UUID id = *record::UUIDV4();
  f.first.ID = id;
  f.first.EventIDs = {f.event};
  api::Event e1;
  e1.ID = f.event;
  e1.Type = "t";
  e1.Index = 1;
  e1.Items = Items(first_items);
  f.first.Events = {e1};
  f.second.ID = id;
  api::Event e2;
  e2.ID = f.event;
  e2.Type = "t";
  e2.Index = 2;
  e2.Items = Items(second_items);
  std::vector<std::string> all = first_items;
  all.insert(all.end(), second_items.begin(), second_items.end());
  e2.ItemCount = all.size();
  e2.Checksum = EventChecksum(f.event, "t", all);
  f.second.Events = {e2};
  f.second.Last = true;
  return f;
}

std::vector<std::string> ItemTexts(const std::vector<api::OutputRequest>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    if (!r.Envelope) continue;
    for (const auto& e : r.Envelope->Events) {
      for (const auto& i : e.Items) out.push_back(std::string(i.view().begin(), i.view().end()));
    }
  }
  return out;
}

// ---- Fixture: one server per test ----

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetHooks();
    auto certs = TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs);
  }
  void TearDown() override {
    client_.reset();  // joins every task before the peer and server go
    ResetHooks();
    broker_.reset();  // serves through the peer
    peer_.reset();
    server_.reset();
  }

  void StartServer(bool verify = false) {
    testsupport::NatsServerOptions o = server_options_;
    o.verify = verify;
    auto server = NatsServer::Start(*certs_, o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    server_verify_ = verify;
    ConnectPeer();  // the bus is always there, as it would be

  }

  void ConnectPeer() {
    broker_.reset();
    peer_.reset();
    if (!peer_cert_ && server_verify_) {
      auto c = certs_->MakeClient("bus-peer");
      ASSERT_TRUE(c);
      peer_cert_ = std::make_unique<testsupport::CertKey>(*c);
    }
    auto peer = BusPeer::Connect(testsupport::PeerOptions(*server_, *certs_, peer_cert_.get()));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }

  // Serves the director, the sentinel and the broker of every actor.
  void ServeBus() {
    ASSERT_FALSE(peer_->Serve("tovu.default.director.processingend.*", {Answer::Record(nrpc::Void())}));
    ASSERT_FALSE(peer_->Serve("tovu.default.director.log.*", {Answer::Record(nrpc::Void())}));
    ASSERT_FALSE(peer_->Watch("tovu.default.sentinel.>"));
    auto broker = testsupport::BrokerOutput::Start(*peer_);
    ASSERT_TRUE(broker);
    broker_ = std::move(*broker);
  }

  void MakeClient(COptions opts) {
    store_ = std::static_pointer_cast<MemoryStore>(opts.PersistentStore);
    auto client = NewClient(std::move(opts), log_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  // True when the sentinel got a message on `subject`.
  bool SentinelSaw(const std::string& subject) const {
    for (const auto& m : peer_->Messages("tovu.default.sentinel.>")) {
      if (m.subject == subject) return true;
    }
    return false;
  }

  COptions Options(std::string name = "acct") { return ClientOptionsFor(*server_, *certs_, std::move(name)); }

  std::unique_ptr<TestCerts> certs_;
  testsupport::NatsServerOptions server_options_;  // of the next StartServer
  std::unique_ptr<NatsServer> server_;
  bool server_verify_ = false;
  std::unique_ptr<testsupport::CertKey> peer_cert_;
  std::unique_ptr<BusPeer> peer_;
  std::unique_ptr<testsupport::BrokerOutput> broker_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<Client> client_;
};

TEST(NewClientTest, RefusesMissingIdentityAndUnusableNames) {
  struct Case {
    record::UUID id;
    std::string name;
    std::string error;  // empty: accepted
  };
  record::UUID some = *record::UUIDV4();
  const Case cases[] = {
      {record::UUID(), "", "Account ID and name both missing"},
      {some, "", ""},
      {record::UUID(), "acct-1", ""},
      {record::UUID(), "a.b", "Invalid account name \"a.b\": it must be one subject token and one file name"},
      {record::UUID(), "a b", "Invalid account name \"a b\": it must be one subject token and one file name"},
      {record::UUID(), "a/b", "Invalid account name \"a/b\": it must be one subject token and one file name"},
      {record::UUID(), "..", "Invalid account name \"..\": it must be one subject token and one file name"},
      {record::UUID(), "a*", "Invalid account name \"a*\": it must be one subject token and one file name"},
      {record::UUID(), "a>", "Invalid account name \"a>\": it must be one subject token and one file name"},
      // The connection name starts with the account name and goes into the
      // handshake's JSON unescaped.
      {record::UUID(), "a\"b", "Invalid account name \"a\\\"b\": it must be one subject token and one file name"},
      {record::UUID(), "x\",\"lang\":\"injected",
       "Invalid account name \"x\\\",\\\"lang\\\":\\\"injected\": it must be one subject token and one file name"},
      {record::UUID(), "a\\b", "Invalid account name \"a\\\\b\": it must be one subject token and one file name"},
      {record::UUID(), "a\bb", "Invalid account name \"a\\bb\": it must be one subject token and one file name"},
  };
  for (const Case& c : cases) {
    COptions opts;
    opts.ID = c.id;
    opts.Name = c.name;
    opts.PersistentStore = std::make_shared<MemoryStore>();
    auto client = NewClient(opts, std::make_shared<RecordingLogger>());
    if (c.error.empty()) {
      EXPECT_TRUE(client) << c.name;
    } else {
      ASSERT_FALSE(client) << c.name;
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

TEST(ConnectionNameTest, CarriesClientNameAndVersionWhenSet) {
  EXPECT_EQ(ConnectionName("acct"), "acct@3.0");
  ClientName = "tovu-client";
  ClientVersion = "3.1.0-beta.2";
  EXPECT_EQ(ConnectionName("acct"), "acct@3.0(tovu-client@3.1.0-beta.2)");
  ClientName.clear();
  ClientVersion.clear();
}

TEST_F(ClientTest, AnonymousStartupMergesBusActorsAndRunsServices) {
  StartServer();
  ServeBus();
  record::UUID account = *record::UUIDV4();
  record::UUID bus_id = *record::UUIDV4();
  api::ClientGetActorsReply actors;
  api::Actor known;
  known.ID = bus_id;
  known.Name = "worker";
  known.Kind = api::Actor_Kind::WORKER;
  known.Status = api::Actor_Status::ENABLED;
  api::Actor other;
  other.ID = *record::UUIDV4();
  other.Name = "bus-only";
  actors.Actors = {known, other};
  const std::string getactors = "tovu.default.client." + account.String() + ".getactors";
  ASSERT_FALSE(peer_->Serve(getactors, {Answer::Record(actors)}));

  COptions opts = Options();
  opts.ID = account;
  opts.ActorList = {WorkerActor(record::UUID(), "worker")};
  MakeClient(std::move(opts));
  ASSERT_FALSE(client_->Startup(true));

  EXPECT_TRUE(log_->Has("INF", "Anonymous connection"));
  // The reply subject names the anonymous identity.
  auto reqs = peer_->Messages(getactors);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string prefix = "_INBOX.anon-";
  ASSERT_TRUE(reqs[0].reply.starts_with(prefix)) << reqs[0].reply;
  std::string rest = reqs[0].reply.substr(prefix.size());
  size_t dot = rest.find('.');
  EXPECT_EQ(dot, 22u) << rest;
  EXPECT_EQ(rest.substr(dot, 4), ".in.");

  // The configured actor took the bus's record and kept its service.
  auto merged = client_->GetActorOptionsByName("worker");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->Actor.ID, bus_id);
  EXPECT_EQ(merged->Actor.Status, api::Actor_Status::ENABLED);
  EXPECT_EQ(merged->Service.Type, "test.worker");
  auto appended = client_->GetActorOptionsByName("bus-only");
  ASSERT_TRUE(appended);
  EXPECT_TRUE(appended->Service.Type.empty());
  ActorPtr actor = client_->GetActor(bus_id);
  ASSERT_NE(actor, nullptr);
  EXPECT_EQ(actor, client_->GetActorByName("worker"));
  EXPECT_EQ(client_->GetActorByName("nobody"), nullptr);

  EXPECT_TRUE(Eventually([&] { return SentinelSaw("tovu.default.sentinel.actorready." + bus_id.String()); }));
  EXPECT_EQ(TheHooks().startups.load(), 1);

  client_->Shutdown();
  EXPECT_TRUE(client_->Done().IsClosed());
  EXPECT_EQ(TheHooks().shutdowns.load(), 1);
  EXPECT_TRUE(Eventually([&] { return SentinelSaw("tovu.default.sentinel.actorleaving." + bus_id.String()); }, 5s));
  EXPECT_EQ(client_->GetConn(), nullptr);
  client_->Shutdown();  // a second call returns at once
}

TEST_F(ClientTest, CertificateModeIdentifiesTheAccount) {
  StartServer(true);
  ServeBus();
  auto cert = certs_->MakeClient("acct");
  ASSERT_TRUE(cert);
  api::Account account;
  account.ID = *record::UUIDV4();
  account.Name = "acct";
  account.Type = api::Account_Type::ACTOR;
  ASSERT_FALSE(peer_->Serve("tovu.default.client.whoami.*", {Answer::Record(account)}));
  api::ClientGetActorsReply none;
  ASSERT_FALSE(peer_->Serve("tovu.default.client.*.getactors", {Answer::Record(none)}));

  COptions opts = Options();
  opts.Type = api::Account_Type::NOTYPE;
  opts.TLS.Certificate = tools::DecodePEM(cert->cert_pem)->der;
  opts.ConnOptions.cert_pem = cert->cert_pem;
  opts.ConnOptions.key_pem = cert->key_pem;
  MakeClient(std::move(opts));
  ASSERT_FALSE(client_->Startup(true));
  EXPECT_TRUE(client_->Authenticated());
  EXPECT_EQ(client_->ID(), account.ID);
  EXPECT_EQ(client_->GetOptions().Type, api::Account_Type::ACTOR);

  auto who = peer_->Messages("tovu.default.client.whoami.*");
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].subject, "tovu.default.client.whoami.acct");
  EXPECT_EQ(who[0].reply, "tovu.default.client.whoami.acct.reply");
  // Calls after identification reply under the account's inbox prefix.
  auto ga = peer_->Messages("tovu.default.client.*.getactors");
  ASSERT_EQ(ga.size(), 1u);
  EXPECT_TRUE(ga[0].reply.starts_with("_INBOX." + account.ID.String() + ".in.")) << ga[0].reply;
}

TEST_F(ClientTest, ForcedStartConnectsOnceTheServerIsUp) {
  StartServer();
  server_->Stop();
  COptions opts = Options();
  opts.ForceStart = true;
  opts.ActorList = {WorkerActor(*record::UUIDV4(), "worker")};
  MakeClient(std::move(opts));
  ASSERT_FALSE(client_->Startup(true));
  EXPECT_EQ(TheHooks().startups.load(), 0);
  EXPECT_TRUE(log_->WaitFor("ERR", "Error reconnecting: ", 10s));
  ASSERT_FALSE(server_->Restart());
  EXPECT_TRUE(Eventually([] { return TheHooks().startups.load() == 1; }));
  EXPECT_NE(client_->GetConn(), nullptr);
  client_->Shutdown();
  EXPECT_EQ(TheHooks().shutdowns.load(), 1);
}

TEST_F(ClientTest, NoReconnectEndsTheClientAtTheFirstLoss) {
  StartServer();
  COptions opts = Options();
  opts.NoReconnect = true;
  opts.ActorList = {WorkerActor(*record::UUIDV4(), "worker")};
  MakeClient(std::move(opts));
  ASSERT_FALSE(client_->Startup(true));
  server_->Stop();
  ASSERT_TRUE(client_->Done().WaitFor(20s));
  EXPECT_TRUE(log_->Has("ERR", "Got disconnected. Stopping services."));
  EXPECT_TRUE(log_->Has("ERR", "NoReconnect is set, shutting down"));
  EXPECT_EQ(TheHooks().shutdowns.load(), 1);
  EXPECT_EQ(client_->GetConn(), nullptr);
  client_->Shutdown();
}

TEST_F(ClientTest, FailingStartLeavesNoConnectionOpen) {
  StartServer();
  TheHooks().startup_error = base::Error::New("no disk");
  COptions opts = Options();
  opts.ActorList = {WorkerActor(*record::UUIDV4(), "worker")};
  MakeClient(std::move(opts));
  base::Error err = client_->Startup(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no disk");
  EXPECT_TRUE(log_->Has("ERR", "Error starting actor worker: no disk"));
  EXPECT_EQ(client_->GetConn(), nullptr);
  nrpc::NatsConnPtr used;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    used = TheHooks().conn_at_startup;
  }
  ASSERT_NE(used, nullptr);
  EXPECT_TRUE(used->IsClosed());
}

TEST_F(ClientTest, UnknownServiceTypeStartsNothing) {
  StartServer();
  COptions opts = Options();
  ActorOptions a = WorkerActor(*record::UUIDV4(), "w");
  a.Service.Type = "no.such";
  opts.ActorList = {WorkerActor(*record::UUIDV4(), "worker"), a};
  MakeClient(std::move(opts));
  base::Error err = client_->Startup(true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "No such actor service: no.such");
  EXPECT_EQ(TheHooks().startups.load(), 0);
}

class ProcessingTest : public ClientTest {
 protected:
  // `call_timeout`: the client's time-out of a request to the bus; short,
  // so that a test whose peer stays silent ends soon.
  void Start(std::chrono::nanoseconds call_timeout = 2s) {
    StartServer();
    ServeBus();
    actor_ = *record::UUIDV4();
    COptions opts = Options();
    opts.NatsTimeout = call_timeout;
    opts.ActorList = {WorkerActor(actor_, "worker")};
    MakeClient(std::move(opts));
    ASSERT_FALSE(client_->Startup(true));
    ASSERT_TRUE(peer_->WaitForMessages("tovu.default.sentinel.>", 1, 10s));
  }

  // Starts the client through a relay of the test's own (relay_), its path
  // watched every `ping_interval` and found lost after three looks without
  // progress.
  void StartThroughRelay(std::chrono::nanoseconds ping_interval) {
    StartServer();
    ServeBus();
    auto relay = testsupport::TcpRelay::Start(server_->Port());
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
    actor_ = *record::UUIDV4();
    COptions opts = Options();
    opts.NatsTimeout = 2s;
    opts.ConnOptions.url = relay_->Url();
    opts.ConnOptions.ping_interval = ping_interval;
    opts.ConnOptions.max_pings_out = 2;
    opts.ConnOptions.connect_timeout = 1s;
    opts.ActorList = {WorkerActor(actor_, "worker")};
    MakeClient(std::move(opts));
    ASSERT_FALSE(client_->Startup(true));
    ASSERT_TRUE(peer_->WaitForMessages("tovu.default.sentinel.>", 1, 10s));
  }

  // What a test of a large write needs: the started client's actor, a
  // processing context, and 16 MiB of log lines, more than the socket
  // buffers take, so that their write is the one that blocks on a path that
  // stops carrying.
  struct LargeWrite {
    ActorPtr actor;
    api::ProcessingContext pc;
    std::vector<api::LogMessage> messages;
  };
  // Starts the client through a relay, its path found lost after 1 s x 3
  // without progress (a write that moves nothing fails then), with a server
  // that takes messages that large.
  void StartForALargeWrite(LargeWrite* w) {
    server_options_.max_payload = 32 << 20;
    ASSERT_NO_FATAL_FAILURE(StartThroughRelay(1s));
    w->actor = client_->GetActor(actor_);
    ASSERT_NE(w->actor, nullptr);
    w->pc.ProcessID = *record::UUIDV4();
    w->pc.NodeID = "node-1";
    api::LogMessage line;
    line.Text = std::string(1 << 20, 'x');
    w->messages.assign(16, line);
  }
  // The journal key of the result of `pc` for the test's actor.
  std::string ResultKey(const api::ProcessingContext& pc) const {
    return actor_.String() + "/" + pc.ProcessID.String() + "/" + pc.NodeID + "/processingend";
  }

  api::ActorProcessRequest Request(const TwoFragments& f) {
    api::ActorProcessRequest req;
    api::ProcessingContext pc;
    pc.ProcessID = *record::UUIDV4();
    pc.NodeID = "node-1";
    req.Context = pc;
    api::ActorProcessRequest_Input in;
    in.Name = "in";
    in.Envelope = f.first;
    api::EnvelopePosition pos;
    pos.EnvelopeID = f.first.ID;
    in.Position = pos;
    req.Inputs = {in};
    return req;
  }

  void ServeStorage(const TwoFragments& f) {
    api::EnvelopeFragmentAndPosition rest;
    rest.Fragment = f.second;
    ASSERT_FALSE(peer_->Serve("tovu.default.envelopestorage.retrieve.actor." + actor_.String(),
                              {Answer::Stream(std::vector<api::EnvelopeFragmentAndPosition>{rest})}));
  }

  // The broker got the output "out" holding `items`, every fragment under
  // the processing context of `req`, the last one marked last.
  void ExpectOutput(const api::ActorProcessRequest& req, const std::vector<std::string>& items) {
    auto out = broker_->Requests();
    ASSERT_FALSE(out.empty());
    for (const auto& r : out) {
      EXPECT_EQ(r.Output, "out");
      ASSERT_TRUE(r.Context);
      EXPECT_EQ(r.Context->ProcessID, req.Context->ProcessID);
    }
    EXPECT_EQ(ItemTexts(out), items);
    EXPECT_TRUE(out.back().Envelope && out.back().Envelope->Last);
  }

  // The text of the first log line the director got, which must hold one.
  std::string FirstDirectorLog() {
    if (!peer_->WaitForMessages("tovu.default.director.log.*", 1, 10s)) return "<no log line>";
    api::ActorLogRequest logged;
    if (logged.Unmarshal(peer_->Messages("tovu.default.director.log.*")[0].data.view())) return "<undecodable>";
    if (logged.Messages.size() != 1) return base::Sprintf("<%d messages>", logged.Messages.size());
    return logged.Messages[0].Text;
  }

  record::UUID actor_;
  std::unique_ptr<testsupport::TcpRelay> relay_;  // of StartThroughRelay
};

TEST_F(ProcessingTest, RequestEndToEnd) {
  Start();
  TwoFragments f = MakeTwoFragments();
  ServeStorage(f);
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [](const ActorProcessingContextPtr& apc) -> base::Error {
      if (apc->GetEnvelope("missing").error() != ErrNoSuchInput) return base::Error::New("missing input found");
      auto env = apc->GetEnvelope("in");
      if (!env) return env.error();
      apc->Noticef("100%% read");
      return apc->Send("out", **env);
    };
  }
  api::ActorProcessRequest req = Request(f);
  auto call = peer_->CallProcess(actor_.String(), req);
  ASSERT_TRUE(call) << call.error().Message();
  ASSERT_TRUE((*call)->Wait(20s));
  auto states = (*call)->Decoded<api::ActorProcessingState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
  EXPECT_EQ(states[0].Context.ProcessID, req.Context->ProcessID);

  // The storage was asked from the position given with the first fragment.
  auto asked = peer_->Messages("tovu.default.envelopestorage.retrieve.actor." + actor_.String());
  ASSERT_EQ(asked.size(), 1u);
  // The output reached the broker with the request's processing context.
  ExpectOutput(req, {"a", "b", "c"});
  // The log line went to the director unchanged, with the context.
  EXPECT_EQ(FirstDirectorLog(), "100% read");
  EXPECT_TRUE(log_->Has("INF", "[actor/worker] 100% read"));
}

TEST_F(ProcessingTest, ErrorsAndMissingInputs) {
  Start();
  TwoFragments f = MakeTwoFragments();
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [](const ActorProcessingContextPtr& apc) -> base::Error {
      EXPECT_EQ(apc->ForwardInput("nope", "out"), ErrNoSuchInput);
      return base::Error::New("broken");
    };
  }
  auto call = peer_->CallProcess(actor_.String(), Request(f));
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Wait(20s));
  auto states = (*call)->Decoded<api::ActorProcessingState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::ERROR);
  ASSERT_EQ(states[0].Messages.size(), 1u);
  EXPECT_EQ(states[0].Messages[0].Text, "broken");
  EXPECT_TRUE(broker_->Requests().empty());
}

TEST_F(ProcessingTest, AnErrorAfterDoneIsLoggedWithTheStateSent) {
  Start();
  TwoFragments f = MakeTwoFragments();
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [](const ActorProcessingContextPtr& apc) -> base::Error {
      apc->Done();
      return base::Error::New("too late");
    };
  }
  auto call = peer_->CallProcess(actor_.String(), Request(f));
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Wait(20s));
  auto states = (*call)->Decoded<api::ActorProcessingState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
  // The state in its one-line form, then the error.
  EXPECT_TRUE(log_->WaitFor("ERR",
                            "which is a forbidden behavior. Please check the handler implementation. The state that "
                            "was sent is: &ActorProcessingState{Context:ProcessingContext{",
                            10s));
  EXPECT_TRUE(log_->Has("ERR", ",Status:SUCCESS,Messages:[],ActorLeaving:false,}, and the returned error is 'too late'"));
}

TEST_F(ProcessingTest, DetachedProcessingEndsThroughTheDirector) {
  Start();
  TwoFragments f = MakeTwoFragments();
  base::Signal release;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [release](const ActorProcessingContextPtr& apc) -> base::Error {
      apc->Detach();
      apc->actor->GetClient()->Go([apc, release](const base::ContextPtr&) {
        release.Wait();
        apc->Error(base::Error::New("late failure"));
      });
      return nullptr;
    };
  }
  api::ActorProcessRequest req = Request(f);
  auto call = peer_->CallProcess(actor_.String(), req);
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Wait(20s));
  EXPECT_TRUE((*call)->Decoded<api::ActorProcessingState>().empty());
  release.Close();
  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.director.processingend.*", 1, 10s));
  auto got = peer_->Messages("tovu.default.director.processingend.*");
  EXPECT_EQ(got[0].subject, "tovu.default.director.processingend." + actor_.String());
  api::ActorProcessingState state;
  ASSERT_FALSE(state.Unmarshal(got[0].data.view()));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::ERROR);
  ASSERT_EQ(state.Messages.size(), 1u);
  EXPECT_EQ(state.Messages[0].Text, "Error processing: late failure");
  const std::string key = ResultKey(*req.Context);
  EXPECT_TRUE(Eventually([&] { return store_->Journal().size() == 2; }, 5s));
  EXPECT_EQ(store_->Journal(), (std::vector<std::string>{"put:" + key + ":ERROR", "del:" + key}));
}

// A detached processing goes on in the service's own task after Process
// returned and the worker has served another request since: it reads its
// input (the rest streamed from the storage), logs, sends the input on as
// an output of several fragments and ends with Done. The broker gets the
// whole output, the director the log line and SUCCESS.
TEST_F(ProcessingTest, DetachedProcessingReadsAndWritesAfterProcessReturned) {
  Start();
  // Three items of 150000 bytes: a fragment of the context's send holds at
  // most 256000 bytes of items, so the output takes three fragments.
  const std::vector<std::string> items = {std::string(150000, 'a'), std::string(150000, 'b'),
                                          std::string(150000, 'c')};
  TwoFragments f = MakeTwoFragments({items[0], items[1]}, {items[2]});
  ServeStorage(f);
  base::Signal go;        // the request ended and another one ran since
  base::Signal finished;  // the detached task ended the processing
  auto outcome = std::make_shared<base::Error>();
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [go, finished, outcome](const ActorProcessingContextPtr& apc) -> base::Error {
      if (apc->ProcessingCtx().NodeID != "detached") return nullptr;
      apc->Detach();
      apc->actor->GetClient()->Go([apc, go, finished, outcome](const base::ContextPtr&) {
        if (!go.WaitFor(20s)) return;
        base::Error err;
        auto env = apc->GetEnvelope("in");
        if (!env) {
          err = env.error();
        } else {
          apc->Noticef("sending %d items", 3);
          err = apc->Send("out", **env);
        }
        *outcome = err;
        if (err) {
          apc->Error(err);
        } else {
          apc->Done();
        }
        finished.Close();
      });
      return nullptr;
    };
  }
  api::ActorProcessRequest req = Request(f);
  req.Context->NodeID = "detached";
  auto call = peer_->CallProcess(actor_.String(), req);
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Wait(20s));
  ASSERT_TRUE((*call)->End().has_value());
  EXPECT_EQ((*call)->End()->Type, nrpc::Error_Type::EOS);
  EXPECT_TRUE((*call)->Decoded<api::ActorProcessingState>().empty());
  // Once the worker has run a second request, the first one's served
  // request is gone.
  auto next = peer_->CallProcess(actor_.String(), Request(MakeTwoFragments()));
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Wait(20s));
  go.Close();
  ASSERT_TRUE(finished.WaitFor(30s));
  EXPECT_FALSE(*outcome) << outcome->Message();

  // The whole input went out, in several fragments, under the request's
  // processing context.
  EXPECT_GE(broker_->Requests().size(), 3u);
  ExpectOutput(req, items);
  // The log line and the final state reached the director.
  EXPECT_EQ(FirstDirectorLog(), "sending 3 items");
  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.director.processingend.*", 1, 10s));
  api::ActorProcessingState state;
  ASSERT_FALSE(state.Unmarshal(peer_->Messages("tovu.default.director.processingend.*")[0].data.view()));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::SUCCESS);
  EXPECT_TRUE(state.Messages.empty());
  EXPECT_EQ(state.Context.ProcessID, req.Context->ProcessID);
}

// Shutdown while the worker is inside an ordinary request, one that
// watches its Context and takes 3 s: the close of the actor's pool lets it
// finish. It is not cut, reports SUCCESS, its stream ends with EOS, and
// Shutdown returns after it.
TEST_F(ProcessingTest, ShutdownLetsAnOrdinaryRequestInProgressFinish) {
  Start();
  base::Signal started;
  auto seen = std::make_shared<base::Error>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [started, seen, finished](const ActorProcessingContextPtr& apc) -> base::Error {
      started.Close();
      base::Select().Closed(apc->Context->Done()).Timeout(3s).Wait();
      *seen = apc->Context->Err();
      finished->store(true);
      return nullptr;
    };
  }
  auto call = peer_->CallProcess(actor_.String(), Request(MakeTwoFragments()));
  ASSERT_TRUE(call);
  ASSERT_TRUE(started.WaitFor(20s));
  client_->Shutdown();
  EXPECT_TRUE(finished->load());  // Shutdown returned after the request
  EXPECT_FALSE(*seen) << seen->Message();  // not cut
  ASSERT_TRUE((*call)->Wait(20s));
  ASSERT_TRUE((*call)->End().has_value());
  EXPECT_EQ((*call)->End()->Type, nrpc::Error_Type::EOS);
  auto states = (*call)->Decoded<api::ActorProcessingState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
}

// Shutdown while the worker is inside a request that waits on its Context
// for ever: the close of the actor's pool lets it run for the pool's grace,
// then cuts it; the request sees its Context end, returns and still
// answers, and Shutdown ends soon after. Without the cut, the request would
// hold it for 60 s.
TEST_F(ProcessingTest, ShutdownCutsARequestThatWaitsOnItsContext) {
  Start();
  base::Signal started;
  auto seen = std::make_shared<base::Error>();
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [started, seen](const ActorProcessingContextPtr& apc) -> base::Error {
      started.Close();
      base::Select().Closed(apc->Context->Done()).Timeout(60s).Wait();
      *seen = apc->Context->Err();
      return nullptr;
    };
  }
  auto call = peer_->CallProcess(actor_.String(), Request(MakeTwoFragments()));
  ASSERT_TRUE(call);
  ASSERT_TRUE(started.WaitFor(20s));
  const base::TimePoint begun = base::Clock::now();
  client_->Shutdown();
  const base::Duration took = base::Clock::now() - begun;
  // Not cut before the grace; after the cut, the rest of the shutdown is a
  // few round trips, slowed many times over by a sanitizer on a loaded
  // machine.
  EXPECT_GE(took, nrpc::WorkerPool::kCloseGrace);
  EXPECT_LT(took, nrpc::WorkerPool::kCloseGrace + std::chrono::seconds(testsupport::kSanitized ? 20 : 2));
  EXPECT_EQ(*seen, base::ErrCanceled);
  // The request still got its answer before the connection closed.
  ASSERT_TRUE((*call)->Wait(20s));
  ASSERT_TRUE((*call)->End().has_value());
  EXPECT_EQ((*call)->End()->Type, nrpc::Error_Type::EOS);
}

// Two requests sent to an idle actor one right after the other, as the bus
// does when two envelopes reach the same worker: the second is held while
// the first runs (or while the worker is just taking it) and then runs; the
// pool never refuses it.
TEST_F(ProcessingTest, BackToBackRequestsToAnIdleActorAreNeverRefused) {
  Start();
  TwoFragments f = MakeTwoFragments();
  constexpr int kRounds = 100;
  int refused = 0;
  std::string first_refusal;
  for (int round = 0; round < kRounds; ++round) {
    auto first = peer_->CallProcess(actor_.String(), Request(f));
    auto second = peer_->CallProcess(actor_.String(), Request(f));
    ASSERT_TRUE(first && second);
    bool ok = true;
    for (auto* call : {&*first, &*second}) {
      ASSERT_TRUE((*call)->Wait(20s)) << "round " << round;
      auto end = (*call)->End();
      ASSERT_TRUE(end.has_value()) << "round " << round;
      if (end->Type != nrpc::Error_Type::EOS) {
        ok = false;
        if (first_refusal.empty()) first_refusal = base::Sprintf("round %d: %s", round, end->Message);
        continue;
      }
      auto states = (*call)->Decoded<api::ActorProcessingState>();
      ASSERT_EQ(states.size(), 1u) << "round " << round;
      EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
    }
    if (!ok) ++refused;
  }
  EXPECT_EQ(refused, 0) << "of " << kRounds << " rounds; first " << first_refusal;
}

TEST_F(ProcessingTest, StatusOutsideTheEnumerationIsRefused) {
  Start();
  ActorPtr actor = client_->GetActor(actor_);
  ASSERT_NE(actor, nullptr);
  api::ProcessingContext pc;
  pc.ProcessID = *record::UUIDV4();
  base::Error err = actor->ProcessingEnd(pc, static_cast<api::ActorProcessingState_Status>(42), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(store_->Journal().empty());
  EXPECT_TRUE(peer_->Messages("tovu.default.director.processingend.*").empty());
}

TEST_F(ProcessingTest, ServerRestartedUnderAWaitingResultLosesNothing) {
  Start();
  TwoFragments f = MakeTwoFragments();
  base::Signal release;
  base::Signal ended;
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [release, ended](const ActorProcessingContextPtr& apc) -> base::Error {
      apc->Detach();
      apc->actor->GetClient()->Go([apc, release, ended](const base::ContextPtr&) {
        release.Wait();
        apc->Done();
        ended.Close();
      });
      return nullptr;
    };
  }
  api::ActorProcessRequest req = Request(f);
  auto call = peer_->CallProcess(actor_.String(), req);
  ASSERT_TRUE(call);
  ASSERT_TRUE((*call)->Wait(20s));
  call->reset();
  const std::shared_ptr<api::control::Client> control_before = client_->Control();
  ASSERT_NE(control_before, nullptr);

  broker_.reset();
  peer_.reset();
  server_->Stop();
  release.Close();  // the result is due while the server is down
  ASSERT_TRUE(ended.WaitFor(20s));
  const std::string key = ResultKey(*req.Context);
  EXPECT_EQ(store_->Journal(), std::vector<std::string>{"put:" + key + ":SUCCESS"});

  // The bus is served again before the client can reconnect: the server
  // comes back taking only certificate holders (the peer, not the client),
  // and lets the client in once the director is served. Otherwise the
  // client's first pass could reach the server before the director does and
  // wait out its call time-out.
  testsupport::NatsServerOptions peer_only;
  peer_only.verify = true;
  ASSERT_FALSE(server_->Restart(peer_only));
  server_verify_ = true;
  ConnectPeer();
  ServeBus();
  ASSERT_FALSE(server_->Reload({}));
  server_verify_ = false;
  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.director.processingend.*", 1, 30s)) << log_->Text();
  api::ActorProcessingState state;
  ASSERT_FALSE(state.Unmarshal(peer_->Messages("tovu.default.director.processingend.*")[0].data.view()));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::SUCCESS);
  EXPECT_EQ(state.Context.ProcessID, req.Context->ProcessID);
  EXPECT_TRUE(Eventually([&] { return store_->Journal().size() == 2; }, 5s));
  EXPECT_EQ(store_->Journal(), (std::vector<std::string>{"put:" + key + ":SUCCESS", "del:" + key}));
  EXPECT_TRUE(log_->Has("ERR", "Got disconnected. Stopping services."));
  EXPECT_TRUE(log_->Has("INF", "Attempt to send waiting ProcessingEnd(s)"));
  // The services were started again after the reconnection, and the
  // control aggregate was replaced with the connection.
  EXPECT_TRUE(Eventually([] { return TheHooks().startups.load() == 2; }, 10s));
  EXPECT_NE(client_->Control(), control_before);
  EXPECT_NE(client_->Control(), nullptr);
}

// ---- Fragments within the server's maximum payload ----

class ManyEventsTest : public ProcessingTest {
 protected:
  // A processing whose output "out" is `events` events of one small item
  // each, sent whole (Send) or through an opened output; it must succeed,
  // every Output request must fit the server's maximum payload, and the
  // broker must get every event and item, in a stream that keeps the
  // fragment rules.
  void SendManyEvents(int events, bool opened, size_t max_payload) {
    TwoFragments f = MakeTwoFragments();
    {
      std::lock_guard<std::mutex> lock(TheHooks().mu);
      TheHooks().process = [events, opened](const ActorProcessingContextPtr& apc) -> base::Error {
        if (opened) {
          auto out = apc->OpenOutput("out", std::vector<std::string>(events, "t"));
          const std::vector<record::UUID> ids = out->EventIDs();
          for (int i = 0; i < events; ++i) {
            if (base::Error err = out->AddEventItems(ids[i], Items({std::to_string(i)}))) return err;
            if (base::Error err = out->CloseEvent(ids[i], 0)) return err;
          }
          return out->Close();
        }
        auto env = envelope::MustNewOpenedEnvelope();
        for (int i = 0; i < events; ++i) {
          auto m = std::make_shared<envelope::SimpleMessage>(*record::UUIDV4(), "t",
                                                             base::Bytes::FromString(std::to_string(i)));
          if (base::Error err = env->Add(m)) return err;
        }
        if (base::Error err = env->Close()) return err;
        return apc->Send("out", *env);
      };
    }
    api::ActorProcessRequest req = Request(f);
    auto call = peer_->CallProcess(actor_.String(), req);
    ASSERT_TRUE(call) << call.error().Message();
    // A deadline, not a pace: one such call takes about 20 s under
    // ThreadSanitizer on two cores (a message task per event), and several
    // times that beside other heavy tests on them.
    ASSERT_TRUE((*call)->Wait(testsupport::kSanitized ? 400s : 120s));
    auto states = (*call)->Decoded<api::ActorProcessingState>();
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS)
        << (states[0].Messages.empty() ? "" : states[0].Messages[0].Text);

    std::vector<api::Envelope> frags;
    for (const testsupport::ReceivedMsg& m : broker_->Raw()) {
      api::OutputRequest r;
      ASSERT_FALSE(r.Unmarshal(m.data.view()));
      if (!r.Context || r.Context->ProcessID != req.Context->ProcessID) continue;
      EXPECT_LE(m.data.size(), max_payload);
      ASSERT_TRUE(r.Envelope);
      frags.push_back(*r.Envelope);
    }
    EXPECT_GT(frags.size(), 1u);
    const testsupport::FragmentLimits limits{opened ? 768000 : 256000, 1000, static_cast<int64_t>(max_payload)};
    base::Error broken = testsupport::CheckFragmentStream(frags, limits);
    ASSERT_FALSE(broken) << broken.Message();
    std::map<record::UUID, std::vector<std::string>> items;
    for (const api::Envelope& frag : frags) {
      for (const api::Event& e : frag.Events) {
        for (const record::Item& i : e.Items) items[e.ID].push_back(i.ToString());
      }
    }
    std::vector<record::UUID> ids;
    for (const api::Envelope& frag : frags) {
      if (!frag.EventIDs.empty()) ids = frag.EventIDs;
    }
    ASSERT_EQ(ids.size(), static_cast<size_t>(events));
    for (int i = 0; i < events; ++i) ASSERT_EQ(items[ids[i]], std::vector<std::string>{std::to_string(i)}) << i;
  }
};

// Each form of the send a test of its own: each takes long under the
// sanitizers. The requests' time-out is long too: a fragment's answer may
// be slow on a loaded machine, and a time-out is not what these look at.
TEST_F(ManyEventsTest, SentWholeGoOutWithinTheDefaultMaximumPayload) {
  Start(testsupport::kPatience);
  ASSERT_NO_FATAL_FAILURE(SendManyEvents(20001, false, 1 << 20));
}

TEST_F(ManyEventsTest, AddedToAnOpenedOutputGoOutWithinTheDefaultMaximumPayload) {
  Start(testsupport::kPatience);
  ASSERT_NO_FATAL_FAILURE(SendManyEvents(20001, true, 1 << 20));
}

// A server that takes a quarter of that: the bound bites sooner, on the
// fragment with the event list as on the others.
TEST_F(ManyEventsTest, GoOutWithinALowerMaximumPayload) {
  server_options_.max_payload = 256 << 10;
  Start(testsupport::kPatience);
  ASSERT_NO_FATAL_FAILURE(SendManyEvents(10000, false, 256 << 10));
  ASSERT_NO_FATAL_FAILURE(SendManyEvents(10000, true, 256 << 10));
}

// ---- Fragments waiting for their turn ----

class WaitingFragmentsTest : public ProcessingTest {
 protected:
  static constexpr int64_t kBound = 1 << 20;
  // Lowered before the client starts, given back once it has ended: the
  // client reads it when a request's input is reassembled.
  void SetUp() override {
    ProcessingTest::SetUp();
    envelope::MaxWaitingFragmentBytes = kBound;
  }
  void TearDown() override {
    ProcessingTest::TearDown();
    envelope::MaxWaitingFragmentBytes = saved_;
  }

  // A request whose input's first fragment is `first`.
  api::ActorProcessRequest RequestWith(const api::Envelope& first) {
    TwoFragments f;
    f.first = first;
    return Request(f);
  }

  const int64_t saved_ = envelope::MaxWaitingFragmentBytes;
};

// A storage that streams, after the first fragment of a request's input,
// fragments whose turn never comes (the index after the first never comes):
// the reassembly fails at the one that would make it hold more than its
// bound, and the request ends ERROR with that error. One that streams the
// first fragment again and again (more than the bound in all) has nothing
// held, and the request ends ERROR for the fragments that never came. A
// normal request succeeds afterwards.
TEST_F(WaitingFragmentsTest, AStorageStreamingFragmentsThatNeverComeNextEndsTheRequest) {
  Start();
  const std::string big(16 << 10, 'x');
  auto first_of = [&](const record::UUID& event) {
    api::Envelope f;
    f.ID = *record::UUIDV4();
    f.EventIDs = {event};
    api::Event e;
    e.ID = event;
    e.Type = "t";
    e.Index = 1;
    e.Items = Items({big});
    f.Events = {e};
    return f;
  };
  const record::UUID far_event = *record::UUIDV4(), repeated_event = *record::UUIDV4();
  const api::Envelope far_first = first_of(far_event), repeated = first_of(repeated_event);
  std::vector<api::EnvelopeFragmentAndPosition> far, repeats;
  for (int64_t index = 3; index < 3 + 2 * kBound / static_cast<int64_t>(big.size()); ++index) {
    api::EnvelopeFragmentAndPosition r;
    r.Fragment = far_first;
    r.Fragment->EventIDs.clear();
    r.Fragment->Events[0].Index = static_cast<uint64_t>(index);
    far.push_back(r);
    api::EnvelopeFragmentAndPosition again;
    again.Fragment = repeated;
    repeats.push_back(again);
  }
  TwoFragments normal = MakeTwoFragments();
  api::EnvelopeFragmentAndPosition rest;
  rest.Fragment = normal.second;
  ASSERT_FALSE(peer_->Serve("tovu.default.envelopestorage.retrieve.actor." + actor_.String(),
                            {Answer::Stream(far), Answer::Stream(repeats),
                             Answer::Stream(std::vector<api::EnvelopeFragmentAndPosition>{rest})}));
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [](const ActorProcessingContextPtr& apc) -> base::Error {
      return base::ErrorOf(apc->CompleteEnvelope("in", 30s));
    };
  }
  const struct {
    const char* name;
    api::ActorProcessRequest req;
    api::ActorProcessingState_Status status;
    std::string error;
  } cases[] = {
      {"indexes that never come next", RequestWith(far_first), api::ActorProcessingState_Status::ERROR,
       base::Sprintf("Fragments waiting for their turn would hold more than %d bytes", kBound)},
      {"the first fragment again and again", RequestWith(repeated), api::ActorProcessingState_Status::ERROR,
       "Some fragments were not received"},
      {"a normal request", Request(normal), api::ActorProcessingState_Status::SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = peer_->CallProcess(actor_.String(), c.req);
    ASSERT_TRUE(call) << call.error().Message();
    ASSERT_TRUE((*call)->Wait(60s));
    auto states = (*call)->Decoded<api::ActorProcessingState>();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].Status, c.status);
    if (c.error.empty()) {
      EXPECT_TRUE(states[0].Messages.empty());
    } else {
      ASSERT_EQ(states[0].Messages.size(), 1u);
      EXPECT_NE(states[0].Messages[0].Text.find(c.error), std::string::npos) << states[0].Messages[0].Text;
    }
  }
}

// A path that goes silent without closing (the relay stops carrying bytes
// and keeps both sockets open) is noticed by the client's pings and handled
// like any other lost connection; once the path carries again the client is
// back through it and serves a request.
TEST_F(ProcessingTest, ASilentPathIsNoticedAndTheClientServesAgainOnceItCarries) {
  // Noticed within 3 x 200 ms of the last answer.
  ASSERT_NO_FATAL_FAILURE(StartThroughRelay(200ms));
  const size_t announced = peer_->Messages("tovu.default.sentinel.>").size();

  relay_->Freeze();
  ASSERT_TRUE(log_->WaitFor("ERR", "Got disconnected. Stopping services.", 30s)) << log_->Text();
  relay_->Thaw();
  ASSERT_TRUE(Eventually([] { return TheHooks().startups.load() == 2; }, 30s)) << log_->Text();
  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.sentinel.>", announced + 1, 10s));

  TwoFragments f = MakeTwoFragments();
  ServeStorage(f);
  {
    std::lock_guard<std::mutex> lock(TheHooks().mu);
    TheHooks().process = [](const ActorProcessingContextPtr& apc) -> base::Error {
      auto env = apc->GetEnvelope("in");
      if (!env) return env.error();
      return apc->Send("out", **env);
    };
  }
  auto call = peer_->CallProcess(actor_.String(), Request(f));
  ASSERT_TRUE(call) << call.error().Message();
  ASSERT_TRUE((*call)->Wait(20s));
  auto states = (*call)->Decoded<api::ActorProcessingState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
  EXPECT_EQ(ItemTexts(broker_->Requests()), (std::vector<std::string>{"a", "b", "c"}));
}

// A result whose delivery fails in its own write (the path stopped carrying
// and the write timed out under it) fails with the NATS client's I/O error
// before the connection is known closed; it waits, like a result sent to a
// closed connection, and is delivered once the client is back. The result
// is larger than the socket buffers so that its write is the one that
// blocks and fails, whatever the timing of the connection's close.
TEST_F(ProcessingTest, AResultWhoseWriteFailsIsDeliveredOnceTheClientIsBack) {
  LargeWrite w;
  ASSERT_NO_FATAL_FAILURE(StartForALargeWrite(&w));
  const api::ProcessingContext& pc = w.pc;
  relay_->FreezeOne(testsupport::TcpRelay::Direction::kUp);
  base::Error err = w.actor->ProcessingEnd(pc, api::ActorProcessingState_Status::SUCCESS, w.messages);
  EXPECT_EQ(err, nrpc::ErrIO) << (err ? err.Message() : "success");
  relay_->ThawOne(testsupport::TcpRelay::Direction::kUp);

  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.director.processingend.*", 1, 30s)) << log_->Text();
  api::ActorProcessingState state;
  ASSERT_FALSE(state.Unmarshal(peer_->Messages("tovu.default.director.processingend.*")[0].data.view()));
  EXPECT_EQ(state.Context.ProcessID, pc.ProcessID);
  EXPECT_EQ(state.Messages.size(), w.messages.size());
  const std::string key = ResultKey(pc);
  EXPECT_TRUE(Eventually([&] { return store_->Journal().size() == 2; }, 5s));
  EXPECT_EQ(store_->Journal(), (std::vector<std::string>{"put:" + key + ":SUCCESS", "del:" + key}));
}

// The same failed write on a call that is not a processing result (the
// actor's log lines to the director): the caller gets the I/O error, and
// nothing sends the lines again, neither at once nor once the client is back
// (a result sent after that arrives alone).
TEST_F(ProcessingTest, LogLinesWhoseWriteFailsAreNotSentAgain) {
  LargeWrite w;
  ASSERT_NO_FATAL_FAILURE(StartForALargeWrite(&w));
  relay_->FreezeOne(testsupport::TcpRelay::Direction::kUp);
  base::Error err = w.actor->SendLogs(&w.pc, nullptr, w.messages);
  EXPECT_EQ(err, nrpc::ErrIO) << (err ? err.Message() : "success");
  relay_->ThawOne(testsupport::TcpRelay::Direction::kUp);

  // Back through the relay: the services started again.
  ASSERT_TRUE(Eventually([] { return TheHooks().startups.load() == 2; }, 30s)) << log_->Text();
  ASSERT_FALSE(w.actor->ProcessingSuccess(w.pc));
  ASSERT_TRUE(peer_->WaitForMessages("tovu.default.director.processingend.*", 1, 30s)) << log_->Text();
  EXPECT_TRUE(peer_->Messages("tovu.default.director.log.*").empty());
}

// A result whose write is blocked on a path that carries nothing while the
// client shuts down: the write fails under the shutdown, which still ends,
// and the result is reported as undelivered (it stays in the journal).
TEST_F(ProcessingTest, AResultWhoseWriteFailsDuringShutdownIsReportedAndShutdownEnds) {
  LargeWrite w;
  ASSERT_NO_FATAL_FAILURE(StartForALargeWrite(&w));
  relay_->FreezeOne(testsupport::TcpRelay::Direction::kUp);
  base::Error err;
  testsupport::ThreadMark writing;
  std::thread writer([&] {
    writing.Here();
    err = w.actor->ProcessingEnd(w.pc, api::ActorProcessingState_Status::SUCCESS, w.messages);
  });
  ASSERT_TRUE(writing.WaitAsleep());
  client_->Shutdown();
  writer.join();
  relay_->ThawOne(testsupport::TcpRelay::Direction::kUp);
  // The write failed under the shutdown; or, where the writer slept first
  // on something else, it began only once the connection was closed.
  EXPECT_TRUE(err == nrpc::ErrIO || err == nrpc::ErrConnectionClosed) << (err ? err.Message() : "success");
  const std::string key = ResultKey(w.pc);
  // Given up at once (the shutdown had begun), or handed over and still
  // waiting when the worker stopped.
  EXPECT_TRUE(log_->Has("ERR", "ProcessingEnd " + key + " not delivered, no retry runs") ||
              log_->Has("ERR", "ProcessingEnd " + key + " still waiting at shutdown"))
      << log_->Text();
  EXPECT_EQ(store_->Journal(), (std::vector<std::string>{"put:" + key + ":SUCCESS"}));
  EXPECT_TRUE(peer_->Messages("tovu.default.director.processingend.*").empty());
}

TEST_F(ClientTest, RequestWaitsForItsProcessAndReadsTheResponse) {
  StartServer();
  ServeBus();
  record::UUID emitter = *record::UUIDV4();
  api::EmitterEnvelopeState running;
  running.Status = api::Process_Status::RUNNING;
  ASSERT_FALSE(peer_->Serve("tovu.default.processstate.getenvelopestate." + emitter.String(),
                            {Answer::Record(running)}));
  COptions opts = Options();
  ActorOptions a;
  a.Actor.ID = emitter;
  a.Actor.Name = "emitter";
  a.Actor.Kind = api::Actor_Kind::EMITTER;
  opts.ActorList = {a};
  MakeClient(std::move(opts));
  ASSERT_FALSE(client_->Connect());
  ActorPtr actor = client_->GetActorByName("emitter");
  ASSERT_NE(actor, nullptr);

  record::UUID msg_id = *record::UUIDV4();
  auto env = envelope::MustNewEnvelope(
      {std::make_shared<envelope::SimpleMessage>(msg_id, "t", base::Bytes::FromString("hello"))});

  // The response: a whole envelope in one fragment.
  api::Envelope response;
  response.ID = *record::UUIDV4();
  record::UUID rev = *record::UUIDV4();
  response.EventIDs = {rev};
  api::Event e;
  e.ID = rev;
  e.Type = "r";
  e.Index = 1;
  e.Items = Items({"world"});
  e.ItemCount = 1;
  e.Checksum = EventChecksum(rev, "r", {"world"});
  response.Events = {e};
  response.Last = true;
  api::EmitterEnvelopeState done;
  done.Status = api::Process_Status::DONE;
  api::EnvelopeFragmentAndPosition rp;
  rp.Fragment = response;
  done.Response = rp;
  auto done_bytes = done.Marshal();
  ASSERT_TRUE(done_bytes);

  std::atomic<bool> stop{false};
  const std::string events = "tovu.default.processstate.envelopestates." + emitter.String() + "." +
                             env->ID().String();
  base::Task publisher([&] {
    while (!stop.load()) {
      peer_->Publish(events, done_bytes->view());
      std::this_thread::sleep_for(100ms);
    }
  });
  auto got = actor->Request(base::Context::Background(), env);
  stop = true;
  publisher.Join();
  ASSERT_TRUE(got) << got.error().Message();
  auto whole = envelope::Complete(**got, 10s);
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_EQ(whole->Events.size(), 1u);
  EXPECT_EQ(whole->Events[0].Type, "r");
  // The envelope went to the broker's output "request", without context.
  auto reqs = broker_->Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Output, "request");
    EXPECT_FALSE(r.Context);
  }
  EXPECT_EQ(ItemTexts(reqs), std::vector<std::string>{"hello"});
}

TEST(ErrProcessFailedTest, ListsTheProcessErrors) {
  auto msg = [](std::string t) {
    api::LogMessage m;
    m.Text = std::move(t);
    return m;
  };
  EXPECT_EQ(NewErrProcessFailed({msg("A"), msg("B")}).Message(), "Process failed: A; B");
  EXPECT_EQ(NewErrProcessFailed({msg("X")}).Message(), "Process failed: X");
  EXPECT_EQ(NewErrProcessFailed({}).Message(), "Process failed: ");
}

}  // namespace
}  // namespace tovu
