// The connection adapters and the reply-inbox rule against a real TLS
// nats-server.

#include "tools/inbox_adapters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/task.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_errors.h"
#include "nrpc/reply_inbox.h"
#include "nrpc/secure_id.h"
#include "support/rpc_test_env.h"

namespace tovu::tools {
namespace {

using namespace std::chrono_literals;
using rpctest::Peer;
using rpctest::View;

// The length check comes first and must match exactly, so a subject with a further token behind
// the identifier fails. The ranges are spelled out so that the result does not depend on the
// locale.
bool IsID(std::string_view s) {
  if (s.size() != nrpc::kSecureIDLength) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

api::StringReply Str(std::string v) {
  api::StringReply r;
  r.Value = std::move(v);
  return r;
}

// insert() reports in its second member whether the value was new, so a single repeat among the
// 2000 identifiers fails the test and prints the repeated one.
TEST(SecureIDTest, OneTokenOfLettersAndDigitsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = nrpc::NewSecureID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsID(*id)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

// A null connection is enough here: only the check of the identity and the prefix built from it
// are looked at, and nothing is sent.
TEST(NewClientConnTest, IdentityMustBeOneToken) {
  auto ok = NewClientConn(nullptr, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->InboxPrefix(), "_INBOX.0f8fad5b-d9cb-469f-a165-70867728950e.in.");
  EXPECT_EQ((*NewClientConn(nullptr, "anon-Xy12"))->InboxPrefix(), "_INBOX.anon-Xy12.in.");
  // Each of these would break the inbox subject: an empty token, a dot that makes two tokens of
  // one, the NATS wildcards * and >, and a blank, which separates fields in the NATS protocol.
  for (const char* bad : {"", "a.b", "a*", ">", "a b"}) {
    auto r = NewClientConn(nullptr, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("Invalid subject parameter"), std::string::npos);
  }
}

// The rule is installed through a free function, not on a connection, so it would outlast the
// test; TearDown therefore removes it before the base fixture is taken down.
class AdapterTest : public rpctest::RpcTest {
 protected:
  void SetUp() override {
    rpctest::RpcTest::SetUp();
    InstallReplyInboxRule();
  }
  void TearDown() override {
    nrpc::SetReplyInboxRule(nullptr);
    rpctest::RpcTest::TearDown();
  }
  // Answers each request on `subject` with "re:" and the request's value,
  // and remembers the reply subject it was asked to answer on.
  void Serve(const std::string& subject) {
    auto sub = peer_conn_->Subscribe(subject, [this](nrpc::Msg m) {
      // Recorded before the request is decoded and answered, so once a caller has its reply, the
      // subject is already in the channel. The 64 places exceed the nine requests that the busiest
      // test sends here.
      replies_seen_.TrySend(m.reply);
      api::StringReply in;
      // A request that does not decode gets no answer, so its caller fails by timeout.
      if (nrpc::Decode("protobuf", m.data.view(), &in)) return;
      peer_conn_->Publish(m.reply, nrpc::Encode("protobuf", Str("re:" + in.Value))->view());
    });
    ASSERT_TRUE(sub);
    served_ = *sub;
    // Requests come over another connection, so the server must know of this subscription before
    // the first one is sent; the flush waits for the server's confirmation.
    ASSERT_FALSE(peer_conn_->Flush(5s));
  }
  base::Chan<std::string> replies_seen_{64};
  nrpc::SubscriptionPtr served_;
};

TEST_F(AdapterTest, CustomPrefixChoosesTheReplySubject) {
  Serve("tovu.default.director.log.A");
  auto conn = NewClientConn(conn_, "acc-1");
  ASSERT_TRUE(conn);
  api::StringReply reply;
  base::Error err = nrpc::Call(Str("x"), &reply, **conn, "tovu.default.director.log.A", "protobuf", 5s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reply.Value, "re:x");
  // Also takes this first subject out of the channel, so that the count at the end of the test
  // covers the concurrent requests alone.
  auto used = replies_seen_.RecvFor(1s);
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->starts_with("_INBOX.acc-1.in.")) << *used;
  // 16 is the length of "_INBOX.acc-1.in."; what follows must be one bare identifier.
  EXPECT_TRUE(IsID(used->substr(16))) << *used;

  // Concurrent requests through one adapter each get their own subject.
  base::TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the tasks run.
    g.Start([&, i] {
      api::StringReply r;
      EXPECT_FALSE(nrpc::Call(Str(std::to_string(i)), &r, **conn, "tovu.default.director.log.A", "protobuf", 5s));
      EXPECT_EQ(r.Value, "re:" + std::to_string(i));
    });
  }
  g.JoinAll();
  // All tasks are joined and each subject was recorded before its answer, so the channel can be
  // drained without waiting. The set drops duplicates: a subject used twice would leave fewer than
  // 8.
  std::set<std::string> subjects;
  while (auto s = replies_seen_.TryRecv()) subjects.insert(*s);
  EXPECT_EQ(subjects.size(), 8u);
}

// The subscriber receives the request and the test publishes no answer, so the call must use up
// its 200 ms. The captured request then shows that it did go out, with the adapter's prefix on its
// reply subject.
TEST_F(AdapterTest, NoReplyIsTheNatsTimeout) {
  Peer silent;
  ASSERT_FALSE(silent.Subscribe(*peer_conn_, "svc.silent"));
  auto conn = NewClientConn(conn_, "acc-1");
  ASSERT_TRUE(conn);
  auto r = (*conn)->Request("svc.silent", View("x"), 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == nrpc::ErrTimeout) << r.error().Message();
  auto req = silent.Next();
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->reply.starts_with("_INBOX.acc-1.in."));
}

TEST_F(AdapterTest, WhoAmIRepliesOnTheRequestSubject) {
  Serve("tovu.default.client.whoami.N");
  auto conn = std::make_shared<WhoAmIConn>(conn_);
  api::StringReply reply;
  base::Error err = nrpc::Call(nrpc::Void(), &reply, *conn, "tovu.default.client.whoami.N", "protobuf", 5s);
  ASSERT_FALSE(err) << err.Message();
  // The Void request decodes as a record with an empty value, which leaves just the responder's
  // "re:".
  EXPECT_EQ(reply.Value, "re:");
  auto used = replies_seen_.RecvFor(1s);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, "tovu.default.client.whoami.N.reply");
}

