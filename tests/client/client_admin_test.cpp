// The client's administration calls against a real TLS nats-server on
// 127.0.0.1 and the bus test peer playing the control services: the request
// each call builds (read back with libprotobuf), what it makes of the reply
// (finding one record, fixed statuses, pipelines that are not valid,
// streamed replies), calls before the first connection, and the control
// aggregate replaced at a new connection while an old one is still held.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/control/control.rec.h"
#include "client/certificates.h"
#include "client/client.h"
#include "client/errors.h"
#include "client_test_util.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "nrpc/nrpc.rec.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/test_certs.h"
#include "tools/csr.h"
#include "tools/pem.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
namespace control = api::control;
using testing::RecordingLogger;
using testsupport::Answer;

// The peer serves and records each method under this prefix, so "account.list" becomes
// tovu.default.control.account.list.
const std::string kControl = "tovu.default.control.";

// Records compare by their binary form.
std::string Wire(const record::Message& m) {
  // A record that can't be encoded fails the test here and yields an empty string, so the
  // comparison that called this can still finish.
  auto b = m.Marshal();
  EXPECT_TRUE(b) << b.error().Message();
  return b ? b->ToString() : std::string();
}
// Keeps the order of the records, so comparing two results checks their number, order and content
// at once.
template <class R>
std::vector<std::string> Wires(const std::vector<R>& recs) {
  std::vector<std::string> out;
  for (const R& r : recs) out.push_back(Wire(r));
  return out;
}

// The default ID is made anew at each call, so two actors built without one differ even when their
// names are equal.
api::Actor ActorRec(std::string name, record::UUID id = *record::UUIDV4()) {
  api::Actor a;
  a.ID = id;
  a.Name = std::move(name);
  a.Kind = api::Actor_Kind::WORKER;
  return a;
}

control::ActorReply ActorsReply(std::vector<api::Actor> actors) {
  control::ActorReply r;
  r.ActorList = std::move(actors);
  return r;
}

// Create, delete, find, list, accept and reject all send this one request type. They differ in
// which fields of the actors are set, so the expected request has to leave the other fields
// untouched.
control::ActorRequest ActorsRequest(std::vector<api::Actor> actors) {
  control::ActorRequest r;
  r.ActorList = std::move(actors);
  return r;
}

// One message of a progress stream. EnvelopePurge hands on only the progression and ProcessPurge
// hands on both numbers; the text goes to neither callback.
control::TaskProgress Progress(uint32_t p, uint32_t max) {
  control::TaskProgress t;
  t.Message = "working";
  t.Progression = p;
  t.MaxProgression = max;
  return t;
}

// A signing request in PEM, over a new key.
std::string NewCSRPem() {
  TLSOptions tls;
  // CreateIdentity leaves the signing request in tls.CSR, from where it is wrapped as PEM text
  // below. The checks are EXPECT because a fatal ASSERT can't be used in a function that returns a
  // value.
  const IdentityOutcome made = CreateIdentity(tls, false, "127.0.0.1", "tovu", "tovuctl", false);
  EXPECT_FALSE(made.key_error);
  EXPECT_FALSE(made.request_error);
  return tools::EncodePEM("CERTIFICATE REQUEST", tls.CSR.view());
}

// A test first queues answers with Serve, then makes the client call, then compares what the peer
// received through ExpectSent. Several answers for one method are given out in order, one per
// call. A single answer also serves repeated calls, which many tests here rely on.
class AdminTest : public testing::ConnectedClientTest {
 protected:
  // Has to run before the call it answers. A failed ASSERT leaves only this helper, not the test,
  // so the test body would go on without the answers.
  void Serve(const std::string& method, std::vector<Answer> answers) {
    ASSERT_FALSE(peer_->Serve(kControl + method, std::move(answers)));
  }
  // The requests that `method` ("account.list") received.
  std::vector<testsupport::ReceivedMsg> Sent(const std::string& method) const {
    // Reading does not remove messages, so positions count all requests of the method since the
    // test began.
    return peer_->Messages(kControl + method);
  }
  // The `index`-th request of `method` is `want`, as libprotobuf reads it.
  void ExpectSent(const std::string& method, const record::Message& want, size_t index = 0) const {
    auto sent = Sent(method);
    // Must stay fatal and come before the indexing below, which would otherwise read past the end
    // when a request was never sent.
    ASSERT_GT(sent.size(), index) << method;
    std::string diff;
    EXPECT_TRUE(testsupport::SameAsOurs(want, sent[index].data.view(), &diff)) << method << ": " << diff;
    // The client must name an inbox under its anon prefix as the reply subject, for streamed
    // methods as well as for single replies.
    EXPECT_TRUE(sent[index].reply.starts_with("_INBOX.anon-")) << sent[index].reply;
  }

};

