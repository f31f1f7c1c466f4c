// The actor-agent request handler against a real TLS nats-server, called by
// the bus test peer: decoding, streamed replies, error replies, what is
// dropped, and the server-side metrics.

#include "api/actor_agent_handler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "actor_agent_test_util.h"
#include "api/rpc_metrics.h"
#include "base/format.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"

namespace tovu::api {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::CallOptions;
using testsupport::SameAsOurs;
using testsupport::SameAsText;
using testutil::Eventually;
using testutil::ScriptedServer;
using testutil::ServedActor;
using testutil::ServerRequests;
using testutil::ServerTimings;

// How long we look for a reply that must not come.
constexpr auto kNoReplyWindow = 500ms;

// Adds at most one served actor to the connection and peer that the suite makes for each test.
// Requests go from peer_ through the server to actor_, which answers over conn_.
class ActorAgentHandlerTest : public testutil::ActorAgentSuite<ActorAgentHandlerTest> {
 protected:
  void TearDown() override {
    // The actor goes first: its destructor unsubscribes and closes the pool, which should happen
    // while conn_ is still open. The base class then closes conn_.
    actor_.reset();
    ActorAgentSuite::TearDown();
  }

  void Serve(std::shared_ptr<ActorAgentServer> server) {
    // Every actor gets a fresh pool with a single worker, so a held or slow call keeps the next
    // one from running.
    actor_ = std::make_unique<ServedActor>(conn_, std::move(server), testutil::ProgramPool());
  }

  // A request/reply exchange from the peer; the reply or the NATS error.
  base::Result<nrpc::Msg> Ask(const std::string& subject, base::Bytes payload, base::Duration timeout = 5s) {
    return peer_->Conn()->Request(subject, payload.view(), timeout);
  }

  std::unique_ptr<ServedActor> actor_;
};

base::Bytes Encoded(const record::Message& m, std::string_view enc = "protobuf") {
  // EXPECT is used because ASSERT cannot return from a function with a result. On failure the
  // caller gets empty bytes and the test is already marked as failed.
  auto b = nrpc::Encode(enc, m);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : base::Bytes();
}

TEST_F(ActorAgentHandlerTest, SubjectOfEveryActor) {
  // The null pool does no harm because only Subject is called. The "*" stands for any one actor
  // name, whereas ServedActor subscribes to the subjects of actor "A" alone.
  auto h = NewActorAgentConcurrentHandler(nullptr, conn_, std::make_shared<ScriptedServer>());
  EXPECT_EQ(h->Subject(), "tovu.default.actoragent.*.>");
}

TEST_F(ActorAgentHandlerTest, ProcessStreamsStatesThenEOS) {
  auto server = std::make_shared<ScriptedServer>(
      [](const base::ContextPtr&, const ActorProcessRequest& req, const ActorProcessReplyFunc& reply) {
        reply(testutil::State(ActorProcessingState_Status::RUNNING, req.Context->NodeID));
        reply(testutil::State(ActorProcessingState_Status::SUCCESS, req.Context->NodeID));
        return base::Error();
      });
  Serve(server);
  // The metrics are totals for the whole process and other tests add to them, so the tests note
  // the value beforehand and check the difference.
  double success = ServerRequests("process", "protobuf", "success");
  uint64_t timed = ServerTimings("process");

  ActorProcessRequest req = testutil::SampleRequest("node-7");
  auto call = peer_->CallProcess("A", req);
  ASSERT_TRUE(call) << call.error().Message();
  ASSERT_TRUE((*call)->Wait(testutil::kPatience));

  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].Context->NodeID, "node-7");
  EXPECT_EQ(server->Requests()[0].Context->ProcessID, req.Context->ProcessID);
  ASSERT_EQ(server->Requests()[0].Inputs.size(), 1u);
  EXPECT_EQ(server->Requests()[0].Inputs[0].Name, "in");

  std::vector<base::Bytes> records = (*call)->Records();
  ASSERT_EQ(records.size(), 2u);
  std::string diff;
  // The first record is compared with our own encoding of the same state, the second with a
  // message written out as text, so that an error shared by our encoder and decoder would still
  // show.
  EXPECT_TRUE(SameAsOurs(testutil::State(ActorProcessingState_Status::RUNNING, "node-7"), records[0].view(), &diff))
      << diff;
  EXPECT_TRUE(SameAsText("tovu.ActorProcessingState",
                         "context { processID: \"\\x6b\\xa7\\xb8\\x10\\x9d\\xad\\x11\\xd1\\x80\\xb4\\x00\\xc0"
                         "\\x4f\\xd4\\x30\\xc8\" nodeID: \"node-7\" } status: SUCCESS",
                         records[1].view(), &diff))
      << diff;
  ASSERT_TRUE((*call)->End().has_value());
  EXPECT_EQ((*call)->End()->Type, nrpc::Error_Type::EOS);
  // The end record counts the two states sent before it and leaves itself out.
  EXPECT_EQ((*call)->End()->MsgCount, 2u);
  // The peer can see the end record before the server has updated its metrics, hence the polling.
  // The success counter is then read just once, which relies on the request being counted before
  // its time is recorded.
  EXPECT_TRUE(Eventually([&] { return ServerTimings("process") == timed + 1; }));
  EXPECT_EQ(ServerRequests("process", "protobuf", "success"), success + 1);
}

