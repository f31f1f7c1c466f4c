// The control service clients against the bus peer over a real TLS
// nats-server: every method's subject, request (read back with libprotobuf)
// and reply, streamed replies with heartbeats up to the end of the stream,
// error replies, time-outs, and the call metrics of the control services.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api/control/client.h"
#include "api/control/rpc_metrics.h"
#include "api/control/schema.h"
#include "base/context.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "service_test_util.h"

namespace tovu::svctest {
namespace {

using rpctest::RpcTest;
namespace control = ::tovu::api::control;

// Reads one method's client metrics as a snapshot. Tests take one before and one after a call and
// compare the difference, because the counters may already hold calls made earlier in the process.
CallCounts ControlCounts(std::string_view service, std::string_view method, std::string_view encoding = "protobuf") {
  const api::RpcMetricVectors* v = control::ControlRpcMetrics(service);
  // EXPECT rather than ASSERT, since a gtest ASSERT can only return from a void function. An
  // unknown service therefore fails the test here and yields all-zero counts instead of a null
  // dereference.
  EXPECT_NE(v, nullptr) << service;
  CallCounts c;
  if (v == nullptr) return c;
  // A label combination without a value reads as zero, so a method that has not been called yet
  // gives a usable starting point.
  c.success = v->clientCalls->Value({method, encoding, "success"}).value_or(0);
  c.call_fail = v->clientCalls->Value({method, encoding, "call_fail"}).value_or(0);
  c.error = v->clientCalls->Value({method, encoding, "error"}).value_or(0);
  // The call time is labelled by method alone, while the counters also carry the encoding and the
  // outcome. Calls in protobuf and in JSON therefore add to the same observation count.
  c.observed = v->clientRCT->Count({method}).value_or(0);
  return c;
}

// Collects the records a streamed method hands to its callback, in binary
// form.
struct CollectedRecords {
  // Kept in order of arrival, so a test can match entry i with the i-th record the peer sent.
  std::vector<std::string> records;
  // The record type has to be named by the caller, as in Callback<control::TaskProgress>(),
  // because nothing in the arguments lets it be deduced.
  template <class R>
  api::StreamCallback<R> Callback() {
    // The callback holds a pointer to this collector, so the collector must stay alive and in
    // place until the streamed call has returned.
    return [this](const base::ContextPtr&, R rec) { records.push_back(Wire(rec)); };
  }
};

// Holds one client, one peer that plays the server, and a filled record for the requests and
// replies. The case tables point into these members, so a record must not be changed between
// building a table and running it, or the answer and the expectation would differ.
class ControlServiceTest : public RpcTest {
 protected:
  void SetUp() override {
    // Has to come first: the connection, server and certificates used below belong to the base
    // fixture.
    RpcTest::SetUp();
    control::RegisterSchema();
    control_ = control::NewClient(conn_);
    // The peer is connected separately from conn_, so a test can close the client's connection
    // without taking the peer's away.
    peer_ = MustConnectPeer(*server_, *certs_);
    ASSERT_NE(peer_, nullptr);

    account_.ID = NewID();
    account_.Name = "acme";
    account_.Type = api::Account_Type::ACTOR;
    account_.Status = api::Account_Status::ENABLED;
    account_.APIKey = "key";
    // The same account twice: a repeated field must keep equal elements as two entries.
    accounts_.AccountList = {account_, account_};
    update_.Account = account_;
    // The second argument is non-zero so that the part below a second has to survive encoding as
    // well as the whole seconds.
    update_.Expire = base::Time::Unix(1893456000, 250);
    id_.AccountID = NewID();
    password_.AccountID = id_.AccountID;
    password_.Password = "s3cret";
    actors_.ActorList = {ActorRec("a1"), ActorRec("a2", api::Actor_Kind::EMITTER)};
    actor_reply_.ActorList = {ActorRec("a3")};
    pipeline_.ID = NewID();
    pipeline_.Name = "flow";
    pipeline_query_.Name = "flow";
    pipelines_.PipelineList = {pipeline_};
    save_.Info = pipeline_;
    save_.Graph = "a -> b";
    saved_.Info = pipeline_;
    saved_.Graph = "a -> b";
    saved_.IsValid = true;
    // The empty string comes first on purpose. An encoder that skipped empty elements would
    // deliver one message, "warn", instead of two.
    saved_.ValidationMessages = {"", "warn"};
    status_reply_.Info = pipeline_;
    status_reply_.ValidationMessages = {"bad"};
    graph_.Value = "digraph {}";
    pm_status_.ProcessID = NewID();
    pm_status_.Status = api::PMProcess_Status::CLOSED;
    pm_status_.Comment = "done";
    process_control_.ProcessID = NewID();
    process_control_.Command = control::ProcessControlRequest_Command::PAUSE;
    export_.ProcessIDs = {NewID(), NewID()};
    export_.ExportJobs = true;
    export_.EnvelopeSizeLimit = 4096;
    export_.LogLevel = api::LogLevel::ERROR;
    // Here the empty element is last, which checks that the end of a list is not trimmed.
    exported_.ProcessList = {"p1", ""};

    logs_purge_.Before = base::Time::Unix(1700000000, 0);
    purged1_.Count = 10;
    // A negative count checks that the sign survives the encoding; purged1_ covers the positive
    // case.
    purged2_.Count = -1;
    pm_query_.Level = api::LogLevel::WARNING;
    pm_query_.IncludeClosed = true;
    pm_query_.ProcessIDs = {NewID()};
    api::PMProcess pm;
    pm.Status = api::PMProcess_Status::OPENED;
    pm_reply_.PMProcessList = {pm};
    process_query_.Filter.ID = {NewID()};
    process_query_.Filter.Status = {api::Process_Status::RUNNING};
    api::Process p;
    p.ID = NewID();
    process_reply_.ProcessList = {p};
    control::OctetStreamList_Chunk chunk;
    chunk.Data = base::Bytes::FromString("bytes");
    chunk.Index = 1;
    octets_.Chunks = {chunk};
    octets_.Progression = 1;
    octets_.MaxProgression = 2;
    purge_.ProcessIDs = {NewID()};
    progress1_.Message = "half";
    progress1_.Progression = 1;
    progress1_.MaxProgression = 2;
    progress2_.Message = "all";
    progress2_.Progression = 2;
    progress2_.MaxProgression = 2;
  }