// A plain TEST without the fixture: the client is created but Connect is never called, so neither
// a server nor a peer is needed.
TEST(AdminBeforeConnectionTest, EveryCallFailsWithTheFixedError) {
  COptions opts;
  opts.Name = "admin";
  opts.PersistentStore = std::make_shared<testing::MemoryStore>();
  auto made = NewClient(opts, std::make_shared<RecordingLogger>());
  ASSERT_TRUE(made) << made.error().Message();
  // Borrows from `made`, which has to outlive the closures below, as they capture this client by
  // reference.
  Client& c = **made;
  EXPECT_EQ(c.Control(), nullptr);
  const record::UUID id = *record::UUIDV4();
  const auto ctx = base::Context::Background();
  // The methods report errors in three shapes: a result that holds a value or an error, a bare
  // error, and a pair with the error second. Each closure reduces its call to the bare error so
  // that one loop can check them. ProcessQuery gets a real callback because a null one has an
  // error of its own.
  const std::vector<std::function<base::Error()>> calls = {
      [&] { return base::ErrorOf(c.ActorCreate({})); },
      [&] { return c.ActorDelete({id}); },
      [&] { return base::ErrorOf(c.ActorList({})); },
      [&] { return base::ErrorOf(c.ActorFind("a")); },
      [&] { return base::ErrorOf(c.ActorAccept(id)); },
      [&] { return base::ErrorOf(c.ActorReject(id)); },
      [&] { return c.EnvelopePurge(ctx, nullptr); },
      [&] { return base::ErrorOf(c.PipelineQuery("p")); },
      [&] { return c.PipelineSave({}, "g").second; },
      [&] { return c.PipelineSetStatus({}).second; },
      [&] { return base::ErrorOf(c.PipelineGet({})); },
      [&] { return c.ProcessQuery(ctx, {}, [](std::vector<api::Process>) {}); },
      [&] { return c.ProcessControl(id, control::ProcessControlRequest_Command::PAUSE); },
      [&] { return base::ErrorOf(c.ProcessExport({id})); },
      [&] { return c.ProcessPurge(ctx, {id}, nullptr); },
      [&] { return base::ErrorOf(c.AccountList()); },
      [&] { return base::ErrorOf(c.AccountFind("a")); },
      [&] { return base::ErrorOf(c.AccountAccept(id, base::Time::Unix(1, 0))); },
      [&] { return base::ErrorOf(c.AccountReject(id)); },
      [&] { return c.AccountDelete(id); },
      [&] { return base::ErrorOf(c.AccountRenewAPIKey(id)); },
      [&] { return c.PMProcessQuery(ctx, api::LogLevel::NOTICE, false, {}, false).second; },
      [&] { return c.PMProcessSetStatus(id, api::PMProcess_Status::CLOSED, ""); },
      [&] { return c.LogsPurge(ctx, base::Time::Unix(1, 0)).second; },
  };
  // Guards the table against a lost entry. A new administration method needs a closure above and a
  // higher count here; the index printed by the loop tells which call failed.
  ASSERT_EQ(calls.size(), 24u);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i](), ErrNotConnected) << "call " << i;
}