TEST_F(ActorAgentHandlerTest, JSONRequestIsAnsweredInJSONAndKeptAlive) {
  // Runs past two keep-alive ticks; the peer's JSON heartbeats must be read
  // as heartbeats, or the stream context would end.
  auto server = std::make_shared<ScriptedServer>(
      [](const base::ContextPtr& ctx, const ActorProcessRequest& req, const ActorProcessReplyFunc& reply) {
        reply(testutil::State(ActorProcessingState_Status::RUNNING, req.Context->NodeID));
        // WaitFor returns true only if the context ends within the 2.5 s. The script then fails,
        // and the call ends with an error record instead of EOS.
        if (ctx->Done().WaitFor(2500ms)) return base::Errorf("canceled: %s", ctx->Err());
        return base::Error();
      });
  Serve(server);
  double success = ServerRequests("process", "json", "success");
  CallOptions opts;
  opts.encoding = "json";
  auto call = peer_->CallProcess("A", testutil::SampleRequest("node-j"), opts);
  ASSERT_TRUE(call) << call.error().Message();
  ASSERT_TRUE((*call)->Wait(testutil::kPatience));

  ASSERT_EQ(server->Requests().size(), 1u);
  EXPECT_EQ(server->Requests()[0].Context->NodeID, "node-j");
  std::vector<base::Bytes> records = (*call)->Records();
  ASSERT_EQ(records.size(), 1u);
  // The opening brace shows that the streamed states are JSON too, and not only the request.
  EXPECT_EQ(records[0].str().front(), '{');
  EXPECT_NE(records[0].str().find("\"nodeID\":\"node-j\""), std::string::npos) << records[0].str();
  ASSERT_TRUE((*call)->End().has_value());
  EXPECT_EQ((*call)->End()->Type, nrpc::Error_Type::EOS) << (*call)->End()->Message;
  EXPECT_EQ((*call)->End()->MsgCount, 1u);
  EXPECT_GE((*call)->KeepAlives(), 1);  // the single byte 0x00, also in JSON
  EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "json", "success") == success + 1; }));
}