  // Each row gives the method, the service label used in the metrics, the subject, the expected
  // request, the expected reply, the peer's answer and the call itself. A null reply marks a
  // method without a result: the peer still answers with an empty record so that the call can
  // finish. Rows hold pointers and references into the fixture and must not outlive it.
  std::vector<UnaryCase> UnaryCases() {
    using testsupport::Answer;
    // Full subjects are written out rather than derived from the service name, since the two can
    // differ: service PMProcess uses "pm", so its SetStatus goes to
    // tovu.default.control.pm.setstatus.
    const std::string c = "tovu.default.control.";
    control::Client& k = *control_;
    return {
        {"List", "Account", c + "account.list", &list_req_, &accounts_, Answer::Record(accounts_),
         [&] { return WireOf(k.Account->List(list_req_)); }},
        {"Update", "Account", c + "account.update", &update_, &account_, Answer::Record(account_),
         [&] { return WireOf(k.Account->Update(update_)); }},
        {"Delete", "Account", c + "account.delete", &id_, nullptr, Answer::Record(void_),
         [&] { return WireOf(k.Account->Delete(id_)); }},
        {"RenewAPIKey", "Account", c + "account.renew_apikey", &id_, &account_, Answer::Record(account_),
         [&] { return WireOf(k.Account->RenewAPIKey(id_)); }},
        {"GetAPIKey", "Account", c + "account.get_apikey", &id_, &account_, Answer::Record(account_),
         [&] { return WireOf(k.Account->GetAPIKey(id_)); }},
        {"SetAPIKey", "Account", c + "account.set_apikey", &update_, &account_, Answer::Record(account_),
         [&] { return WireOf(k.Account->SetAPIKey(update_)); }},
        {"ResetCert", "Account", c + "account.resetcert", &id_, nullptr, Answer::Record(void_),
         [&] { return WireOf(k.Account->ResetCert(id_)); }},
        {"PasswordSet", "Account", c + "account.passwordset", &password_, nullptr, Answer::Record(void_),
         [&] { return WireOf(k.Account->PasswordSet(password_)); }},
        {"Create", "Actor", c + "actor.create", &actors_, &actor_reply_, Answer::Record(actor_reply_),
         [&] { return WireOf(k.Actor->Create(actors_)); }},
        {"Update", "Actor", c + "actor.update", &actors_, &actor_reply_, Answer::Record(actor_reply_),
         [&] { return WireOf(k.Actor->Update(actors_)); }},
        {"Delete", "Actor", c + "actor.delete", &actors_, &actor_reply_, Answer::Record(actor_reply_),
         [&] { return WireOf(k.Actor->Delete(actors_)); }},
        {"Query", "Actor", c + "actor.query", &actors_, &actor_reply_, Answer::Record(actor_reply_),
         [&] { return WireOf(k.Actor->Query(actors_)); }},
        {"Query", "Pipeline", c + "pipeline.query", &pipeline_query_, &pipelines_, Answer::Record(pipelines_),
         [&] { return WireOf(k.Pipeline->Query(pipeline_query_)); }},
        {"Save", "Pipeline", c + "pipeline.save", &save_, &saved_, Answer::Record(saved_),
         [&] { return WireOf(k.Pipeline->Save(save_)); }},
        {"SetStatus", "Pipeline", c + "pipeline.setstatus", &pipeline_, &status_reply_, Answer::Record(status_reply_),
         [&] { return WireOf(k.Pipeline->SetStatus(pipeline_)); }},
        {"GetGraph", "Pipeline", c + "pipeline.getgraph", &pipeline_, &graph_, Answer::Record(graph_),
         [&] { return WireOf(k.Pipeline->GetGraph(pipeline_)); }},
        {"SetStatus", "PMProcess", c + "pm.setstatus", &pm_status_, nullptr, Answer::Record(void_),
         [&] { return WireOf(k.PMProcess->SetStatus(pm_status_)); }},
        {"Control", "Process", c + "process.control", &process_control_, nullptr, Answer::Record(void_),
         [&] { return WireOf(k.Process->Control(process_control_)); }},
        {"Export", "Process", c + "process.export", &export_, &exported_, Answer::Record(exported_),
         [&] { return WireOf(k.Process->Export(export_)); }},
    };
  }