TEST_F(AdminTest, ConnectionMakesTheControlAggregateWithTheConfiguredTimeout) {
  // In this test the local name hides the namespace alias `control`.
  auto control = client_->Control();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->defaultTimeout(), base::Duration(kCallTimeout));
  // Each service inside the aggregate holds its own timeout, so the value is checked there as well
  // as on the aggregate.
  EXPECT_EQ(control->Account->Timeout, base::Duration(kCallTimeout));
  // Starts a client with another timeout. Its aggregate must be fetched anew through client_,
  // since `control` above still points to the one made with the first timeout.
  StartClient(3s);
  EXPECT_EQ(client_->Control()->Logs->Timeout, base::Duration(3s));
}

TEST_F(AdminTest, ActorCreateDeleteAndListSendTheirListsAndReturnTheReply) {
  const api::Actor a = ActorRec("a");
  const api::Actor b = ActorRec("b");
  // Unlike either actor sent, so a call that handed back its own argument instead of the reply
  // would be noticed.
  const api::Actor back = ActorRec("a-created");
  Serve("actor.create", {Answer::Record(ActorsReply({back}))});
  Serve("actor.delete", {Answer::Record(ActorsReply({a}))});
  Serve("actor.query", {Answer::Record(ActorsReply({a, b}))});

  auto created = client_->ActorCreate({a, b});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(Wires(*created), Wires(std::vector<api::Actor>{back}));
  ExpectSent("actor.create", ActorsRequest({a, b}));

  const record::UUID x = *record::UUIDV4();
  const record::UUID y = *record::UUIDV4();
  // Each ID becomes an actor with nothing but its ID set, in the order given. The actors in the
  // reply are not returned; the caller sees only whether there was an error.
  EXPECT_FALSE(client_->ActorDelete({x, y}));
  api::Actor only_x;
  only_x.ID = x;
  api::Actor only_y;
  only_y.ID = y;
  ExpectSent("actor.delete", ActorsRequest({only_x, only_y}));
  // An empty list is still sent as a request and not skipped. It is the second request of this
  // method, hence index 1.
  EXPECT_FALSE(client_->ActorDelete({}));
  ExpectSent("actor.delete", ActorsRequest({}), 1);

  api::Actor search;
  search.Name = "a";
  // The client does not filter the reply: the search names "a", yet "b" comes back too because the
  // service listed it.
  auto listed = client_->ActorList({search});
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(Wires(*listed), Wires(std::vector<api::Actor>{a, b}));
  ExpectSent("actor.query", ActorsRequest({search}));
}