// The same context call is made over three kinds of connection. The first two must reply on a
// prefix and a fresh identifier, the identity adapter on the request subject with ".reply" added,
// the same for all three rounds.
TEST_F(AdapterTest, ContextCallsReplyWhereTheirConnectionSays) {
  Serve("svc.where");
  auto custom = NewClientConn(conn_, "acc-3");
  ASSERT_TRUE(custom);
  struct Case {
    const char* name;
    nrpc::NatsConnPtr conn;
    std::string prefix;  // followed by one identifier; empty: exact
    std::string exact;
  } cases[] = {
      {"custom prefix", *custom, "_INBOX.acc-3.in.", ""},
      {"plain connection", conn_, "_INBOX.", ""},
      {"identity adapter", std::make_shared<WhoAmIConn>(conn_), "", "svc.where.reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    for (int i = 0; i < 3; ++i) {  // the first on the spot, the others made ahead
      api::StringReply reply;
      base::Error err = nrpc::Call(ctx, Str("c" + std::to_string(i)), &reply, *c.conn, "svc.where", "protobuf", 5s);
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(reply.Value, "re:c" + std::to_string(i));
      // One subject is taken per call, which keeps the channel in step with the loop.
      auto used = replies_seen_.RecvFor(1s);
      ASSERT_TRUE(used);
      if (c.prefix.empty()) {
        EXPECT_EQ(*used, c.exact);
      } else {
        ASSERT_TRUE(used->starts_with(c.prefix)) << *used;
        // For the plain connection this also shows that nothing stands between "_INBOX." and the
        // identifier, since a dot is no part of one.
        EXPECT_TRUE(IsID(used->substr(c.prefix.size()))) << *used;
      }
    }
    cancel();
  }
}