  // Like UnaryCases, but each row lists the records expected in order, and the call takes a
  // context and the collector to fill. The Process Query row sends the same record twice, so a
  // client that dropped repeats would come up one short.
  std::vector<StreamCase<CollectedRecords>> StreamCases() {
    using testsupport::Answer;
    const std::string c = "tovu.default.control.";
    control::Client& k = *control_;
    return {
        {"Purge", "Envelope", c + "envelope.purge", &void_, {&progress1_, &progress2_},
         Answer::Stream(std::vector{progress1_, progress2_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           // This method takes no request argument, yet something must still go over the bus; the
           // row expects an empty Void record as the request.
           return k.Envelope->Purge(ctx, got.Callback<control::TaskProgress>());
         }},
        {"Purge", "Logs", c + "logs.purge", &logs_purge_, {&purged1_, &purged2_},
         Answer::Stream(std::vector{purged1_, purged2_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           return k.Logs->Purge(ctx, logs_purge_, got.Callback<control::LogsPurgeReply>());
         }},
        {"Query", "PMProcess", c + "pm.query", &pm_query_, {&pm_reply_}, Answer::Stream(std::vector{pm_reply_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           return k.PMProcess->Query(ctx, pm_query_, got.Callback<control::PMProcessQueryReply>());
         }},
        {"Query", "Process", c + "process.query", &process_query_, {&process_reply_, &process_reply_},
         Answer::Stream(std::vector{process_reply_, process_reply_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           return k.Process->Query(ctx, process_query_, got.Callback<control::ProcessQueryReply>());
         }},
        {"ExportStream", "Process", c + "process.exportstream", &export_, {&octets_},
         Answer::Stream(std::vector{octets_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           return k.Process->ExportStream(ctx, export_, got.Callback<control::OctetStreamList>());
         }},
        {"Purge", "Process", c + "process.purge", &purge_, {&progress1_, &progress2_},
         Answer::Stream(std::vector{progress1_, progress2_}),
         [&](const base::ContextPtr& ctx, CollectedRecords& got) {
           return k.Process->Purge(ctx, purge_, got.Callback<control::TaskProgress>());
         }},
    };
  }

  // Checks one request as the peer received it. The reply subject must be set, as the peer has
  // nowhere to send its answer without one.
  void ExpectRequest(const testsupport::ReceivedMsg& req, const record::Message& want, const std::string& encoding) {
    EXPECT_FALSE(req.reply.empty());
    if (encoding == "protobuf") {
      ExpectSameRecord(req.data, want);
    } else {
      // Text such as JSON can differ in layout and still mean the same. The request is therefore
      // decoded into a fresh record of the same type, and the binary forms of the two are
      // compared.
      std::unique_ptr<record::Message> back = want.New();
      // Decode returns an error value, so false means success. A failed ASSERT leaves only this
      // helper; the calling test carries on with its metric checks.
      ASSERT_FALSE(nrpc::Decode(encoding, req.data.view(), back.get())) << req.data.str();
      EXPECT_EQ(Wire(*back), Wire(want)) << req.data.str();
    }
  }

  // Runs the whole unary table in one encoding. The argument sets only what is expected, namely
  // the subject, the decoding and the metric label; the client itself must already have been
  // switched to that encoding by the caller.
  void RunUnary(const std::string& encoding) {
    for (const UnaryCase& c : UnaryCases()) {
      SCOPED_TRACE(c.service + "." + c.method + " " + encoding);
      // Protobuf uses the bare subject and other encodings append their name:
      // tovu.default.control.account.list becomes tovu.default.control.account.list.json.
      const std::string subject = encoding == "protobuf" ? c.subject : c.subject + "." + encoding;
      // The peer must be serving before the call is made, or the request would find no one to
      // answer it.
      ASSERT_FALSE(peer_->Serve(subject, {c.answer}));
      const CallCounts before = ControlCounts(c.service, c.method, encoding);
      base::Result<std::string> got = c.call();
      ASSERT_TRUE(got) << got.error().Message();
      // A method without a result is expected to give an empty string here.
      EXPECT_EQ(*got, c.reply != nullptr ? Wire(*c.reply) : "");
      std::vector<testsupport::ReceivedMsg> msgs = peer_->Messages(subject);
      // Exactly one message shows that the client did not send the request again. The count is not
      // disturbed by other rows because no two rows share a subject.
      ASSERT_EQ(msgs.size(), 1u);
      ExpectRequest(msgs[0], *c.request, encoding);
      const CallCounts after = ControlCounts(c.service, c.method, encoding);
      EXPECT_EQ(after.success, before.success + 1);
      EXPECT_EQ(after.observed, before.observed + 1);
      EXPECT_EQ(after.call_fail, before.call_fail);
    }
  }

  std::unique_ptr<control::Client> control_;
  std::unique_ptr<testsupport::BusPeer> peer_;
  // Used both as the answer for methods without a result and as the expected request of Envelope's
  // Purge.
  nrpc::Void void_;
  control::AccountListRequest list_req_;
  control::AccountListReply accounts_;
  api::Account account_;
  control::AccountUpdateRequest update_;
  control::AccountIDRequest id_;
  control::AccountPasswordSetRequest password_;
  control::ActorRequest actors_;
  control::ActorReply actor_reply_;
  api::PipelineInfo pipeline_;
  control::PipelineQueryRequest pipeline_query_;
  control::PipelineQueryReply pipelines_;
  control::PipelineSaveRequest save_;
  control::PipelineSaveReply saved_;
  control::PipelineSetStatusReply status_reply_;
  api::StringReply graph_;
  control::PMProcessSetStatusRequest pm_status_;
  control::ProcessControlRequest process_control_;
  control::ProcessExportRequest export_;
  control::ProcessExportReply exported_;
  control::LogsPurgeRequest logs_purge_;
  control::LogsPurgeReply purged1_, purged2_;
  control::PMProcessQueryRequest pm_query_;
  control::PMProcessQueryReply pm_reply_;
  control::ProcessQueryRequest process_query_;
  control::ProcessQueryReply process_reply_;
  control::OctetStreamList octets_;
  control::ProcessPurgeRequest purge_;
  control::TaskProgress progress1_, progress2_;
};

TEST_F(ControlServiceTest, TheAggregateFillsEveryServiceWithTheDefaults) {
  EXPECT_EQ(control_->defaultEncoding(), "protobuf");
  EXPECT_EQ(control_->defaultTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(control_->pkgSubject(), "tovu.default.control");
  // The pointers are taken before the setters run, so the checks below also show that the setters
  // change the existing service clients.
  const std::vector<std::pair<api::ServiceClientBase*, std::string>> slots = {
      {control_->Account.get(), "account"},   {control_->Actor.get(), "actor"},
      {control_->Envelope.get(), "envelope"}, {control_->Pipeline.get(), "pipeline"},
      {control_->Logs.get(), "logs"},         {control_->PMProcess.get(), "pm"},
      {control_->Process.get(), "process"}};
  control_->SetTimeout(std::chrono::seconds(10));
  control_->SetEncoding("json");
  EXPECT_EQ(control_->defaultTimeout(), std::chrono::seconds(10));
  for (const auto& [client, subject] : slots) {
    ASSERT_NE(client, nullptr) << subject;
    EXPECT_EQ(client->PkgSubject, "tovu.default.control");
    EXPECT_EQ(client->Subject, subject);
    EXPECT_EQ(client->Timeout, std::chrono::seconds(10));
    EXPECT_EQ(client->Encoding(), "json");
  }
}

TEST_F(ControlServiceTest, TheControlVectorsSitBesideTheBusVectors) {
  ASSERT_FALSE(control::InitControlRpcMetrics());
  for (std::string_view service : control::kControlServices) {
    const api::RpcMetricVectors* v = control::ControlRpcMetrics(service);
    ASSERT_NE(v, nullptr) << service;
    // Two lookups must give the same counter object; otherwise counts could be split between
    // copies.
    EXPECT_EQ(v->clientCalls.get(), control::ControlRpcMetrics(service)->clientCalls.get());
  }
  EXPECT_EQ(&control::clientCallsForPMProcess(), control::ControlRpcMetrics("PMProcess")->clientCalls.get());
  // Director has bus metrics but no control metrics, so the two lookups must not fall through to
  // each other.
  EXPECT_EQ(control::ControlRpcMetrics("Director"), nullptr);
  EXPECT_NE(api::BusRpcMetrics("Director"), nullptr);
}

TEST_F(ControlServiceTest, EveryUnaryMethodInProtobuf) { RunUnary("protobuf"); }

TEST_F(ControlServiceTest, EveryUnaryMethodInJSON) {
  // Must agree with the encoding given to RunUnary, which does not set it on the client.
  control_->SetEncoding("json");
  RunUnary("json");
}

TEST_F(ControlServiceTest, EveryStreamedMethodEndsAtEOS) {
  for (const StreamCase<CollectedRecords>& c : StreamCases()) {
    SCOPED_TRACE(c.service + "." + c.method);
    ASSERT_FALSE(peer_->Serve(c.subject, {c.answer}));
    const CallCounts before = ControlCounts(c.service, c.method);
    CollectedRecords got;
    base::Error err = c.call(base::Context::Background(), got);
    ASSERT_FALSE(err) << err.Message();
    // ASSERT, because the loop below indexes got.records by the number of expected replies and
    // would read past the end if fewer had arrived.
    ASSERT_EQ(got.records.size(), c.replies.size());
    for (size_t i = 0; i < c.replies.size(); ++i) EXPECT_EQ(got.records[i], Wire(*c.replies[i])) << i;
    std::vector<testsupport::ReceivedMsg> msgs = peer_->Messages(c.subject);
    ASSERT_EQ(msgs.size(), 1u);
    ExpectRequest(msgs[0], *c.request, "protobuf");
    const CallCounts after = ControlCounts(c.service, c.method);
    EXPECT_EQ(after.success, before.success + 1);
    EXPECT_EQ(after.observed, before.observed + 1);
    EXPECT_EQ(after.error, before.error);
  }
}

TEST_F(ControlServiceTest, ASlowStreamIsKeptAliveByHeartbeats) {
  control_->SetTimeout(std::chrono::seconds(20));  // far past the gaps below
  // The watch has to be in place before the call, since core NATS does not keep messages for later
  // subscribers. The star stands for exactly one token, the unique part of the reply inbox.
  ASSERT_FALSE(peer_->Watch("_INBOX.*.heartbeat"));
  ASSERT_FALSE(peer_->Serve("tovu.default.control.envelope.purge",
                            {testsupport::Answer::Stream(std::vector{progress1_, progress2_}).Every(2500ms)}));
  CollectedRecords got;
  base::Error err = control_->Envelope->Purge(nullptr, got.Callback<control::TaskProgress>());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.records, (std::vector<std::string>{Wire(progress1_), Wire(progress2_)}));
  // Gaps of 2.5 s hold a heartbeat (one a second) even when a loaded
  // machine delivers the records closer together than they were sent; the
  // peer may still be taking the heartbeat in when the call has ended.
  ASSERT_TRUE(peer_->WaitForMessages("_INBOX.*.heartbeat", 1, 20s));
  std::vector<testsupport::ReceivedMsg> beats = peer_->Messages("_INBOX.*.heartbeat");
  ASSERT_FALSE(beats.empty());
  std::vector<testsupport::ReceivedMsg> reqs = peer_->Messages("tovu.default.control.envelope.purge");
  ASSERT_EQ(reqs.size(), 1u);
  // Heartbeats go to the request's own reply subject with ".heartbeat" added, which is how they
  // are tied to one particular call.
  EXPECT_EQ(beats[0].subject, reqs[0].reply + ".heartbeat");
  ExpectSameRecord(beats[0].data, nrpc::HeartBeat{});
}

// The peer sends the end of the stream and no records. The callback must not run, not even with an
// empty record, and the call still counts as one success with one observed time.
TEST_F(ControlServiceTest, AnEOSRightAwayCallsNothingAndCountsSuccess) {
  ASSERT_FALSE(peer_->Serve("tovu.default.control.pm.query",
                            {testsupport::Answer::Stream(std::vector<control::PMProcessQueryReply>{})}));
  const CallCounts before = ControlCounts("PMProcess", "Query");
  CollectedRecords got;
  EXPECT_FALSE(control_->PMProcess->Query(nullptr, pm_query_, got.Callback<control::PMProcessQueryReply>()));
  EXPECT_TRUE(got.records.empty());
  const CallCounts after = ControlCounts("PMProcess", "Query");
  EXPECT_EQ(after.success, before.success + 1);
  EXPECT_EQ(after.observed, before.observed + 1);
}

TEST_F(ControlServiceTest, AnErrorAfterStreamedRepliesIsReturnedAndCountsSuccess) {
  nrpc::Error end;
  end.Type = nrpc::Error_Type::SERVER;
  end.Message = "purge failed";
  // Agrees with the three records streamed before the error.
  end.MsgCount = 3;
  ASSERT_FALSE(peer_->Serve("tovu.default.control.process.purge",
                            {testsupport::Answer::Stream(std::vector{progress1_, progress2_, progress1_}).EndWith(end)}));
  const CallCounts before = ControlCounts("Process", "Purge");
  CollectedRecords got;
  base::Error err = control_->Process->Purge(nullptr, purge_, got.Callback<control::TaskProgress>());
  ASSERT_TRUE(err);
  // The message is built from the error type and the server's text: SERVER and "purge failed" give
  // "SERVER error: purge failed".
  EXPECT_EQ(err.Message(), "SERVER error: purge failed");
  ASSERT_NE(nrpc::AsRPCError(err), nullptr);
  EXPECT_EQ(got.records.size(), 3u);
  const CallCounts after = ControlCounts("Process", "Purge");
  // For a streamed call, success in the metrics says that the stream was started, not that it
  // ended well. The failure is visible only in the returned error, and the three records already
  // delivered stay with the caller.
  EXPECT_EQ(after.success, before.success + 1);
  EXPECT_EQ(after.observed, before.observed + 1);
  EXPECT_EQ(after.error, before.error);
}

TEST_F(ControlServiceTest, AnErrorReplyComesBackAsTheRecordAndCountsCallFail) {
  ASSERT_FALSE(peer_->Serve("tovu.default.control.account.renew_apikey",
                            {testsupport::Answer::Error(nrpc::Error_Type::CLIENT, "no such account")}));
  const CallCounts before = ControlCounts("Account", "RenewAPIKey");
  auto got = control_->Account->RenewAPIKey(id_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "CLIENT error: no such account");
  const nrpc::Error* rec = nrpc::AsRPCError(got.error());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Type, nrpc::Error_Type::CLIENT);
  const CallCounts after = ControlCounts("Account", "RenewAPIKey");
  // A unary call differs from a streamed one here: an error reply counts as call_fail, and no call
  // time is observed.
  EXPECT_EQ(after.call_fail, before.call_fail + 1);
  EXPECT_EQ(after.success, before.success);
  EXPECT_EQ(after.observed, before.observed);
}

TEST_F(ControlServiceTest, NobodyServingTimesOutUnaryAndStreamed) {
  control_->SetTimeout(300ms);
  const CallCounts unary_before = ControlCounts("Process", "Control");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(control_->Process->Control(process_control_), nrpc::ErrTimeout);
  // The bound is 50 ms below the 300 ms time-out to allow for timer slack. There is no upper
  // bound, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  const CallCounts unary_after = ControlCounts("Process", "Control");
  EXPECT_EQ(unary_after.call_fail, unary_before.call_fail + 1);
  EXPECT_EQ(unary_after.observed, unary_before.observed);

  const CallCounts stream_before = ControlCounts("Logs", "Purge");
  CollectedRecords got;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(control_->Logs->Purge(nullptr, logs_purge_, got.Callback<control::LogsPurgeReply>()), nrpc::ErrTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(got.records.empty());  // no phantom empty reply
  const CallCounts stream_after = ControlCounts("Logs", "Purge");
  // The same time-out that is a call_fail for the unary call above counts as success here and is
  // observed, because the stream had already started when it ran out.
  EXPECT_EQ(stream_after.success, stream_before.success + 1);
  EXPECT_EQ(stream_after.observed, stream_before.observed + 1);
}

TEST_F(ControlServiceTest, AStreamThatCannotStartCountsErrorAndObservesNothing) {
  const CallCounts before = ControlCounts("Process", "ExportStream");
  // Closing the connection first makes the call fail before any request leaves, which is the case
  // where a streamed call counts as error and no time is observed.
  conn_->Close();
  CollectedRecords got;
  base::Error err = control_->Process->ExportStream(nullptr, export_, got.Callback<control::OctetStreamList>());
  EXPECT_EQ(err, nrpc::ErrConnectionClosed);
  EXPECT_TRUE(got.records.empty());
  const CallCounts after = ControlCounts("Process", "ExportStream");
  EXPECT_EQ(after.error, before.error + 1);
  EXPECT_EQ(after.success, before.success);
  EXPECT_EQ(after.observed, before.observed);
}

TEST_F(ControlServiceTest, AnUnencodableRequestIsNotSent) {
  ASSERT_FALSE(peer_->Watch("tovu.default.control.logs.purge"));
  control::LogsPurgeRequest late;
  // This is 10000-01-01 00:00:00 UTC, one second past the last moment a protobuf Timestamp can
  // hold, 9999-12-31 23:59:59 or 253402300799. Encoding the request must therefore fail.
  late.Before = base::Time::Unix(253402300800, 0);
  CollectedRecords got;
  base::Error err = control_->Logs->Purge(nullptr, late, got.Callback<control::LogsPurgeReply>());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("after 10000-01-01"), std::string::npos) << err.Message();
  const CallCounts c = ControlCounts("Logs", "Purge");
  // No snapshot was taken before the call, so only a lower bound is checked; earlier calls in the
  // same process may have raised the counter too.
  EXPECT_GE(c.error, 1);
  // Flush waits for the server to answer, so a request that had been published would have reached
  // the server before the peer's messages are checked.
  ASSERT_FALSE(conn_->Flush(std::chrono::seconds(5)));
  EXPECT_TRUE(peer_->Messages("tovu.default.control.logs.purge").empty());
}

}  // namespace
}  // namespace tovu::svctest