TEST_F(AdminTest, ActorFindSearchesByIDWhenTheTextReadsAsOneElseByName) {
  const record::UUID id = *record::UUIDV4();
  // The ID's text without dashes, 32 hex digits. ActorFind has to read this form as an ID as well.
  std::string hex;
  for (char ch : id.String()) {
    if (ch != '-') hex += ch;
  }
  const api::Actor found = ActorRec("found", id);
  const api::Actor twin = ActorRec("twin");
  struct Case {
    std::string text;
    bool by_id;
    Answer answer;
    std::string want;  // "" found, "not found", else the error's text
  };
  // With 31 digits the text is one short of an ID and goes out as a name. That find still succeeds
  // although the actor's name is "found": a lone actor in the reply is accepted without comparing
  // it to the text. Two actors are an error even when they are equal, and none gives ErrNotFound.
  const std::vector<Case> cases = {
      {id.String(), true, Answer::Record(ActorsReply({found})), ""},
      {hex, true, Answer::Record(ActorsReply({found})), ""},
      {hex.substr(0, 31), false, Answer::Record(ActorsReply({found})), ""},
      {"twin", false, Answer::Record(ActorsReply({twin, twin})), "received multiple actors for twin"},
      {"nobody", false, Answer::Record(ActorsReply({})), "not found"},
  };
  // One answer per case in the same order, so case i gets answer i and its request is recorded at
  // index i. A find that sent a second request would shift every later case.
  std::vector<Answer> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  Serve("actor.query", answers);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    auto got = client_->ActorFind(c.text);
    api::Actor search;
    // Exactly one of the two fields is set in the search; the other stays at its default.
    if (c.by_id) {
      search.ID = id;
    } else {
      search.Name = c.text;
    }
    ExpectSent("actor.query", ActorsRequest({search}), i);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Wire(*got), Wire(found));
    } else if (c.want == "not found") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrNotFound);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(AdminTest, ActorAcceptAndRejectReturnTheReplysActorWithTheAskedID) {
  const record::UUID id = *record::UUIDV4();
  api::Actor asked = ActorRec("asked", id);
  asked.Status = api::Actor_Status::ENABLED;
  const api::Actor other = ActorRec("other");
  // Four answers for the four calls below, in order. In the first, the asked actor comes second,
  // so a client that simply took the front of the list would return the wrong one.
  Serve("actor.update", {Answer::Record(ActorsReply({other, asked})), Answer::Record(ActorsReply({other})),
                         Answer::Record(ActorsReply({})),
                         Answer::Error(nrpc::Error_Type::SERVER, "no such actor")});

  // Accepting and rejecting send only the ID and the new status. Name and kind stay unset.
  api::Actor enable;
  enable.ID = id;
  enable.Status = api::Actor_Status::ENABLED;
  api::Actor reject = enable;
  reject.Status = api::Actor_Status::REJECTED;

  auto accepted = client_->ActorAccept(id);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(Wire(*accepted), Wire(asked));
  ExpectSent("actor.update", ActorsRequest({enable}), 0);

  auto rejected = client_->ActorReject(id);  // the reply holds another actor only
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), ErrNotFound);
  ExpectSent("actor.update", ActorsRequest({reject}), 1);

  // An empty reply is treated like one that lacks the asked actor.
  auto empty = client_->ActorAccept(id);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), ErrNotFound);

  // An error sent by the service stays readable as an nrpc::Error and is not turned into
  // ErrNotFound.
  auto failed = client_->ActorReject(id);
  ASSERT_FALSE(failed);
  const nrpc::Error* rec = nrpc::AsRPCError(failed.error());
  ASSERT_NE(rec, nullptr) << failed.error().Message();
  EXPECT_EQ(rec->Message, "no such actor");
}

TEST_F(AdminTest, PipelineCallsTurnAReplyThatIsNotValidIntoAnError) {
  api::PipelineInfo info;
  info.ID = *record::UUIDV4();
  info.Name = "flow";
  info.Version = "2";
  control::PipelineQueryReply pipelines;
  pipelines.PipelineList = {info, info};
  control::PipelineSaveReply saved;
  saved.Info = info;
  saved.Graph = "a -> b";
  saved.IsValid = true;
  // Differs from the valid reply only in the flag and the messages, so the flag and messages alone
  // have to cause the error. The same holds for bad_status below.
  control::PipelineSaveReply invalid = saved;
  invalid.IsValid = false;
  invalid.ValidationMessages = {"a has no output", "b is unknown"};
  control::PipelineSetStatusReply status;
  status.Info = info;
  status.IsValid = true;
  control::PipelineSetStatusReply bad_status = status;
  bad_status.IsValid = false;
  bad_status.ValidationMessages = invalid.ValidationMessages;
  api::StringReply graph;
  graph.Value = "digraph {}";
  Serve("pipeline.query", {Answer::Record(pipelines)});
  // The valid answer is queued first and the invalid one second, so each of the two methods is
  // called twice in that order.
  Serve("pipeline.save", {Answer::Record(saved), Answer::Record(invalid)});
  Serve("pipeline.setstatus", {Answer::Record(status), Answer::Record(bad_status)});
  Serve("pipeline.getgraph", {Answer::Record(graph)});

  auto listed = client_->PipelineQuery("flow");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(Wires(*listed), Wires(pipelines.PipelineList));
  control::PipelineQueryRequest query;
  query.Name = "flow";
  ExpectSent("pipeline.query", query);

  // Returned as a pair and not as a result, because an invalid graph gives the caller both a reply
  // and an error.
  auto [ok_reply, ok_err] = client_->PipelineSave(info, "a -> b");
  EXPECT_FALSE(ok_err) << ok_err.Message();
  EXPECT_EQ(Wire(ok_reply.Info), Wire(info));
  control::PipelineSaveRequest save;
  save.Info = info;
  save.Graph = "a -> b";
  ExpectSent("pipeline.save", save);
  // The error is a fixed value without details, so the reply must come back whole: its messages
  // are where the caller learns what is wrong with the graph.
  auto [bad_reply, bad_err] = client_->PipelineSave(info, "a -> b");
  EXPECT_EQ(bad_err, ErrInvalidGraph);
  EXPECT_EQ(Wire(bad_reply.Info), Wire(info));
  EXPECT_EQ(bad_reply.Graph, "a -> b");
  EXPECT_EQ(bad_reply.ValidationMessages, invalid.ValidationMessages);

  auto [set_info, set_err] = client_->PipelineSetStatus(info);
  EXPECT_FALSE(set_err) << set_err.Message();
  EXPECT_EQ(Wire(set_info), Wire(info));
  // The pipeline info is itself the request here and for getgraph, with no request record around
  // it.
  ExpectSent("pipeline.setstatus", info);
  // Only the info is returned besides the error, so the messages travel inside the error, from
  // which ErrorValue takes them below.
  auto [bad_info, bad_set_err] = client_->PipelineSetStatus(info);
  EXPECT_EQ(Wire(bad_info), Wire(info));
  ASSERT_TRUE(bad_set_err);
  const ValidationMessagesList* list = base::ErrorValue<ValidationMessagesList>(bad_set_err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->messages, invalid.ValidationMessages);
  // The fixed head already ends with a star and a space, and the messages are joined by a line
  // break, a star and a space. Two messages therefore give two starred lines, and an empty list
  // leaves the head with a bare star.
  EXPECT_EQ(bad_set_err.Message(), "Graph Validation error: \n* a has no output\n* b is unknown");
  EXPECT_EQ(ValidationMessagesList{}.ErrorText(), "Graph Validation error: \n* ");

  auto text = client_->PipelineGet(info);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "digraph {}");
  ExpectSent("pipeline.getgraph", info);
}

