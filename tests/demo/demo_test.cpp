// The demonstration actor services run by a real client against a TLS
// nats-server on 127.0.0.1 and the bus test peer: what the emitters send and
// log, how promptly they stop, what the workers and the consumer make of a
// processing request, and how their failures end the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/tovu.rec.h"
#include "base/clock.h"
#include "client/actor.h"
#include "client/actor_service.h"
#include "client/client.h"
#include "client/client_test_util.h"
#include "demo/services.h"
#include "logger/logger.h"
#include "nrpc/nrpc.rec.h"
#include "support/bus_peer.h"
#include "support/log_test_util.h"
#include "support/nats_server.h"
#include "support/test_certs.h"
#include "support/thread_states.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::ClientOptionsFor;
using testing::Eventually;
using testing::RecordingLogger;
using testsupport::Answer;
using testsupport::BrokerOutput;
using testsupport::BusPeer;
using testsupport::NatsServer;
using testsupport::TestCerts;

// SetUp serves this subject, and the tests look its messages up under the same string, so both
// uses must keep the one constant.
const std::string kDirectorLog = "tovu.default.director.log.*";

// SetUp calls this before each test, while the once flag is static to the process, so the services
// are registered on the first call and later calls return without doing anything.
void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, demo::RegisterServices);
}

// Copies the bytes of an item as they are, so that a test can compare them with plain strings.
std::string Text(const record::Item& item) { return std::string(item.view().begin(), item.view().end()); }

// One event of an envelope sent to the broker: its type and items.
struct SentEvent {
  std::string type;
  std::vector<std::string> items;
  // Lets the tests compare nested vectors of events with one EXPECT_EQ, type and items together.
  bool operator==(const SentEvent&) const = default;
};

// What reached the broker on one output, one entry per envelope in the
// order of their first fragments; the events of an envelope in order, items
// of fragments of one event joined.
struct Sent {
  // Keeps the order of arrival, which the maps below lose because they sort by identifier.
  std::vector<record::UUID> ids;
  std::map<record::UUID, std::vector<SentEvent>> events;
  // True once some fragment of the envelope had Last set; a later fragment without it does not
  // turn it back.
  std::map<record::UUID, bool> last;
  // The decoded requests themselves, one per fragment, for tests that look at the context or at a
  // forwarded envelope that carries no events.
  std::vector<api::OutputRequest> requests;

  // Walks ids rather than the map to give arrival order. at() throws on an identifier without
  // events, so whoever fills this struct must add to both together, as SentTo does.
  std::vector<std::vector<SentEvent>> Envelopes() const {
    std::vector<std::vector<SentEvent>> out;
    for (const auto& id : ids) out.push_back(events.at(id));
    return out;
  }
};

// A whole envelope in one fragment (Last set): one event per entry.
api::Envelope WholeEnvelope(const std::vector<SentEvent>& events) {
  // Each entry is first forged as an envelope of its own, which gives the event its identifier and
  // checksum. The events are then gathered under one new envelope identifier, with EventIDs in the
  // same order as Events. Tests that need a broken event alter the checksum afterwards.
  api::Envelope env;
  env.ID = *record::UUIDV4();
  for (const auto& e : events) {
    std::vector<record::Item> items;
    for (const auto& t : e.items) items.push_back(base::Bytes::FromString(t));
    api::Envelope one = ForgeEnvelopeFromItems(e.type, std::move(items));
    env.EventIDs.push_back(one.Events[0].ID);
    env.Events.push_back(one.Events[0]);
  }
  env.Last = true;
  return env;
}

api::ActorProcessRequest_Input Input(std::string name, const api::Envelope& env) {
  api::ActorProcessRequest_Input in;
  in.Name = std::move(name);
  in.Envelope = env;
  // The position names the envelope and leaves its other fields at their defaults.
  api::EnvelopePosition pos;
  pos.EnvelopeID = env.ID;
  in.Position = pos;
  return in;
}

// Every call makes a new ProcessID. Tests keep the request and compare that identifier with the
// context of what the worker sends, which ties the output to this very request.
api::ActorProcessRequest Request(std::vector<api::ActorProcessRequest_Input> inputs) {
  api::ActorProcessRequest req;
  api::ProcessingContext pc;
  pc.ProcessID = *record::UUIDV4();
  pc.NodeID = "node-1";
  req.Context = pc;
  req.Inputs = std::move(inputs);
  return req;
}

