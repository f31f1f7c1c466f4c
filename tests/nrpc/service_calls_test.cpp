// The request/reply and publish methods of the bus service clients against
// the bus peer over a real TLS nats-server: subjects, requests (read back with
// libprotobuf), replies, error replies, time-outs, refused subject
// parameters and the call metrics.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "service_test_util.h"
#include "support/thread_states.h"

namespace tovu::svctest {
namespace {

using rpctest::RpcTest;

// Puts the client under test and a bus peer on the same server, so whatever the peer records has
// really crossed the wire. Tests read the metrics before and after a call and compare the
// difference, which keeps counts left by earlier calls out of the result.
class ServiceCallsTest : public RpcTest {
 protected:
  // The base SetUp has to run first, as conn_, server_ and certs_ are used right after it. A
  // failed ASSERT here makes gtest skip the test body, so no test runs with a null peer_.
  void SetUp() override {
    RpcTest::SetUp();
    api_ = api::NewClient(conn_);
    peer_ = MustConnectPeer(*server_, *certs_);
    ASSERT_NE(peer_, nullptr);
  }

  // Runs each case in `encoding`: the peer checks subject and request and
  // answers; the call returns the answer and is counted.
  void RunUnary(const std::vector<UnaryCase>& cases, const std::string& encoding) {
    // A failed ASSERT returns from the whole function and the remaining cases do not run; a failed
    // EXPECT lets the loop go on. The trace names the method and encoding in either case.
    for (const UnaryCase& c : cases) {
      SCOPED_TRACE(c.method + " " + encoding);
      // Only encodings other than protobuf add a token: "tovu.default.registration.register" stays
      // as it is for protobuf and becomes "tovu.default.registration.register.json" for JSON.
      std::string subject = encoding == "protobuf" ? c.subject : c.subject + "." + encoding;
      // The peer must be subscribed before the call is made, otherwise the request would find
      // nobody to answer it.
      ASSERT_FALSE(peer_->Serve(subject, {c.answer}));
      CallCounts before = Counts(c.service, c.method, encoding);

      base::Result<std::string> got = c.call();
      ASSERT_TRUE(got) << got.error().Message();
      // A null reply marks a method that returns no record, and the expected result is then the
      // empty string. Otherwise both sides are compared in binary form, whatever encoding
      // travelled on the bus.
      EXPECT_EQ(*got, c.reply != nullptr ? Wire(*c.reply) : "");

      // Waiting for one message and then requiring a size of exactly one also catches a request
      // that had been sent twice by then.
      ASSERT_TRUE(peer_->WaitForMessages(subject, 1, 5s));
      std::vector<testsupport::ReceivedMsg> msgs = peer_->Messages(subject);
      ASSERT_EQ(msgs.size(), 1u);
      // Points into msgs, so the vector has to stay unchanged while req is in use.
      const testsupport::ReceivedMsg* req = &msgs[0];
      EXPECT_EQ(req->subject, subject);
      // A request must name a subject for its answer; the publish test further down checks the
      // opposite.
      EXPECT_FALSE(req->reply.empty());
      if (encoding == "protobuf") {
        ExpectSameRecord(req->data, *c.request);
      } else {
        // Read back with our JSON reader; libprotobuf's JSON takes
        // identifiers as base64, not as their text form.
        std::unique_ptr<record::Message> back = c.request->New();
        // New() supplies an empty record of the request's own type, which lets one loop decode
        // requests of every type. The raw text is printed if decoding or the comparison fails.
        ASSERT_FALSE(nrpc::Decode(encoding, req->data.view(), back.get())) << req->data.str();
        EXPECT_EQ(Wire(*back), Wire(*c.request)) << req->data.str();
      }

      CallCounts after = Counts(c.service, c.method, encoding);
      // One successful call moves both success and observed by exactly one and leaves call_fail
      // alone.
      EXPECT_EQ(after.success, before.success + 1);
      EXPECT_EQ(after.observed, before.observed + 1);
      EXPECT_EQ(after.call_fail, before.call_fail);
    }
  }