TEST_F(AdminTest, ProcessCallsBuildTheirRequestsAndHandOverStreamedReplies) {
  api::Process p1;
  p1.ID = *record::UUIDV4();
  api::Process p2;
  p2.ID = *record::UUIDV4();
  control::ProcessQueryReply r1;
  r1.ProcessList = {p1, p2};
  control::ProcessQueryReply r2;
  r2.ProcessList = {p2};
  control::ProcessExportReply exported;
  // The empty second text has to stay in the result, so that its entries match the reply's one for
  // one.
  exported.ProcessList = {"{\"p\":1}", ""};
  Serve("process.query", {Answer::Stream(std::vector{r1, r2})});
  Serve("process.control", {Answer::Record(nrpc::Void())});
  Serve("process.export", {Answer::Record(exported)});
  Serve("process.purge", {Answer::Stream(std::vector{Progress(1, 3), Progress(3, 3)})});

  api::ProcessFilter filter;
  filter.ID = {p1.ID};
  filter.Status = {api::Process_Status::RUNNING};
  std::vector<std::vector<api::Process>> got;
  EXPECT_FALSE(client_->ProcessQuery(base::Context::Background(), filter,
                                     [&](std::vector<api::Process> list) { got.push_back(std::move(list)); }));
  // The callback runs once per streamed message and the lists are not merged: p2 is in both
  // messages and is handed over twice.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Wires(got[0]), Wires(r1.ProcessList));
  EXPECT_EQ(Wires(got[1]), Wires(r2.ProcessList));
  control::ProcessQueryRequest query;
  query.Filter = filter;
  ExpectSent("process.query", query);
  // A query without a callback is an error, unlike the purges, which accept null and just report
  // no progress.
  EXPECT_EQ(client_->ProcessQuery(base::Context::Background(), filter, nullptr).Message(),
            "ProcessQuery needs a callback");

  EXPECT_FALSE(client_->ProcessControl(p1.ID, control::ProcessControlRequest_Command::CANCEL));
  control::ProcessControlRequest ctl;
  ctl.ProcessID = p1.ID;
  ctl.Command = control::ProcessControlRequest_Command::CANCEL;
  ExpectSent("process.control", ctl);

  auto texts = client_->ProcessExport({p1.ID, p2.ID});
  ASSERT_TRUE(texts) << texts.error().Message();
  EXPECT_EQ(*texts, exported.ProcessList);
  control::ProcessExportRequest exp;
  exp.ProcessIDs = {p1.ID, p2.ID};
  ExpectSent("process.export", exp);

  std::vector<std::pair<uint32_t, uint32_t>> progress;
  // Both numbers are passed on as sent, 1 of 3 and then 3 of 3, and the call returns after the
  // stream has ended.
  EXPECT_FALSE(client_->ProcessPurge(base::Context::Background(), {p1.ID},
                                     [&](uint32_t p, uint32_t max) { progress.emplace_back(p, max); }));
  EXPECT_EQ(progress, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 3}, {3, 3}}));
  control::ProcessPurgeRequest purge;
  purge.ProcessIDs = {p1.ID};
  ExpectSent("process.purge", purge);
  // Without a callback the stream is still read to its end.
  EXPECT_FALSE(client_->ProcessPurge(base::Context::Background(), {p1.ID}, nullptr));
  // Two requests show that the call without a callback reached the service too.
  EXPECT_EQ(Sent("process.purge").size(), 2u);
}