TEST_F(ActorAgentHandlerTest, HandlerOutcomesBecomeErrorRecords) {
  struct Case {
    const char* what;
    ScriptedServer::Script script;
    nrpc::Error_Type type;
    std::string message;
  };
  // An ordinary error is sent as CLIENT with its text, an nrpc error keeps its own type, and an
  // exception becomes SERVER with its what() text. The throwing lambda needs its written return
  // type: without a return statement it would be deduced as void and not fit Script.
  std::vector<Case> cases = {
      {"ordinary error",
       [](auto&, auto&, auto&) { return base::Error::New("disk full"); },
       nrpc::Error_Type::CLIENT, "disk full"},
      {"error record passes through",
       [](auto&, auto&, auto&) { return nrpc::NewRPCError(nrpc::Error_Type::SERVER, "broken"); },
       nrpc::Error_Type::SERVER, "broken"},
      {"fault",
       [](auto&, auto&, auto&) -> base::Error { throw std::runtime_error("boom"); },
       nrpc::Error_Type::SERVER, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Serve(std::make_shared<ScriptedServer>(c.script));
    // Read anew in each round, since all three outcomes raise the same handler_fail counter by
    // one.
    double failed = ServerRequests("process", "protobuf", "handler_fail");
    auto call = peer_->CallProcess("A", testutil::SampleRequest());
    ASSERT_TRUE(call) << call.error().Message();
    ASSERT_TRUE((*call)->Wait(testutil::kPatience));
    ASSERT_TRUE((*call)->End().has_value());
    EXPECT_EQ((*call)->End()->Type, c.type);
    EXPECT_EQ((*call)->End()->Message, c.message);
    EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "protobuf", "handler_fail") == failed + 1; }));
    // Assigning to actor_ in Serve builds the new actor before destroying the old one. Resetting
    // here keeps two of them from being subscribed in queue group "A" at the same time.
    actor_.reset();
  }
}

TEST_F(ActorAgentHandlerTest, RequestsAnsweredAtOnceWithAnError) {
  auto server = std::make_shared<ScriptedServer>();
  Serve(server);
  base::Bytes garbage = base::Bytes::FromString("\x0a\x05\x01");  // a length past the end

  // The counted fields are the labels of the request counter and timed_method is the label of the
  // timing metric. They are kept apart because the two metrics name the same request differently.
  struct Case {
    const char* what;
    std::string subject;
    base::Bytes payload;
    std::string message_prefix;
    std::string counted_method, counted_encoding, counted_result;
    std::string timed_method;
  };
  // Labels are compared exactly, including case: an undecodable payload is counted under "Process"
  // but timed under "process". An unknown method is counted under "ActorAgent" with an empty
  // encoding and timed as "unknown".
  std::vector<Case> cases = {
      {"unknown method", "tovu.default.actoragent.A.stop", Encoded(testutil::SampleRequest()), "unknown name: stop",
       "ActorAgent", "", "name_fail", "unknown"},
      {"undecodable payload", "tovu.default.actoragent.A.process", garbage, "bad request received: ", "Process",
       "protobuf", "unmarshal_fail", "process"},
      {"undecodable JSON", "tovu.default.actoragent.A.process.json", base::Bytes::FromString("{\"nope\":1}"),
       "bad request received: ", "Process", "json", "unmarshal_fail", "process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double counted = ServerRequests(c.counted_method, c.counted_encoding, c.counted_result);
    uint64_t timed = ServerTimings(c.timed_method);
    auto reply = Ask(c.subject, c.payload);
    ASSERT_TRUE(reply) << reply.error().Message();
    // The error reply comes in the encoding of the request's subject, so it has to be decoded the
    // same way: protobuf for the plain "process" subject, JSON for the one ending in ".json".
    std::string enc = testsupport::EncodingOfSubject(c.subject);
    // Only a target for DecodeReply, as an error record is expected and not a result.
    nrpc::Void v;
    base::Error err = nrpc::DecodeReply(enc, reply->data.view(), &v);
    const nrpc::Error* rec = nrpc::AsRPCError(err);
    // AsRPCError gives null for an error that is no nrpc record, so this must stop the test before
    // rec is used.
    ASSERT_NE(rec, nullptr) << reply->data.str();
    EXPECT_EQ(rec->Type, nrpc::Error_Type::CLIENT);
    // Only the start is compared, because the decoder's own wording follows "bad request received:
    // ".
    EXPECT_TRUE(rec->Message.starts_with(c.message_prefix)) << "[" << rec->Message << "]";
    EXPECT_TRUE(Eventually([&] { return ServerTimings(c.timed_method) == timed + 1; }));
    EXPECT_EQ(ServerRequests(c.counted_method, c.counted_encoding, c.counted_result), counted + 1);
  }
  // None of these requests may reach the actor's Process.
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ActorAgentHandlerTest, MessagesThatGetNoReply) {
  auto server = std::make_shared<ScriptedServer>();
  Serve(server);
  // A request in an unknown encoding is counted twice: once as "Process" when decoding fails, and
  // once as "process" when the call ends without a reply.
  double unknown_enc = ServerRequests("Process", "unknown", "unmarshal_fail");
  double unknown_enc_fail = ServerRequests("process", "unknown", "handler_fail");

  // A tail too long: dropped, nothing counted. An encoding nobody knows: the
  // payload cannot be decoded and the error reply cannot be encoded.
  for (std::string subject : {"tovu.default.actoragent.A.process.json.x", "tovu.default.actoragent.A.process.xml"}) {
    SCOPED_TRACE(subject);
    auto reply = Ask(subject, Encoded(testutil::SampleRequest()), kNoReplyWindow);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), nrpc::ErrTimeout);
  }
  // Two messages were sent but the counter rises by one, since the subject with the extra tail is
  // dropped uncounted.
  EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "unknown", "handler_fail") == unknown_enc_fail + 1; }));
  EXPECT_EQ(ServerRequests("Process", "unknown", "unmarshal_fail"), unknown_enc + 1);
  EXPECT_TRUE(server->Requests().empty());
}