  // gtest creates a new fixture object for each test, so an encoding or time-out set on this
  // client does not carry over to the next test.
  std::unique_ptr<api::Client> api_;
  std::unique_ptr<testsupport::BusPeer> peer_;
};

// Every request/reply method, through the aggregate's clients and the ones
// it makes per call.
class AllUnaryMethods {
 public:
  // Fills the requests and replies with recognisable values. A field lost on the way shows up in
  // the comparison only if it was set to something other than its default. The identifiers are new
  // for each instance, so subjects that contain one differ between the protobuf and JSON runs.
  explicit AllUnaryMethods(api::Client& api) : api_(api) {
    actor_ = NewID().String();
    account_ = NewID().String();
    emitter_ = NewID().String();

    state_.Context = Context(NewID(), "node-7");
    state_.Status = api::ActorProcessingState_Status::ERROR;
    state_.Messages = {LogLine("it failed", api::LogLevel::ERROR)};
    log_.EnvelopeID = NewID();
    log_.Context = Context(NewID(), "node-8");
    log_.Messages = {LogLine("one"), LogLine("two", api::LogLevel::NOTICE)};
    actors_.Actors = {ActorRec("a1"), ActorRec("a2", api::Actor_Kind::EMITTER)};
    token_req_.ExpiresIn = 3600;
    token_req_.InvalidateToken = "old-token";
    token_.Token = "new-token";
    account_rec_.ID = NewID();
    account_rec_.Name = "acme";
    account_rec_.Type = api::Account_Type::ACTOR;
    account_rec_.Status = api::Account_Status::ENABLED;
    env_state_req_.ID = NewID();
    env_state_.ProcessID = NewID();
    env_state_.Status = api::Process_Status::DONE;
    env_state_.Errors = {LogLine("late")};
    ack_req_.ProcessID = NewID();
    output_.Context = Context(NewID(), "node-9");
    output_.Output = "out";
    output_.Envelope = Fragment("t", "payload");
    ack_.ID = NewID();
    ack_.Status = api::EnvelopeAck_ReceptionStatus::ACCEPTED;
    ack_.Reason = "fine";
    reg_req_.Name = "acme";
    reg_req_.Type = api::Account_Type::ACTOR;
    reg_req_.CSR = "-----BEGIN CERTIFICATE REQUEST-----";
    reg_req_.ActorList = {ActorRec("w")};
    reg_.ID = NewID();
    reg_.RegistrationStatus = api::Registration_Status::ACCEPTED;
    reg_.SignedCertificate = "cert";
    reg_.ServerCA = "ca";
  }

  // Each entry gives, in this order, method, service, subject without encoding suffix, expected
  // request, expected reply or nullptr, the peer's answer and the call itself. The entries point
  // at this object's records and their lambdas capture this, so the object must outlive the
  // returned vector and must not be moved meanwhile.
  std::vector<UnaryCase> Cases() {
    const std::string d = "tovu.default.";
    return {
        {"ProcessingEnd", "Director", d + "director.processingend." + actor_, &state_, nullptr,
         testsupport::Answer::Record(void_), [this] { return WireOf(api_.Director->ProcessingEnd(actor_, state_)); }},
        {"Log", "Director", d + "director.log." + actor_, &log_, nullptr, testsupport::Answer::Record(void_),
         [this] { return WireOf(api_.Director->Log(actor_, log_)); }},
        {"GetActors", "ClientAPI", d + "client." + account_ + ".getactors", &void_, &actors_,
         testsupport::Answer::Record(actors_), [this] { return WireOf(api_.NewClientAPI(account_).GetActors()); }},
        {"GetSessionToken", "ClientAPI", d + "client." + account_ + ".getsessiontoken", &token_req_, &token_,
         testsupport::Answer::Record(token_),
         [this] {
           // The shared ClientAPI client needs its account before the call, as the account is a
           // token of the subject. GetActors above takes the other route and makes a client for
           // the account on the spot.
           api_.SetClientAPIParams(account_);
           return WireOf(api_.ClientAPI->GetSessionToken(token_req_));
         }},
        {"WhoAmI", "WhoAmI", d + "client.whoami.acme", &void_, &account_rec_, testsupport::Answer::Record(account_rec_),
         [this] { return WireOf(api_.WhoAmI->WhoAmI("acme")); }},
        {"GetEnvelopeState", "ProcessState", d + "processstate.getenvelopestate." + emitter_, &env_state_req_,
         &env_state_, testsupport::Answer::Record(env_state_),
         [this] { return WireOf(api_.ProcessState->GetEnvelopeState(emitter_, env_state_req_)); }},
        {"AckResult", "ProcessState", d + "processstate.ackresult." + emitter_, &ack_req_, nullptr,
         testsupport::Answer::Record(void_),
         [this] { return WireOf(api_.ProcessState->AckResult(emitter_, ack_req_)); }},
        {"Output", "Broker", d + "broker." + actor_ + ".output", &output_, &ack_, testsupport::Answer::Record(ack_),
         [this] { return WireOf(api_.NewBroker(actor_).Output(output_)); }},
        {"Register", "SvcRegistration", d + "registration.register", &reg_req_, &reg_,
         testsupport::Answer::Record(reg_), [this] { return WireOf(api_.SvcRegistration->Register(reg_req_)); }},
        {"Update", "SvcRegistration", d + "registration.update." + account_, &reg_req_, &reg_,
         testsupport::Answer::Record(reg_),
         [this] { return WireOf(api_.SvcRegistration->Update(account_, reg_req_)); }},
    };
  }