TEST_F(AdminTest, EnvelopePurgeHandsOverEachProgression) {
  // The maximum is 0 in both messages and has no effect, as this callback receives the progression
  // alone.
  Serve("envelope.purge", {Answer::Stream(std::vector{Progress(5, 0), Progress(9, 0)})});
  std::vector<uint32_t> progress;
  EXPECT_FALSE(client_->EnvelopePurge(base::Context::Background(), [&](uint32_t p) { progress.push_back(p); }));
  EXPECT_EQ(progress, (std::vector<uint32_t>{5, 9}));
  // The purge has no parameters, so its request is the empty record.
  ExpectSent("envelope.purge", nrpc::Void());
  EXPECT_FALSE(client_->EnvelopePurge(base::Context::Background(), nullptr));
}

TEST_F(AdminTest, AccountUpdatesCarryFixedStatusesAndTheExpiry) {
  const record::UUID id = *record::UUIDV4();
  api::Account reply;
  reply.ID = id;
  reply.Name = "acct";
  reply.Status = api::Account_Status::ENABLED;
  reply.APIKey = "new-key";
  Serve("account.update", {Answer::Record(reply)});
  Serve("account.delete", {Answer::Record(nrpc::Void())});
  Serve("account.renew_apikey", {Answer::Record(reply)});

  // The 250 makes the expiry fall between whole seconds, so the comparison also covers the part
  // below a second.
  const base::Time expire = base::Time::Unix(1893456000, 250);
  auto accepted = client_->AccountAccept(id, expire);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(Wire(*accepted), Wire(reply));
  // Built once and changed below for the second request, so the two may differ only in status and
  // expiry.
  control::AccountUpdateRequest want;
  want.Account.ID = id;
  want.Account.Status = api::Account_Status::ENABLED;
  want.Expire = expire;
  ExpectSent("account.update", want, 0);

  // The same single answer is served again, with status ENABLED. The client does not compare it
  // with the DISABLED it asked for, so the call succeeds.
  ASSERT_TRUE(client_->AccountReject(id));
  want.Account.Status = api::Account_Status::DISABLED;
  want.Expire = base::Time();  // the first instant of year 1
  ExpectSent("account.update", want, 1);
  // The zero time as libprotobuf reads it: 0001-01-01T00:00:00Z.
  const std::string text = testsupport::DecodeWithLibprotobuf("tovu.control.AccountUpdateRequest",
                                                              Sent("account.update")[1].data.view());
  // From 0001-01-01 to 1970-01-01 there are 719162 days, times 86400 seconds, which gives
  // 62135596800. Comparing with `want` alone could let a zero time pass that both sides encode
  // wrongly in the same way.
  EXPECT_NE(text.find("seconds: -62135596800"), std::string::npos) << text;

  control::AccountIDRequest by_id;
  by_id.AccountID = id;
  EXPECT_FALSE(client_->AccountDelete(id));
  ExpectSent("account.delete", by_id);
  auto renewed = client_->AccountRenewAPIKey(id);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->APIKey, "new-key");
  ExpectSent("account.renew_apikey", by_id);
}

