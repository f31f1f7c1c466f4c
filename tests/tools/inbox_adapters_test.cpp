// The connection adapters and the reply-inbox rule against a real TLS
// nats-server.

#include "tools/inbox_adapters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

TEST(SecureIDTest, OneTokenOfLettersAndDigitsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = nrpc::NewSecureID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsID(*id)) << *id;
    EXPECT_TRUE(seen.insert(*id).second) << *id;
  }
}

TEST(NewClientConnTest, IdentityMustBeOneToken) {
  auto ok = NewClientConn(nullptr, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->InboxPrefix(), "_INBOX.0f8fad5b-d9cb-469f-a165-70867728950e.in.");
  EXPECT_EQ((*NewClientConn(nullptr, "anon-Xy12"))->InboxPrefix(), "_INBOX.anon-Xy12.in.");
  for (const char* bad : {"", "a.b", "a*", ">", "a b"}) {
    auto r = NewClientConn(nullptr, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Message().find("Invalid subject parameter"), std::string::npos);
  }
}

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
      replies_seen_.TrySend(m.reply);
      api::StringReply in;
      if (nrpc::Decode("protobuf", m.data.view(), &in)) return;
      peer_conn_->Publish(m.reply, nrpc::Encode("protobuf", Str("re:" + in.Value))->view());
    });
    ASSERT_TRUE(sub);
    served_ = *sub;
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
  auto used = replies_seen_.RecvFor(1s);
  ASSERT_TRUE(used);
  ASSERT_TRUE(used->starts_with("_INBOX.acc-1.in.")) << *used;
  EXPECT_TRUE(IsID(used->substr(16))) << *used;

  // Concurrent requests through one adapter each get their own subject.
  base::TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Start([&, i] {
      api::StringReply r;
      EXPECT_FALSE(nrpc::Call(Str(std::to_string(i)), &r, **conn, "tovu.default.director.log.A", "protobuf", 5s));
      EXPECT_EQ(r.Value, "re:" + std::to_string(i));
    });
  }
  g.JoinAll();
  std::set<std::string> subjects;
  while (auto s = replies_seen_.TryRecv()) subjects.insert(*s);
  EXPECT_EQ(subjects.size(), 8u);
}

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
  EXPECT_EQ(reply.Value, "re:");
  auto used = replies_seen_.RecvFor(1s);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, "tovu.default.client.whoami.N.reply");
}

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