TEST_F(ActorAgentHandlerTest, SubjectValuesNeverMakeNewSeries) {
  Serve(std::make_shared<ScriptedServer>());
  // Make sure the fixed series exist, then count.
  ASSERT_TRUE(Ask("tovu.default.actoragent.A.warmup", base::Bytes()));
  ASSERT_TRUE(Eventually([&] { return ServerTimings("unknown") > 0; }));
  ASSERT_FALSE(Ask("tovu.default.actoragent.A.process.warmup", Encoded(testutil::SampleRequest()), kNoReplyWindow));
  ASSERT_TRUE(Eventually([&] { return ServerRequests("process", "unknown", "handler_fail") > 0; }));
  // Taken only after both "unknown" series exist. Otherwise the first round below would create
  // them and the comparison at the end would fail.
  size_t timing_series = serverHETForActorAgent().SeriesCount();
  size_t request_series = serverRequestsForActorAgent().SeriesCount();
  uint64_t unknown = ServerTimings("unknown");
  double unknown_enc = ServerRequests("process", "unknown", "handler_fail");

  // Ten new method names and ten new encodings. The published requests carry a literal reply
  // subject because one without it would be dropped before being counted.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(Ask(base::Sprintf("tovu.default.actoragent.A.m%d", i), base::Bytes()));
    // Unknown encodings get no reply (see above); they are counted all the same.
    peer_->Publish(base::Sprintf("tovu.default.actoragent.A.process.e%d", i), Encoded(testutil::SampleRequest()).view(),
                   "peer.reply.sink");
  }
  // Waiting for all twenty messages to be counted comes first, so that the series are compared
  // after the server has dealt with them.
  EXPECT_TRUE(Eventually([&] { return ServerTimings("unknown") == unknown + 10; }));
  EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "unknown", "handler_fail") == unknown_enc + 10; }));
  EXPECT_EQ(serverHETForActorAgent().SeriesCount(), timing_series);
  EXPECT_EQ(serverRequestsForActorAgent().SeriesCount(), request_series);
  // Count gives nullopt for a series that does not exist, so "m3" was not used as a label.
  EXPECT_EQ(serverHETForActorAgent().Count({"m3"}), std::nullopt);
}