TEST_F(AdminTest, AccountFindComparesFingerprintsOverAllAccountsBeforeNames) {
  const std::string csr = NewCSRPem();
  const std::string fp = tools::GetCSRHash(csr, true);
  ASSERT_EQ(fp.size(), 59u);
  std::string lower = fp;
  // std::tolower is defined only for values of unsigned char and EOF, so a negative char must be
  // converted first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

  // Each account gets an ID of its own, as the cases below compare only IDs and two accounts share
  // the name "twin".
  auto account = [](std::string name, std::string csr_text) {
    api::Account a;
    a.ID = *record::UUIDV4();
    a.Name = std::move(name);
    a.CSR = std::move(csr_text);
    return a;
  };
  // An account named like the fingerprint comes first: the fingerprint
  // still wins.
  const api::Account named_fp = account(fp, "");
  const api::Account with_csr = account("holder", csr);
  const api::Account no_pem = account("plain", "not a PEM text");
  const api::Account twin1 = account("twin", "");
  const api::Account twin2 = account("twin", "");
  control::AccountListReply list;
  // The order matters: a search that tried fingerprint and name together on each account would
  // stop at named_fp. All fingerprints have to be compared before the first name.
  list.AccountList = {named_fp, with_csr, no_pem, twin1, twin2};
  Serve("account.list", {Answer::Record(list)});

  struct Case {
    std::string text;
    std::optional<api::Account> want;
    std::string error;  // "not found" for ErrNotFound
  };
  // "holder" matches no fingerprint and is then found by name. The lower-case fingerprint matches
  // neither the fingerprint of with_csr nor the name of named_fp, so both comparisons heed case. A
  // text that fits two accounts is an error in either round, and that error ends with the text as
  // given, even when it is empty.
  const std::vector<Case> cases = {
      {fp, with_csr, ""},
      {"holder", with_csr, ""},
      {"plain", no_pem, ""},
      {lower, std::nullopt, "not found"},
      {"twin", std::nullopt, "received multiple accounts for twin"},
      // Every account without a request has the empty fingerprint.
      {"", std::nullopt, "received multiple accounts for "},
      {"nobody", std::nullopt, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = client_->AccountFind(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ID, c.want->ID);
    } else if (c.error == "not found") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), ErrNotFound);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // One list call per find.
  EXPECT_EQ(Sent("account.list").size(), cases.size());
  // The request carries no search: the client fetches the whole list and compares it itself.
  ExpectSent("account.list", control::AccountListRequest());

  auto all = client_->AccountList();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Wires(*all), Wires(list.AccountList));
}

