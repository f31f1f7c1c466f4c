// Request/reply calls made on behalf of a context, against a real TLS
// nats-server with a peer of the test that answers, or never does.

#include <gtest/gtest.h>

#include <string>

#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_errors.h"
#include "support/rpc_test_env.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using rpctest::Peer;
using rpctest::Str;
using testsupport::StderrCapture;

// Long enough that no test here can end by the time-out.
constexpr base::Duration kLongTimeout = 60s;
// What a loaded two-core machine under ThreadSanitizer needs, still far
// below kLongTimeout.
constexpr base::Duration kPromptly = 20s;

using CallContextTest = rpctest::RpcTest;

TEST_F(CallContextTest, ReplyComesThroughTheContextCall) {
  auto sub = peer_conn_->Subscribe("svc.echo", [this](Msg m) {
    api::StringReply req;
    if (Decode("protobuf", m.data.view(), &req)) return;
    auto out = Encode("protobuf", Str(req.Value + "!"));
    peer_conn_->Publish(m.reply, out->view());
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(peer_conn_->Flush(5s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  for (int i = 0; i < 3; ++i) {  // one reply subject per call
    api::StringReply reply;
    base::Error err = Call(ctx, Str("hi" + std::to_string(i)), &reply, *conn_, "svc.echo", "protobuf", 5s);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.Value, "hi" + std::to_string(i) + "!");
  }
  cancel();
}

// The peer takes the request and never answers; the context ends while the
// call waits, by a cancel or by its deadline.
TEST_F(CallContextTest, UnansweredCallEndsAtOnceWithTheContextsError) {
  Peer peer;
  ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.silent"));
  for (bool by_deadline : {false, true}) {
    SCOPED_TRACE(by_deadline ? "deadline" : "cancel");
    base::ContextPtr ctx;
    base::CancelFunc cancel;
    if (by_deadline) {
      std::tie(ctx, cancel) = base::WithTimeout(base::Context::Background(), 2s);
    } else {
      std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    }
    StderrCapture cap;
    base::Error err;
    base::TimePoint ended;
    base::Task caller([&] {
      api::StringReply reply;
      err = Call(ctx, Str("x"), &reply, *conn_, "svc.silent", "protobuf", kLongTimeout);
      ended = base::Clock::now();
    });
    auto req = peer.Next(20000ms);
    ASSERT_TRUE(req);  // the call is waiting for its reply
    EXPECT_FALSE(req->reply.empty());
    const base::TimePoint start = base::Clock::now();
    if (!by_deadline) cancel();
    caller.Join();
    EXPECT_LT(ended - start, kPromptly);
    EXPECT_EQ(err, by_deadline ? base::ErrDeadlineExceeded : base::ErrCanceled) << err.Message();
    // An ended call is no failure of the connection.
    EXPECT_EQ(cap.Stop().find("nrpc: nats request failed"), std::string::npos);
    cancel();
  }
}

TEST_F(CallContextTest, ALateAnswerToACancelledCallReachesNoLaterCall) {
  // Replies are subscribed one call ahead: the subject of a cancelled call
  // must be gone, and the next call must wait on a subject of its own.
  Peer peer;
  ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.late"));
  auto [first_ctx, cancel_first] = base::WithCancel(base::Context::Background());
  base::Error first_err;
  base::Task first([&] {
    api::StringReply reply;
    first_err = Call(first_ctx, Str("1"), &reply, *conn_, "svc.late", "protobuf", kLongTimeout);
  });
  auto first_req = peer.Next(20000ms);
  ASSERT_TRUE(first_req);
  cancel_first();
  first.Join();
  EXPECT_EQ(first_err, base::ErrCanceled);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error err;
  api::StringReply reply;
  base::Task second([&] { err = Call(ctx, Str("2"), &reply, *conn_, "svc.late", "protobuf", kLongTimeout); });
  auto second_req = peer.Next(20000ms);
  ASSERT_TRUE(second_req);
  EXPECT_NE(second_req->reply, first_req->reply);
  // The cancelled call's answer first, then the second call's own.
  ASSERT_FALSE(peer_conn_->Publish(first_req->reply, Encode("protobuf", Str("for 1"))->view()));
  ASSERT_FALSE(peer_conn_->Publish(second_req->reply, Encode("protobuf", Str("for 2"))->view()));
  second.Join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(reply.Value, "for 2");
  cancel();
}

TEST_F(CallContextTest, EndedContextSendsNothing) {
  Peer peer;
  ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.never"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  api::StringReply reply;
  EXPECT_EQ(Call(ctx, Str("x"), &reply, *conn_, "svc.never", "protobuf", kLongTimeout), base::ErrCanceled);
  nrpc::NoReply none;
  EXPECT_EQ(Call(ctx, Str("x"), &none, *conn_, "svc.never", "protobuf", kLongTimeout), base::ErrCanceled);
  ASSERT_FALSE(conn_->Flush(5s));
  EXPECT_TRUE(peer.Quiet(200ms));
}

TEST_F(CallContextTest, WithoutAnEndingContextTheTimeOutStillHolds) {
  for (base::ContextPtr ctx : {base::ContextPtr(), base::Context::Background()}) {
    api::StringReply reply;
    EXPECT_EQ(Call(ctx, Str("x"), &reply, *conn_, "svc.nobody", "protobuf", 200ms), ErrTimeout);
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  StderrCapture cap;
  api::StringReply reply;
  EXPECT_EQ(Call(ctx, Str("x"), &reply, *conn_, "svc.nobody", "protobuf", 200ms), ErrTimeout);
  EXPECT_NE(cap.Stop().find(" nrpc: nats request failed: nats: timeout\n"), std::string::npos);
  cancel();
}

}  // namespace
}  // namespace tovu::nrpc