TEST_F(ActorAgentHandlerTest, NonLiteralReplySubjectsAreDroppedBeforeQueuing) {
  // The worker is held by a first request. Had a dropped request been
  // queued, the scheduler would hold it and the last request below would be
  // refused "too many pending requests"; instead it waits and runs.
  auto server = std::make_shared<ScriptedServer>(nullptr, /*hold=*/true);
  Serve(server);
  double all_success = ServerRequests("process", "protobuf", "success");

  auto first = peer_->CallProcess("A", testutil::SampleRequest("first"));
  ASSERT_TRUE(first) << first.error().Message();
  // Call 0 has to be inside Process before anything else is sent, or the worker might still be
  // free.
  ASSERT_TRUE(server->WaitStarted(0));
  Settle();  // the scheduler goes back to waiting

  // The payload is valid, so the reply subject is the only reason to drop these requests.
  base::Bytes payload = Encoded(testutil::SampleRequest("dropped"));
  // Two reply subjects with wildcards, to which nothing can be published, and a request with no
  // reply subject at all.
  for (std::string reply : {"_INBOX.x.*", "_INBOX.>", ""}) {
    ASSERT_FALSE(peer_->Publish("tovu.default.actoragent.A.process", payload.view(), reply));
  }
  ASSERT_FALSE(peer_->Conn()->Flush(5s));
  auto last = peer_->CallProcess("A", testutil::SampleRequest("last"));
  ASSERT_TRUE(last) << last.error().Message();
  Settle();  // the dropped requests and the last one have come
  server->Release(0);
  // Gate 1 can be opened before the second call starts: the signal stays closed, so that call
  // passes straight through.
  server->Release(1);

  ASSERT_TRUE((*first)->Wait(testutil::kPatience));
  ASSERT_TRUE((*last)->Wait(testutil::kPatience));
  ASSERT_TRUE((*last)->End().has_value());
  EXPECT_EQ((*last)->End()->Type, nrpc::Error_Type::EOS) << (*last)->End()->Message;
  std::vector<ActorProcessRequest> got = server->Requests();
  // Exactly two calls, and the second is "last": a dropped request that had run would show up here
  // with the node "dropped".
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Context->NodeID, "first");
  EXPECT_EQ(got[1].Context->NodeID, "last");
  EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "protobuf", "success") == all_success + 2; }));
}

TEST_F(ActorAgentHandlerTest, FailedFinalReplyCountsSendreplyFail) {
  // The handler fails and its connection is gone by the time the final
  // reply is published.
  nrpc::NatsConnPtr own = env_->Connect();
  ASSERT_NE(own, nullptr);
  auto server = std::make_shared<ScriptedServer>([own](auto&, auto&, auto&) {
    own->Close();
    return base::Error::New("failed");
  });
  double sendreply = ServerRequests("process", "protobuf", "sendreply_fail");
  double failed = ServerRequests("process", "protobuf", "handler_fail");
  {
    ServedActor actor(own, server, testutil::ProgramPool());
    CallOptions opts;
    // No reply can arrive any more, so the caller has to give up by itself after 1.5 s of silence.
    opts.silence_timeout = 1500ms;
    auto call = peer_->CallProcess("A", testutil::SampleRequest(), opts);
    ASSERT_TRUE(call) << call.error().Message();
    ASSERT_TRUE((*call)->Wait(testutil::kPatience));
    EXPECT_TRUE((*call)->TimedOut());
    EXPECT_FALSE((*call)->End().has_value());
    // The one call raises two counters. Only handler_fail is polled, so sendreply_fail has to be
    // counted before it.
    EXPECT_TRUE(Eventually([&] { return ServerRequests("process", "protobuf", "handler_fail") == failed + 1; }));
    EXPECT_EQ(ServerRequests("process", "protobuf", "sendreply_fail"), sendreply + 1);
  }
}

// Known names keep their own label and other values share one, which bounds the number of series.
// The match is by exact case, so "Process" counts as unknown.
TEST(ActorAgentLabels, FixedLabelForUnknownValues) {
  EXPECT_EQ(ActorAgentMethodLabel("process"), "process");
  EXPECT_EQ(ActorAgentMethodLabel("Process"), kUnknownLabelValue);
  EXPECT_EQ(ActorAgentMethodLabel("stop"), kUnknownLabelValue);
  EXPECT_EQ(ActorAgentEncodingLabel("protobuf"), "protobuf");
  EXPECT_EQ(ActorAgentEncodingLabel("json"), "json");
  // The empty encoding stays as it is, matching the empty label under which unknown methods are
  // counted.
  EXPECT_EQ(ActorAgentEncodingLabel(""), "");
  EXPECT_EQ(ActorAgentEncodingLabel("xml"), kUnknownLabelValue);
}

}  // namespace
}  // namespace tovu::api