TEST_F(AdminTest, StreamsAreCollectedWithTheirEndingError) {
  api::PMProcess pm;
  pm.Comment = "x";
  // Makes n entries whose comments carry the tag and their position, such as "b0" to "b2", so the
  // collected list shows which message each came from and in what order.
  auto entries = [&](int n, const std::string& tag) {
    control::PMProcessQueryReply r;
    for (int i = 0; i < n; ++i) {
      api::PMProcess p = pm;
      p.Comment = tag + std::to_string(i);
      r.PMProcessList.push_back(p);
    }
    return r;
  };
  nrpc::Error boom;
  boom.Type = nrpc::Error_Type::SERVER;
  boom.Message = "query failed";
  // Both answers stream the same five entries. Only the second ends with an error, which tells a
  // finished stream from a broken one.
  Serve("pm.query", {Answer::Stream(std::vector{entries(2, "a"), entries(3, "b")}),
                     Answer::Stream(std::vector{entries(2, "a"), entries(3, "b")}).EndWith(boom)});
  Serve("pm.setstatus", {Answer::Record(nrpc::Void())});
  control::LogsPurgeReply five;
  five.Count = 5;
  control::LogsPurgeReply twelve;
  twelve.Count = 12;
  Serve("logs.purge", {Answer::Stream(std::vector{five, twelve}), Answer::Stream(std::vector<control::LogsPurgeReply>{})});

  const record::UUID pid = *record::UUIDV4();
  auto [records, err] =
      client_->PMProcessQuery(base::Context::Background(), api::LogLevel::WARNING, true, {pid}, true);
  EXPECT_FALSE(err) << err.Message();
  std::vector<std::string> comments;
  for (const auto& p : records) comments.push_back(p.Comment);
  // The lists of both messages are joined into one in the order of arrival.
  const std::vector<std::string> want = {"a0", "a1", "b0", "b1", "b2"};
  EXPECT_EQ(comments, want);
  control::PMProcessQueryRequest query;
  query.Level = api::LogLevel::WARNING;
  query.IncludeClosed = true;
  query.ProcessIDs = {pid};
  query.ReturnLogs = true;
  ExpectSent("pm.query", query);

  auto [partial, failed] =
      client_->PMProcessQuery(base::Context::Background(), api::LogLevel::WARNING, true, {pid}, true);
  ASSERT_TRUE(failed);
  const nrpc::Error* rec = nrpc::AsRPCError(failed);
  ASSERT_NE(rec, nullptr) << failed.Message();
  EXPECT_EQ(rec->Message, "query failed");
  // Records that arrived before the error, 2 and then 3, are returned along with it. A caller must
  // check the error before taking the list as complete.
  EXPECT_EQ(partial.size(), 5u);

  EXPECT_FALSE(client_->PMProcessSetStatus(pid, api::PMProcess_Status::CLOSED, "done"));
  control::PMProcessSetStatusRequest set;
  set.ProcessID = pid;
  set.Status = api::PMProcess_Status::CLOSED;
  set.Comment = "done";
  ExpectSent("pm.setstatus", set);

  const base::Time before = base::Time::Unix(1700000000, 0);
  auto [count, purge_err] = client_->LogsPurge(base::Context::Background(), before);
  EXPECT_FALSE(purge_err) << purge_err.Message();
  // The counts in the stream are running totals: 5 and then 12 give 12, not the sum 17.
  EXPECT_EQ(count, 12);
  control::LogsPurgeRequest purge;
  purge.Before = before;
  ExpectSent("logs.purge", purge);
  // This gets the second answer, a stream that ends without a message. That is no error and counts
  // as 0.
  auto [none, none_err] = client_->LogsPurge(base::Context::Background(), before);
  EXPECT_FALSE(none_err) << none_err.Message();
  EXPECT_EQ(none, 0);
}

TEST_F(AdminTest, AHeldAggregateFailsCleanlyOnceItsConnectionIsReplaced) {
  control::AccountListReply list;
  // One empty account is enough to tell a real reply from an empty list.
  list.AccountList = {api::Account()};
  Serve("account.list", {Answer::Record(list)});
  // This shared pointer keeps the first aggregate alive after the client has dropped it, as a
  // caller would who stores the result of Control().
  std::shared_ptr<control::Client> old = client_->Control();
  ASSERT_NE(old, nullptr);
  client_->Close();
  // The answer queued above still serves after the reconnect, so Serve is not called again.
  ASSERT_FALSE(client_->Connect());
  std::shared_ptr<control::Client> now = client_->Control();
  ASSERT_NE(now, nullptr);
  EXPECT_NE(now, old);
  // The old aggregate is still alive and answers with the closed connection.
  auto stale = old->Account->List(control::AccountListRequest());
  ASSERT_FALSE(stale);
  // The old aggregate stays bound to the connection it was made with and does not move to the new
  // one. Code that holds one has to fetch Control() again after a reconnect.
  EXPECT_EQ(stale.error(), nrpc::ErrConnectionClosed);
  // The client's own methods use the current aggregate, so this call succeeds where the held one
  // failed.
  auto fresh = client_->AccountList();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->size(), 1u);
}

}  // namespace
}  // namespace tovu