TEST_F(AdapterTest, RequestsInTurnEachGetTheirOwnFirstReply) {
  // The adapter subscribes the next request's reply subject ahead: neither a
  // second answer, nor a request that timed out or was cancelled, may let one
  // request see another's reply.
  std::mutex mu;
  // Guarded by `mu`, because the subscription's handler appends to it while the test body runs.
  std::vector<std::string> replies;
  auto responder = peer_conn_->Subscribe("svc.twice", [&](nrpc::Msg m) {
    {
      std::lock_guard<std::mutex> lock(mu);
      replies.push_back(m.reply);
    }
    peer_conn_->Publish(m.reply, View("first:" + m.data.ToString()));
    // The second answer goes to a subject whose request is already served. Were subjects shared,
    // step "b" could receive "second:a" instead of "first:b".
    peer_conn_->Publish(m.reply, View("second:" + m.data.ToString()));
  });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(peer_conn_->Flush(5s));
  auto conn = NewClientConn(conn_, "acc-4");
  ASSERT_TRUE(conn);

  // The order mixes both request methods and puts an answered step after each failed one, so that
  // a leftover of the failure would show in the next reply.
  enum Kind { kAnswered, kUnanswered, kCancelled };
  struct Step {
    const char* payload;
    Kind kind;
    bool with_context;
  } steps[] = {
      {"a", kAnswered, false},   {"b", kAnswered, true},     {"c", kUnanswered, false}, {"d", kAnswered, true},
      {"e", kCancelled, true},   {"f", kAnswered, false},    {"g", kUnanswered, true},  {"h", kAnswered, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.payload);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Cancelled before the request is made, so the step must report ErrCanceled and not wait for
    // its 100 ms timeout.
    if (step.kind == kCancelled) cancel();
    const std::string subject = step.kind == kAnswered ? "svc.twice" : "svc.nobody";
    const auto timeout = step.kind == kAnswered ? 5s : 100ms;
    auto reply = step.with_context ? (*conn)->RequestWithContext(ctx, subject, View(step.payload), timeout)
                                   : (*conn)->Request(subject, View(step.payload), timeout);
    cancel();
    if (step.kind != kAnswered) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), step.kind == kCancelled ? base::ErrCanceled : nrpc::ErrTimeout);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->data.ToString(), std::string("first:") + step.payload);
  }
  std::lock_guard<std::mutex> lock(mu);
  std::set<std::string> distinct(replies.begin(), replies.end());
  // The answered steps are a, b, d, f and h; the other three go to "svc.nobody" and are not
  // recorded here. Equal sizes of list and set mean that no reply subject was used twice.
  EXPECT_EQ(replies.size(), 5u);
  EXPECT_EQ(distinct.size(), replies.size());
  for (const auto& r : replies) {
    ASSERT_TRUE(r.starts_with("_INBOX.acc-4.in.")) << r;
    EXPECT_TRUE(IsID(r.substr(16))) << r;
  }
}

TEST_F(AdapterTest, RequestAfterCloseFailsAsClosed) {
  // The reply subscription made ahead by the first request is gone with the
  // connection; the next request reports the closed connection.
  auto own = Connect("rpc-own");
  ASSERT_TRUE(own);
  auto responder = peer_conn_->Subscribe("svc.up", [this](nrpc::Msg m) { peer_conn_->Publish(m.reply, View("up")); });
  ASSERT_TRUE(responder);
  ASSERT_FALSE(peer_conn_->Flush(5s));
  auto conn = NewClientConn(own, "acc-5");
  ASSERT_TRUE(conn);
  auto first = (*conn)->Request("svc.up", View("x"), 5s);
  ASSERT_TRUE(first) << first.error().Message();
  // The test closes a connection of its own and leaves the fixture's alone. The responder on
  // peer_conn_ stays up, so a missing answer cannot be the cause of the errors below.
  own->Close();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (bool with_context : {false, true}) {
    auto after = with_context ? (*conn)->RequestWithContext(ctx, "svc.up", View("x"), 1s)
                              : (*conn)->Request("svc.up", View("x"), 1s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), nrpc::ErrConnectionClosed) << after.error().Message();
  }
  cancel();
}

// Unlike its plain requests, a stream over the identity adapter does not reply on "svc.s.reply"
// but on an ordinary "_INBOX." subject.
TEST_F(AdapterTest, StreamedCallsTakeTheirInboxFromTheRule) {
  auto custom = NewClientConn(conn_, "acc-2");
  ASSERT_TRUE(custom);
  struct Case {
    const char* name;
    nrpc::NatsConnPtr conn;
    std::string prefix;
  } cases[] = {
      {"custom prefix", *custom, "_INBOX.acc-2.in."},
      {"plain connection", conn_, "_INBOX."},
      {"identity adapter", std::make_shared<WhoAmIConn>(conn_), "_INBOX."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer requests;
    ASSERT_FALSE(requests.Subscribe(*peer_conn_, "svc.s"));
    Peer beats;
    // Listens on all inbox subjects, as the stream's own is not known before the call; subscribing
    // afterwards could miss the first heartbeat.
    ASSERT_FALSE(beats.Subscribe(*peer_conn_, "_INBOX.>"));
    auto s = nrpc::StreamCall(base::Context::Background(), c.conn, "svc.s", Str("x"), "protobuf", 5s);
    ASSERT_TRUE(s) << s.error().Message();
    auto req = requests.Next();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->reply, (*s)->Inbox());
    ASSERT_TRUE(req->reply.starts_with(c.prefix)) << req->reply;
    EXPECT_TRUE(IsID(req->reply.substr(c.prefix.size()))) << req->reply;
    auto hb = beats.Next(3s);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->subject, req->reply + ".heartbeat");
  }
}

}  // namespace
}  // namespace tovu::tools