 private:
  // Not owned; the client must live as long as the cases are being run.
  api::Client& api_;
  // Text forms of fresh identifiers. Each is passed to the call and also built into the expected
  // subject, so the two must agree.
  std::string actor_, account_, emitter_;
  // Serves both as the expected request of methods that take no record and as the peer's answer
  // for methods that return none.
  nrpc::Void void_;
  api::ActorProcessingState state_;
  api::ActorLogRequest log_;
  api::ClientGetActorsReply actors_;
  api::GetSessionTokenRequest token_req_;
  api::SessionToken token_;
  api::Account account_rec_;
  api::GetEnvelopeStateRequest env_state_req_;
  api::EmitterEnvelopeState env_state_;
  api::AckResultRequest ack_req_;
  api::OutputRequest output_;
  api::EnvelopeAck ack_;
  api::RegistrationRequest reg_req_;
  api::Registration reg_;
};

TEST_F(ServiceCallsTest, EveryRequestReplyMethodInProtobuf) {
  // No encoding is set here, so the run also checks that protobuf is what a new client uses.
  AllUnaryMethods m(*api_);
  RunUnary(m.Cases(), "protobuf");
}

TEST_F(ServiceCallsTest, EveryRequestReplyMethodInJSON) {
  // Has to come before the calls. The clients made per call, through NewClientAPI and NewBroker,
  // are created only when a case's lambda runs, so they too must pick up JSON from the aggregate.
  api_->SetEncoding("json");
  AllUnaryMethods m(*api_);
  RunUnary(m.Cases(), "json");
}

TEST_F(ServiceCallsTest, PublishMethodsSendNoReplySubjectAndWaitForNothing) {
  const std::string actor = NewID().String();
  // The lambdas capture the actor by reference, which is fine because they are called only inside
  // this test.
  struct Case {
    std::string method;
    std::string subject;
    std::function<base::Error()> call;
  } cases[] = {
      {"ActorReady", "tovu.default.sentinel.actorready." + actor, [&] { return api_->Sentinel->ActorReady(actor); }},
      {"ActorLeaving", "tovu.default.sentinel.actorleaving." + actor,
       [&] { return api_->Sentinel->ActorLeaving(actor); }},
  };
  // A publish never waits for an answer: with a call time-out far longer than
  // any scheduling delay, a publish that waited would show plainly.
  api_->SetTimeout(60s);
  // Both methods take the actor as the last token of the subject and send an empty record.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The peer only listens: nobody ever answers a publish.
    ASSERT_FALSE(peer_->Watch(c.subject));
    // Taken after the peer has begun to listen and before the publish, so the difference covers
    // this one call.
    CallCounts before = Counts("Sentinel", c.method);
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(c.call());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the call time-out
    ASSERT_TRUE(peer_->WaitForMessages(c.subject, 1, 5s));
    std::vector<testsupport::ReceivedMsg> msgs = peer_->Messages(c.subject);
    ASSERT_EQ(msgs.size(), 1u);
    const testsupport::ReceivedMsg* msg = &msgs[0];
    EXPECT_EQ(msg->subject, c.subject);
    // An empty reply subject is what tells a publish from a request on the wire.
    EXPECT_EQ(msg->reply, "");
    EXPECT_EQ(msg->data.size(), 0u);  // Void
    CallCounts after = Counts("Sentinel", c.method);
    // A publish has no answer to confirm it, yet it is counted like a successful request: success
    // and observed each go up by one.
    EXPECT_EQ(after.success, before.success + 1);
    EXPECT_EQ(after.observed, before.observed + 1);
  }
}

TEST_F(ServiceCallsTest, ErrorReplyComesBackAsTheRecordAndCountsCallFail) {
  const std::string actor = NewID().String();
  for (const std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    // A new client for each round, with the encoding set on the client itself instead of on the
    // aggregate; both ways have to lead to the right subject and metrics.
    api::BrokerClient broker = api_->NewBroker(actor);
    broker.SetEncoding(enc);
    std::string subject = "tovu.default.broker." + actor + ".output" + (enc == "json" ? ".json" : "");
    // The peer answers with an error record in place of the EnvelopeAck, so the client has to tell
    // the two apart in either encoding.
    ASSERT_FALSE(
        peer_->Serve(subject, {testsupport::Answer::Error(nrpc::Error_Type::SERVERTOOBUSY, "No worker available")}));
    CallCounts before = Counts("Broker", "Output", enc);
    auto ack = broker.Output(api::OutputRequest());
    ASSERT_FALSE(ack);
    // The pointer is null if the failure was not an error reply, for instance a time-out; the
    // ASSERT then prints what it was. It is used only while ack is alive.
    const nrpc::Error* rec = nrpc::AsRPCError(ack.error());
    ASSERT_NE(rec, nullptr) << ack.error().Message();
    EXPECT_EQ(rec->Type, nrpc::Error_Type::SERVERTOOBUSY);
    // The text is the type's name, then " error: ", then the message the peer sent.
    EXPECT_EQ(ack.error().Message(), "SERVERTOOBUSY error: No worker available");
    CallCounts after = Counts("Broker", "Output", enc);
    EXPECT_EQ(after.call_fail, before.call_fail + 1);
    EXPECT_EQ(after.success, before.success);
    // Only success feeds the observed count, so an error reply must leave it where it was although
    // an answer did arrive.
    EXPECT_EQ(after.observed, before.observed);
  }
}

TEST_F(ServiceCallsTest, UnansweredCallTimesOutAndCountsCallFail) {
  api_->SetTimeout(200ms);
  CallCounts before = Counts("WhoAmI", "WhoAmI");
  auto start = std::chrono::steady_clock::now();
  // Nobody subscribes to this subject. The call must still end with the time-out error and not
  // with a quicker report that there are no responders.
  auto acc = api_->WhoAmI->WhoAmI("nobody-serves-this");
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error(), nrpc::ErrTimeout);
  // The lower bound shows that the call really waited. It lies 50ms under the 200ms time-out to
  // allow for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  CallCounts after = Counts("WhoAmI", "WhoAmI");
  EXPECT_EQ(after.call_fail, before.call_fail + 1);
  EXPECT_EQ(after.observed, before.observed);
}