// A new identifier for each actor matters beyond uniqueness: it is part of the broker and sentinel
// subjects, so SentTo can tell the envelopes of one client from those of earlier clients on the
// same peer.
ActorOptions Actor(std::string name, api::Actor_Kind kind, std::string type, tools::ConfigMap settings = {}) {
  ActorOptions a;
  a.Actor.ID = *record::UUIDV4();
  a.Actor.Name = std::move(name);
  a.Actor.Kind = kind;
  a.Service.Type = std::move(type);
  a.Service.Settings = std::move(settings);
  return a;
}

// Lets a test write its settings in braces, with numbers and strings mixed, since each value
// converts to a ConfigValue.
tools::ConfigMap Settings(std::initializer_list<std::pair<std::string, tools::ConfigValue>> kv) {
  tools::ConfigMap m;
  for (const auto& [k, v] : kv) m.Set(k, v);
  return m;
}

class DemoTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown, which copes with
  // pointers that were not set. The peer answers and watches its subjects before any client
  // exists, so that nothing a client sends at its start is missed.
  void SetUp() override {
    RegisterOnce();
    base::Error started = StartWithNewCerts(certs_, server_);
    ASSERT_FALSE(started) << started.Message();
    auto peer = BusPeer::Connect(testsupport::PeerOptions(*server_, *certs_));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
    // Both subjects are answered with an empty record, so that the client's end-of-processing and
    // log calls get a reply instead of running into their time-out.
    ASSERT_FALSE(peer_->Serve("tovu.default.director.processingend.*", {Answer::Record(nrpc::Void())}));
    ASSERT_FALSE(peer_->Serve(kDirectorLog, {Answer::Record(nrpc::Void())}));
    // StartClient searches the messages gathered under this pattern for the actor's ready notice.
    ASSERT_FALSE(peer_->Watch("tovu.default.sentinel.>"));
    auto broker = BrokerOutput::Start(*peer_);
    ASSERT_TRUE(broker);
    broker_ = std::move(*broker);
  }
  void TearDown() override {
    client_.reset();  // joins every task before the peer and server go
    broker_.reset();
    peer_.reset();
    server_.reset();
  }

  // A client of the one actor, started; workers are ready for requests.
  void StartClient(ActorOptions actor, base::Duration nats_timeout = 30s) {
    // The actor is passed on as a copy, because its kind and identifier are still needed below.
    MakeClient(actor, nats_timeout);
    ASSERT_FALSE(client_->Startup(false));
    // Only workers and consumers take requests. Waiting for their notice keeps a test from calling
    // an actor that does not listen yet; an emitter may be at work as soon as Startup returns.
    if (actor.Actor.Kind != api::Actor_Kind::EMITTER) {
      const std::string ready = "tovu.default.sentinel.actorready." + actor.Actor.ID.String();
      ASSERT_TRUE(Eventually([&] {
        for (const auto& m : peer_->Messages("tovu.default.sentinel.>")) {
          if (m.subject == ready) return true;
        }
        return false;
      }));
    }
  }

  // Stops short of Startup, for the tests that expect Startup to fail or that build the service by
  // hand.
  void MakeClient(ActorOptions actor, base::Duration nats_timeout = 30s) {
    // Must be read before the actor is moved into the options below. SentTo and Process work on
    // the identifier stored here, hence on the client made last.
    actor_ = actor.Actor.ID;
    COptions opts = ClientOptionsFor(*server_, *certs_, "acct");
    opts.NatsTimeout = nats_timeout;
    opts.ActorList = {std::move(actor)};
    // The client logs to the object log_ points to at this moment; a test that wants a fresh log
    // must replace log_ before this call.
    auto client = NewClient(std::move(opts), log_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  // Rebuilds the whole picture from the raw messages at each call, so it can be polled while an
  // emitter is running. It shows what was asked of the broker, refused envelopes included, not
  // what was accepted.
  Sent SentTo(const std::string& output) const {
    Sent s;
    for (const auto& m : broker_->Raw()) {
      // The peer sees the output of every actor of the test; the subject selects the current one.
      if (m.subject != "tovu.default.broker." + actor_.String() + ".output") continue;
      api::OutputRequest r;
      EXPECT_FALSE(r.Unmarshal(m.data.view()));
      if (r.Output != output || !r.Envelope) continue;
      s.requests.push_back(r);
      const api::Envelope& env = *r.Envelope;
      // The test for a new envelope has to come before the subscript below, which creates the
      // entry.
      if (!s.events.contains(env.ID)) s.ids.push_back(env.ID);
      auto& events = s.events[env.ID];
      for (const auto& e : env.Events) {
        // An entry with Index 1 opens an event, and a later index continues the event of the same
        // type. For example "t" at index 1 with "a" and "t" at index 2 with "b" become one event
        // with "a" and "b". Matching goes by type and not by identifier, so events split over
        // fragments need distinct types.
        auto it = std::find_if(events.begin(), events.end(), [&](const SentEvent& se) { return se.type == e.Type; });
        if (e.Index == 1 || it == events.end()) {
          events.push_back({e.Type, {}});
          // push_back may have moved the vector's storage, so the iterator is taken anew.
          it = events.end() - 1;
        }
        for (const auto& i : e.Items) it->items.push_back(Text(i));
      }
      s.last[env.ID] = s.last[env.ID] || env.Last;
    }
    return s;
  }

  // The lines of a level that begin with `prefix`.
  std::vector<std::string> LinesStarting(std::string_view level, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines(level)) {
      // Matching at the very beginning leaves out lines with an actor's prefix, such as
      // "[actor/greeter] ".
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  // The log messages sent to the director, in order.
  std::vector<api::ActorLogRequest> DirectorLogs() const {
    std::vector<api::ActorLogRequest> out;
    for (const auto& m : peer_->Messages(kDirectorLog)) {
      api::ActorLogRequest r;
      // A message that does not decode fails the test but is still added, so the positions in the
      // result match the order of arrival.
      EXPECT_FALSE(r.Unmarshal(m.data.view()));
      out.push_back(r);
    }
    return out;
  }

  // Runs one processing request to its end; its final state.
  api::ActorProcessingState Process(const api::ActorProcessRequest& req) {
    // Drives one request from the call to its end, within 30 seconds. A test that wants to cancel,
    // or that expects the request to be turned away, uses CallProcess itself, since a request
    // without a state counts as a failure here.
    auto call = peer_->CallProcess(actor_.String(), req);
    EXPECT_TRUE(call) << call.error().Message();
    // Without a call there is nothing to wait for; the default state is returned so that the
    // pointer is not dereferenced.
    if (!call) return {};
    EXPECT_TRUE((*call)->Wait(30s));
    auto states = (*call)->Decoded<api::ActorProcessingState>();
    EXPECT_EQ(states.size(), 1u);
    // back() on an empty vector is undefined, so a missing state, already reported above, becomes
    // a default one.
    return states.empty() ? api::ActorProcessingState() : states.back();
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
  std::unique_ptr<BusPeer> peer_;
  std::unique_ptr<BrokerOutput> broker_;
  // Shared with the client. Tests that run several clients put a new logger here for each, so that
  // lines of an earlier case are not counted.
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  // Declared after the peer, the server and the log, so it is also destroyed before them if
  // TearDown has not already reset it.
  std::unique_ptr<Client> client_;
  record::UUID actor_;
};

// ---- demo.counter ----

TEST_F(DemoTest, CounterEmitsEachNumberFromOffsetToLimitThenStops) {
  struct Case {
    int64_t offset, limit, interval;
    std::vector<std::string> numbers;
  };
  // Both bounds are included: 3 to 5 gives three numbers and 0 to 0 gives one. The range may be
  // negative, and an offset past the limit, 6 to 5, gives none at all.
  const Case cases[] = {
      {3, 5, 1, {"3", "4", "5"}},
      {0, 0, 0, {"0"}},
      {-2, -1, 0, {"-2", "-1"}},
      {6, 5, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    log_ = std::make_shared<RecordingLogger>();
    StartClient(Actor("counter", api::Actor_Kind::EMITTER, "demo.counter",
                      Settings({{"offset", c.offset}, {"limit", c.limit}, {"interval", c.interval}})));
    // The line for the last number tells that its send has succeeded, so the shutdown below cannot
    // cut it off. The empty range has no such line to wait for.
    if (!c.numbers.empty()) {
      ASSERT_TRUE(log_->WaitFor("INF", "sent " + c.numbers.back(), 20s));
    }
    client_->Shutdown();
    std::vector<std::vector<SentEvent>> want;
    std::vector<std::string> sent_lines;
    for (const auto& n : c.numbers) {
      want.push_back({{"demo.count", {n}}});
      sent_lines.push_back("sent " + n);
    }
    // The four cases share one broker, and the actor's new identifier keeps the envelopes of
    // earlier cases out of this result.
    Sent got = SentTo("default");
    EXPECT_EQ(got.Envelopes(), want);
    // Each number travels in an envelope that is finished, not left open for more fragments.
    for (const auto& id : got.ids) EXPECT_TRUE(got.last[id]);
    EXPECT_EQ(LinesStarting("INF", "sent "), sent_lines);
    EXPECT_TRUE(log_->Errors().empty());
    client_.reset();
  }
}

// A refused number is not tried again: 1 is lost with an error line and the counter goes on with 2
// and 3. The script has two answers for three sends, and its last one also serves the third.
TEST_F(DemoTest, CounterLogsSentOnlyAfterASendThatSucceeded) {
  // The first envelope is refused, the others accepted.
  broker_->SetScript({BrokerOutput::Refused("storage full"), BrokerOutput::Accepted()});
  StartClient(Actor("counter", api::Actor_Kind::EMITTER, "demo.counter",
                    Settings({{"offset", 1}, {"limit", 3}, {"interval", 0}})));
  ASSERT_TRUE(log_->WaitFor("INF", "sent 3", 20s));
  client_->Shutdown();
  EXPECT_EQ(LinesStarting("ERR", "send failed: "), std::vector<std::string>{"send failed: storage full"});
  EXPECT_EQ(LinesStarting("INF", "sent "), (std::vector<std::string>{"sent 2", "sent 3"}));
}

// ---- Stopping the emitters ----

TEST_F(DemoTest, ShutdownStopsAnEmitterPromptlyWhileItWaitsOrSends) {
  struct Case {
    std::string name;
    std::string type;
    tools::ConfigMap settings;
    bool silent_broker;  // the emitter is in a broker call when it is stopped
  };
  // The interval of 3600000 is far longer than the test, so a waiting emitter is still in its
  // first wait when it is stopped. The short intervals bring the others quickly to a send that the
  // silent broker leaves unanswered.
  const Case cases[] = {
      {"counter waiting", "demo.counter", Settings({{"interval", 3600000}}), false},
      {"counter sending", "demo.counter", Settings({{"interval", 0}}), true},
      {"hello-world waiting", "demo.helloworld", Settings({{"message", "hi"}, {"interval", 3600000}}), false},
      {"hello-world sending", "demo.helloworld", Settings({{"message", "hi"}, {"interval", 1}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    broker_->SetScript({c.silent_broker ? BrokerOutput::Silence() : BrokerOutput::Accepted()});
    // The broker keeps its messages across the cases, so each case counts from what was there
    // before it.
    size_t before = broker_->Raw().size();
    // A broker call in flight is cut short by the stop: the RPC time-out is
    // far longer than the stop may take.
    StartClient(Actor("emitter", api::Actor_Kind::EMITTER, c.type, c.settings), 60s);
    if (c.silent_broker) {
      // The request has reached the broker and gets no answer, so from here on the emitter is
      // inside the call.
      ASSERT_TRUE(broker_->WaitForRequests(before + 1, 20s));
    } else {
      EXPECT_TRUE(testsupport::WaitOthersAsleep());  // the emitter waits for its interval
    }
    auto start = base::Clock::now();
    client_->Shutdown();
    // The bound lies between a prompt stop and the 60 second RPC time-out. A shutdown that sat out
    // the pending call would take about a minute and fail here.
    EXPECT_LT(base::Clock::now() - start, 20s);
    // A sending emitter got out the one request it was stopped in and did not start another. A
    // waiting one had sent nothing, which also shows that the interval comes before the first
    // envelope.
    EXPECT_EQ(broker_->Raw().size(), before + (c.silent_broker ? 1 : 0));
    client_.reset();
  }
}

// ---- demo.helloworld ----

TEST_F(DemoTest, HelloWorldEmitsItsNumberedMessage) {
  StartClient(Actor("greeter", api::Actor_Kind::EMITTER, "demo.helloworld",
                    Settings({{"message", "hi"}, {"interval", 20}})));
  ASSERT_TRUE(Eventually([&] { return SentTo("default").ids.size() >= 3; }));
  client_->Shutdown();
  auto envelopes = SentTo("default").Envelopes();
  // More than three may have gone out before the stop, so the count is a lower bound and the loop
  // checks however many there are.
  ASSERT_GE(envelopes.size(), 3u);
  for (size_t i = 0; i < envelopes.size(); ++i) {
    // Numbering starts at 1, so the envelope at index 0 carries "hi - 1".
    EXPECT_EQ(envelopes[i], (std::vector<SentEvent>{{"demo.simplemessage", {"hi - " + std::to_string(i + 1)}}}));
  }
  // Each is announced on the actor's log, locally and to the director
  // (outside any processing).
  EXPECT_TRUE(log_->Has("INF", "[actor/greeter] Sending message 'hi - 1'"));
  auto logs = DirectorLogs();
  ASSERT_GE(logs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // An emitter sends on its own account, without a processing request that could supply a
    // context.
    EXPECT_FALSE(logs[i].Context);
    ASSERT_EQ(logs[i].Messages.size(), 1u);
    EXPECT_EQ(logs[i].Messages[0].Level, api::LogLevel::NOTICE);
    EXPECT_EQ(logs[i].Messages[0].Text, "Sending message 'hi - " + std::to_string(i + 1) + "'");
  }
  EXPECT_TRUE(log_->Errors().empty());
}

// The number is used up by the attempt, not by its success. SentTo lists the refused envelope
// first, with "hi - 1", and the next one carries "hi - 2" instead of repeating the lost message.
TEST_F(DemoTest, HelloWorldReportsAFailedSendAndGoesOn) {
  broker_->SetScript({BrokerOutput::Refused("no route"), BrokerOutput::Accepted()});
  StartClient(Actor("greeter", api::Actor_Kind::EMITTER, "demo.helloworld",
                    Settings({{"message", "hi"}, {"interval", 20}})));
  ASSERT_TRUE(Eventually([&] { return SentTo("default").ids.size() >= 2; }));
  client_->Shutdown();
  EXPECT_EQ(LinesStarting("ERR", "send failed: "), std::vector<std::string>{"send failed: no route"});
  auto envelopes = SentTo("default").Envelopes();
  ASSERT_GE(envelopes.size(), 2u);
  EXPECT_EQ(envelopes[1], (std::vector<SentEvent>{{"demo.simplemessage", {"hi - 2"}}}));
}

// Zero and a negative value are both turned down. MakeClient succeeds, so the interval is checked
// during Startup, whose error carries the message unchanged, and no envelope reaches the broker.
TEST_F(DemoTest, HelloWorldRefusesAnIntervalBelowOneMillisecond) {
  for (int64_t interval : {0, -5}) {
    MakeClient(Actor("greeter", api::Actor_Kind::EMITTER, "demo.helloworld",
                     Settings({{"message", "hi"}, {"interval", interval}})));
    base::Error err = client_->Startup(false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "Invalid interval " + std::to_string(interval) + ": it must be at least 1 millisecond");
    client_.reset();
  }
  EXPECT_TRUE(broker_->Raw().empty());
}

// The service is built directly with MakeActorService on a client that was not started, so that
// the fatal line falls within the lifetime of the exit recorder. The new logger per case makes the
// comparison of the FTL lines exact.
TEST_F(DemoTest, HelloWorldWithoutAMessageIsFatal) {
  for (const tools::ConfigMap& settings : {Settings({}), Settings({{"message", ""}})}) {
    log_ = std::make_shared<RecordingLogger>();
    MakeClient(Actor("greeter", api::Actor_Kind::EMITTER, "demo.helloworld", settings));
    {
      testsupport::ExitRecorder exit;  // a fatal line records its status instead of ending the process
      MakeActorService("demo.helloworld", client_->GetActorByName("greeter"));
      EXPECT_EQ(exit.status(), 1);
    }
    EXPECT_EQ(log_->Lines("FTL"), std::vector<std::string>{"Missing setting: message"});
    client_.reset();
  }
}

// ---- demo.hello ----

TEST_F(DemoTest, HelloWorkerGreetsEveryItemOfEveryMessage) {
  StartClient(Actor("hello", api::Actor_Kind::WORKER, "demo.hello"));
  // Three events with two, no and one items: the worker has to keep their number, order and types,
  // and pass on the event without items too.
  api::ActorProcessRequest req =
      Request({Input("default", WholeEnvelope({{"t", {"a", "b"}}, {"u", {}}, {"v", {"c"}}}))});
  api::ActorProcessingState state = Process(req);
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::SUCCESS);
  Sent got = SentTo("default");
  EXPECT_EQ(got.Envelopes(), (std::vector<std::vector<SentEvent>>{
                                 {{"t", {"Hello a", "Hello b"}}, {"u", {}}, {"v", {"Hello c"}}}}));
  ASSERT_EQ(got.ids.size(), 1u);
  EXPECT_TRUE(got.last[got.ids[0]]);
  // The greeting goes out as a new envelope, unlike the relay, which sends the input's own
  // identifier.
  EXPECT_NE(got.ids[0], req.Inputs[0].Envelope->ID);
  // The output may take several fragments, and each request must name the processing it belongs
  // to.
  for (const auto& r : got.requests) {
    ASSERT_TRUE(r.Context);
    EXPECT_EQ(r.Context->ProcessID, req.Context->ProcessID);
  }
}

TEST_F(DemoTest, HelloWorkerFailuresEndTheRequestInError) {
  api::Envelope bad = WholeEnvelope({{"t", {"a"}}});
  // One more than the right checksum is sure to differ from it, whatever the forged event's
  // checksum is.
  bad.Events[0].Checksum = record::Checksum(bad.Events[0].Checksum.Value() + 1);
  struct Case {
    std::string name;
    api::ActorProcessRequest req;
    bool refuse_output;
    // Compared as a prefix, because a checksum error goes on with the expected and actual values.
    std::string error;
  };
  const Case cases[] = {
      {"no input named default", Request({Input("other", WholeEnvelope({{"t", {"a"}}}))}), false, "No such input"},
      {"an item that cannot be read", Request({Input("default", bad)}), false, "Checksum error"},
      {"an output the broker refuses", Request({Input("default", WholeEnvelope({{"t", {"a"}}}))}), true,
       "could not send the envelope: output closed"},
  };
  // One client serves all the cases, so a failed request must also leave the worker able to take
  // the next one.
  StartClient(Actor("hello", api::Actor_Kind::WORKER, "demo.hello"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so that the refusal stays with the case that asks for it.
    broker_->SetScript({c.refuse_output ? BrokerOutput::Refused("output closed") : BrokerOutput::Accepted()});
    api::ActorProcessingState state = Process(c.req);
    EXPECT_EQ(state.Status, api::ActorProcessingState_Status::ERROR);
    ASSERT_EQ(state.Messages.size(), 1u);
    EXPECT_TRUE(state.Messages[0].Text.starts_with(c.error)) << state.Messages[0].Text;
  }
}

// ---- demo.print-to-console ----

TEST_F(DemoTest, PrintToConsolePrintsEveryItemOfEveryInputBeforeItEnds) {
  StartClient(Actor("printer", api::Actor_Kind::CONSUMER, "demo.print-to-console"));
  // More messages than printers run at once.
  std::vector<SentEvent> many;
  for (int i = 0; i < 20; ++i) many.push_back({"m" + std::to_string(i), {"x", "y", "z"}});
  api::ActorProcessRequest req =
      Request({Input("first", WholeEnvelope({{"t", {"a", "b"}}})), Input("second", WholeEnvelope(many))});
  api::ActorProcessingState state = Process(req);
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::SUCCESS);
  // Every line is there when the request has ended; lines of one message
  // keep their order.
  auto lines = LinesStarting("INF", "print-to-console - ");
  // Two items of the first input and 20 times 3 of the second make 62 lines; a lost or doubled
  // line changes the count.
  EXPECT_EQ(lines.size(), 2u + 20u * 3u);
  // A line that is missing gets the position lines.size(), past every real one. "x before y" would
  // therefore also hold if y were missing, which is why each chain of checks ends by comparing its
  // last line with the size.
  auto position = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(position("print-to-console - t: a"), position("print-to-console - t: b"));
  EXPECT_LT(position("print-to-console - t: b"), static_cast<long>(lines.size()));
  // Order is checked within one message only, since different messages may be printed at the same
  // time and mix.
  for (int i = 0; i < 20; ++i) {
    std::string p = "print-to-console - m" + std::to_string(i) + ": ";
    EXPECT_LT(position(p + "x"), position(p + "y"));
    EXPECT_LT(position(p + "y"), position(p + "z"));
    EXPECT_LT(position(p + "z"), static_cast<long>(lines.size()));
  }
  // Local only: nothing went to the director.
  EXPECT_TRUE(peer_->Messages(kDirectorLog).empty());
}

TEST_F(DemoTest, PrintToConsoleEndsWithTheFirstItemErrorAfterPrintingTheRest) {
  StartClient(Actor("printer", api::Actor_Kind::CONSUMER, "demo.print-to-console"));
  // The first fragment names both events, so the message list is complete
  // with it; the second ends "bad" with a wrong checksum, which fails that
  // message only.
  api::Envelope first = WholeEnvelope({{"good", {"a"}}, {"bad", {"b"}}});
  first.Last = false;
  // A reference into the first fragment: its identifier, type and checksum are copied to the
  // closing entry before the checksum is cleared below.
  api::Event& bad = first.Events[1];
  api::Event end;
  end.ID = bad.ID;
  end.Type = bad.Type;
  end.Index = 2;
  // The count covers the whole event, so it is 1 for the "b" of the first fragment although this
  // entry has no items itself.
  end.ItemCount = 1;
  end.Checksum = record::Checksum(bad.Checksum.Value() + 1);
  // With count and checksum both zero the entry no longer closes its event, which stays open until
  // the second fragment arrives.
  bad.ItemCount = 0;
  bad.Checksum = record::Checksum(0);
  api::Envelope second;
  second.ID = first.ID;
  second.Events = {end};
  second.Last = true;
  api::EnvelopeFragmentAndPosition rest;
  rest.Fragment = second;
  // The rest is not part of the request; the client fetches it on this subject, which has to be
  // served before the request is made.
  ASSERT_FALSE(peer_->Serve("tovu.default.envelopestorage.retrieve.actor." + actor_.String(),
                            {Answer::Stream(std::vector<api::EnvelopeFragmentAndPosition>{rest})}));

  api::ActorProcessingState state =
      Process(Request({Input("in", first), Input("more", WholeEnvelope({{"next", {"c"}}}))}));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::ERROR);
  // The request reports a single error, although the printer went on with other messages after it.
  ASSERT_EQ(state.Messages.size(), 1u);
  EXPECT_TRUE(state.Messages[0].Text.starts_with("Checksum error")) << state.Messages[0].Text;
  // The other messages, the next input's too, were printed all the same.
  EXPECT_TRUE(log_->Has("INF", "print-to-console - good: a"));
  EXPECT_TRUE(log_->Has("INF", "print-to-console - next: c"));
}

// Here the wrong checksum is already in the fragment that comes with the request, so nothing has
// to be retrieved before the failure shows.
TEST_F(DemoTest, PrintToConsoleEndsInErrorWhenAnInputCannotBeRead) {
  StartClient(Actor("printer", api::Actor_Kind::CONSUMER, "demo.print-to-console"));
  api::Envelope env = WholeEnvelope({{"t", {"a"}}});
  env.Events[0].Checksum = record::Checksum(env.Events[0].Checksum.Value() + 1);
  api::ActorProcessingState state = Process(Request({Input("in", env)}));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::ERROR);
  ASSERT_EQ(state.Messages.size(), 1u);
  EXPECT_TRUE(state.Messages[0].Text.starts_with("Checksum error")) << state.Messages[0].Text;
}

// ---- demo.relay ----

TEST_F(DemoTest, RelayForwardsTheInputByItsIdentifier) {
  StartClient(Actor("relay", api::Actor_Kind::WORKER, "demo.relay", Settings({{"processing-duration", 0}})));
  api::Envelope in = WholeEnvelope({{"t", {"a"}}});
  api::ActorProcessRequest req = Request({Input("default", in)});
  api::ActorProcessingState state = Process(req);
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::SUCCESS);
  Sent got = SentTo("default");
  // Forwarding takes a single request that refers to the input: the same envelope identifier, Last
  // set and no events, so the content is not sent a second time.
  ASSERT_EQ(got.requests.size(), 1u);
  const api::Envelope& fwd = *got.requests[0].Envelope;
  EXPECT_EQ(fwd.ID, in.ID);
  EXPECT_TRUE(fwd.Last);
  EXPECT_TRUE(fwd.Events.empty());
  ASSERT_TRUE(got.requests[0].Context);
  EXPECT_EQ(got.requests[0].Context->ProcessID, req.Context->ProcessID);
  // The final state does not tell that the log message has arrived too, so it is waited for before
  // the logs are read.
  ASSERT_TRUE(peer_->WaitForMessages(kDirectorLog, 1, 10s));
  auto logs = DirectorLogs();
  ASSERT_EQ(logs.size(), 1u);
  ASSERT_TRUE(logs[0].Context);
  EXPECT_EQ(logs[0].Context->ProcessID, req.Context->ProcessID);
  ASSERT_EQ(logs[0].Messages.size(), 1u);
  EXPECT_EQ(logs[0].Messages[0].Level, api::LogLevel::NOTICE);
  EXPECT_EQ(logs[0].Messages[0].Text, "Successfully forwarded the envelope");
}

// The broker's text reaches the final state unchanged, while the actor's log puts its own words
// before it. The same line is found at the director and, behind the actor's name, in the local
// log.
TEST_F(DemoTest, RelayEndsTheRequestInErrorWhenTheForwardFails) {
  broker_->SetScript({BrokerOutput::Refused("no such output")});
  StartClient(Actor("relay", api::Actor_Kind::WORKER, "demo.relay", Settings({{"processing-duration", 0}})));
  api::ActorProcessingState state = Process(Request({Input("default", WholeEnvelope({{"t", {"a"}}}))}));
  EXPECT_EQ(state.Status, api::ActorProcessingState_Status::ERROR);
  ASSERT_EQ(state.Messages.size(), 1u);
  EXPECT_EQ(state.Messages[0].Text, "no such output");
  ASSERT_TRUE(peer_->WaitForMessages(kDirectorLog, 1, 10s));
  auto logs = DirectorLogs();
  ASSERT_EQ(logs[0].Messages.size(), 1u);
  EXPECT_EQ(logs[0].Messages[0].Level, api::LogLevel::ERROR);
  EXPECT_EQ(logs[0].Messages[0].Text, "Something wrong happened. err=no such output");
  EXPECT_TRUE(log_->Has("ERR", "[actor/relay] Something wrong happened. err=no such output"));
}

TEST_F(DemoTest, RelayDoesNotForwardARequestCancelledBeforeTheDuration) {
  // The duration leaves the cancellation time to reach the worker on a
  // loaded machine (the second request waits it out in full).
  StartClient(Actor("relay", api::Actor_Kind::WORKER, "demo.relay", Settings({{"processing-duration", 8}})));
  api::Envelope first = WholeEnvelope({{"t", {"a"}}});
  auto call = peer_->CallProcess(actor_.String(), Request({Input("default", first)}));
  ASSERT_TRUE(call);
  // Its keep-alive tells that the worker has it.
  ASSERT_TRUE(Eventually([&] { return (*call)->KeepAlives() > 0; }));
  (*call)->Cancel();
  // One request at a time: the next one is served once the first has given
  // up, and is the only one forwarded. Until the worker has seen the
  // cancellation (a while on a loaded machine) the next is refused as busy.
  api::Envelope second = WholeEnvelope({{"t", {"b"}}});
  std::vector<api::ActorProcessingState> states;
  // The pauses alone add up to 50 times 200 ms, or 10 seconds, for the worker to become free. The
  // loop ends at the first attempt that brings a state.
  for (int attempt = 0; attempt < 50 && states.empty(); ++attempt) {
    auto next = peer_->CallProcess(actor_.String(), Request({Input("default", second)}));
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_TRUE((*next)->Wait(30s));
    states = (*next)->Decoded<api::ActorProcessingState>();
    // A request that was turned away ends without a state, and its reason is in the end message.
    // Anything but the two busy answers is a real failure and is not tried again.
    if (states.empty()) {
      ASSERT_TRUE((*next)->End().has_value());
      const std::string busy = (*next)->End()->Message;
      ASSERT_TRUE(busy == "No worker available" || busy == "too many pending requests") << busy;
      std::this_thread::sleep_for(200ms);
    }
  }
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
  Sent got = SentTo("default");
  // Exactly one forward, that of the second envelope, shows that the cancelled request sent
  // nothing even though the worker had accepted it.
  ASSERT_EQ(got.requests.size(), 1u);
  EXPECT_EQ(got.requests[0].Envelope->ID, second.ID);
}

}  // namespace
}  // namespace tovu