TEST_F(ServiceCallsTest, UnknownEncodingFailsBeforeSending) {
  api_->SetEncoding("xml");
  // Metrics are kept under the encoding's name even when that encoding does not exist, so the
  // failed call is looked up under "xml".
  CallCounts before = Counts("SvcRegistration", "Register", "xml");
  auto reg = api_->SvcRegistration->Register(api::RegistrationRequest());
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().Message(), "Invalid encoding: xml");
  EXPECT_EQ(Counts("SvcRegistration", "Register", "xml").call_fail, before.call_fail + 1);
}

// Parameters that would add tokens or wildcards to a subject are refused
// before anything is sent; identifiers in their text form always pass (every
// other test sends them).
TEST_F(ServiceCallsTest, BadSubjectParametersAreRefusedAndNothingIsSent) {
  // The wildcard matches every subject below "tovu", so a message sent by mistake is recorded
  // wherever its bad parameter would have led it.
  ASSERT_FALSE(peer_->Watch("tovu.>"));
  // Keeps the test short if a parameter does slip through: a request without an answer then costs
  // 300ms.
  api_->SetTimeout(300ms);
  // Fills the other place in methods with two parameters, so that a refusal can only be due to the
  // bad one.
  const std::string good = NewID().String();
  // An empty value would leave an empty token. "a.b" would turn the five tokens of
  // "tovu.default.broker.X.output" into six. "*" and ">" are wildcards. Blanks, tabs and line ends
  // separate fields or commands in the NATS text protocol.
  const std::vector<std::string> bad = {"", "a.b", "*", ">", "acme.>", "a b", "tab\there", "line\nfeed", "\r"};

  // One entry per parameter, so methods with two parameters appear once for each place tested.
  // ErrOf reduces calls that return a value to their error, which gives all entries one signature.
  // Handlers and similar arguments are nullptr, as a refused call has to return before it needs
  // them.
  std::vector<std::pair<std::string, std::function<base::Error(const std::string&)>>> calls = {
      {"ProcessingEnd", [&](const std::string& p) { return api_->Director->ProcessingEnd(p, {}); }},
      {"Log", [&](const std::string& p) { return api_->Director->Log(p, {}); }},
      {"GetActors", [&](const std::string& p) { return ErrOf(api_->NewClientAPI(p).GetActors()); }},
      {"GetSessionToken", [&](const std::string& p) { return ErrOf(api_->NewClientAPI(p).GetSessionToken({})); }},
      {"WhoAmI", [&](const std::string& p) { return ErrOf(api_->WhoAmI->WhoAmI(p)); }},
      {"GetEnvelopeState", [&](const std::string& p) { return ErrOf(api_->ProcessState->GetEnvelopeState(p, {})); }},
      {"AckResult", [&](const std::string& p) { return api_->ProcessState->AckResult(p, {}); }},
      {"Output", [&](const std::string& p) { return ErrOf(api_->NewBroker(p).Output({})); }},
      {"Update", [&](const std::string& p) { return ErrOf(api_->SvcRegistration->Update(p, {})); }},
      {"ActorReady", [&](const std::string& p) { return api_->Sentinel->ActorReady(p); }},
      {"ActorLeaving", [&](const std::string& p) { return api_->Sentinel->ActorLeaving(p); }},
      {"Retrieve kind",
       [&](const std::string& p) { return api_->EnvelopeStorage->Retrieve(nullptr, p, good, {}, nullptr); }},
      {"Retrieve id",
       [&](const std::string& p) { return api_->EnvelopeStorage->Retrieve(nullptr, "actor", p, {}, nullptr); }},
      {"List", [&](const std::string& p) { return api_->ProcessState->List(nullptr, p, {}, nullptr); }},
      {"GetRunningActorRequestList",
       [&](const std::string& p) { return api_->Director->GetRunningActorRequestList(nullptr, p, nullptr); }},
      {"Process", [&](const std::string& p) { return api_->NewActorAgent(p).Process(nullptr, {}, nullptr); }},
      {"EnvelopeStates emitter",
       [&](const std::string& p) { return ErrOf(api_->ProcessState->EnvelopeStatesSubscribe(p, good, nullptr)); }},
      {"EnvelopeStates envelope",
       [&](const std::string& p) { return ErrOf(api_->ProcessState->EnvelopeStatesSubscribeSync(good, p)); }},
      {"EnvelopeStates chan",
       [&](const std::string& p) { return ErrOf(api_->ProcessState->EnvelopeStatesSubscribeChan(p, good)); }},
      {"EnvelopeStatesSubject",
       [&](const std::string& p) { return ErrOf(api_->ProcessState->EnvelopeStatesSubject(good, p)); }},
  };
  for (const auto& [name, call] : calls) {
    for (const std::string& p : bad) {
      SCOPED_TRACE(name + " with \"" + p + "\"");
      // A set error means refused. The message is checked as well, because a time-out or an
      // unknown encoding would also give an error.
      base::Error err = call(p);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("Invalid subject parameter"), std::string::npos) << err.Message();
    }
  }
  // Anything sent reached the peer before the answer to its own flush.
  ASSERT_FALSE(conn_->Flush(5s));
  // The flush above brought anything the client sent to the server; this one brings anything the
  // server forwarded to the peer's connection. The order matters: the other way round, a late
  // message could still be on its way.
  ASSERT_FALSE(peer_->Conn()->Flush(5s));
  // The peer's own threads may still be recording what arrived, so the list is read only when they
  // are idle.
  EXPECT_TRUE(testsupport::WaitOthersAsleep());
  std::vector<testsupport::ReceivedMsg> leaked = peer_->Messages("tovu.>");
  // gtest evaluates the streamed text only on failure, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(leaked.empty()) << "sent on " << leaked.front().subject;
}

// The two kinds of call use different counters: a refused request adds to call_fail, a refused
// stream to error. Neither kind of refusal may pass unseen in the metrics.
TEST_F(ServiceCallsTest, RefusedParametersCountAsFailedCalls) {
  CallCounts unary = Counts("Broker", "Output");
  CallCounts stream = Counts("EnvelopeStorage", "Retrieve");
  EXPECT_TRUE(ErrOf(api_->NewBroker("a.b").Output({})));
  EXPECT_TRUE(api_->EnvelopeStorage->Retrieve(nullptr, "x y", "z", {}, nullptr));
  EXPECT_EQ(Counts("Broker", "Output").call_fail, unary.call_fail + 1);
  EXPECT_EQ(Counts("EnvelopeStorage", "Retrieve").error, stream.error + 1);
  // A refused stream never ran, so nothing may be added to its observed count.
  EXPECT_EQ(Counts("EnvelopeStorage", "Retrieve").observed, stream.observed);
}

}  // namespace
}  // namespace tovu::svctest
