// The caller's side against a real TLS nats-server, with a peer of the test
// playing the serving side on the wire.

#include "nrpc/call.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>
#include <thread>

#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/task.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_errors.h"
#include "nrpc/reply_inbox.h"
#include "base/signal.h"
#include "base/timer.h"
#include "support/rpc_test_env.h"
#include "support/sanitized.h"
#include "support/tcp_relay.h"
#include "support/thread_states.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using rpctest::Peer;
using rpctest::Str;
using rpctest::View;
using testsupport::StderrCapture;

std::string Bytes(const base::Result<base::Bytes>& b) { return b ? b->ToString() : "<" + b.error().Message() + ">"; }

class CallTest : public rpctest::RpcTest {
 protected:
  // Answers every request on `subject` with the request's value and "!",
  // from a delivery thread of the peer's connection.
  void ServeEcho(const std::string& subject, const std::string& encoding) {
    auto sub = peer_conn_->Subscribe(subject, [this, encoding](Msg m) {
      api::StringReply req;
      if (Decode(encoding, m.data.view(), &req)) return;
      auto out = Encode(encoding, Str(req.Value + "!"));
      peer_conn_->Publish(m.reply, out->view());
    });
    ASSERT_TRUE(sub);
    echo_ = *sub;
    ASSERT_FALSE(peer_conn_->Flush(5s));
  }
  SubscriptionPtr echo_;
};

TEST_F(CallTest, RequestReplyInBothEncodings) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    // The call appends the encoding token only for "json".
    ServeEcho(enc == "json" ? "svc.echo.json" : "svc.echo", enc);
    api::StringReply reply;
    reply.Value = "stale";
    base::Error err = Call(Str("hi"), &reply, *conn_, "svc.echo", enc, 5s);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(reply.Value, "hi!");
    echo_->Unsubscribe();
  }
}

TEST_F(CallTest, RequestOnTheWireIsReadByLibprotobuf) {
  Peer peer;
  ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.look"));
  base::Task caller([this] {
    api::StringReply reply;
    Call(Str("wire"), &reply, *conn_, "svc.look", "protobuf", 300ms);
  });
  auto m = peer.Next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->reply.empty());
  auto pbm = pb_->Parse("tovu.StringReply", m->data.str());
  ASSERT_NE(pbm, nullptr);
  EXPECT_EQ(pbm->GetReflection()->GetString(*pbm, pb_->Field("tovu.StringReply", "value")), "wire");
  caller.Join();
}

TEST_F(CallTest, ErrorReplyIsTheRecordWithoutALogLine) {
  auto sub = peer_conn_->Subscribe("svc.busy", [this](Msg m) {
    Error rec;
    rec.Type = Error_Type::SERVERTOOBUSY;
    rec.Message = "No worker available";
    peer_conn_->Publish(m.reply, EncodeErrorReply("protobuf", rec)->view());
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(peer_conn_->Flush(5s));
  StderrCapture cap;
  api::StringReply reply;
  base::Error err = Call(Str("x"), &reply, *conn_, "svc.busy", "protobuf", 5s);
  std::string log = cap.Stop();
  const Error* rec = AsRPCError(err);
  ASSERT_NE(rec, nullptr) << err.Message();
  EXPECT_EQ(rec->Type, Error_Type::SERVERTOOBUSY);
  EXPECT_EQ(err.Message(), "SERVERTOOBUSY error: No worker available");
  EXPECT_EQ(log, "");
}

TEST_F(CallTest, FailuresAreLoggedAndReturned) {
  // No responder: the call waits out its time-out.
  {
    StderrCapture cap;
    api::StringReply reply;
    base::Error err = Call(Str("x"), &reply, *conn_, "svc.nobody", "protobuf", 200ms);
    EXPECT_TRUE(err == ErrTimeout) << err.Message();
    std::string log = cap.Stop();
    EXPECT_NE(log.find(" nrpc: nats request failed: nats: timeout\n"), std::string::npos) << log;
  }
  // An unknown encoding is refused before anything is sent.
  {
    Peer peer;
    ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.enc.>"));
    StderrCapture cap;
    api::StringReply reply;
    base::Error err = Call(Str("x"), &reply, *conn_, "svc.enc", "xml", 200ms);
    EXPECT_EQ(err.Message(), "Invalid encoding: xml");
    EXPECT_NE(cap.Stop().find("nrpc: inner request marshal failed: Invalid encoding: xml"), std::string::npos);
    EXPECT_TRUE(peer.Quiet(100ms));
  }
  // A reply that does not decode.
  {
    auto sub = peer_conn_->Subscribe("svc.garbage", [this](Msg m) {
      peer_conn_->Publish(m.reply, View(std::string("\x0a\x05" "ab", 4)));
    });
    ASSERT_TRUE(sub);
    ASSERT_FALSE(peer_conn_->Flush(5s));
    StderrCapture cap;
    api::StringReply reply;
    base::Error err = Call(Str("x"), &reply, *conn_, "svc.garbage", "protobuf", 5s);
    ASSERT_TRUE(err);
    EXPECT_EQ(AsRPCError(err), nullptr);
    EXPECT_NE(cap.Stop().find("nrpc: response unmarshal failed: " + err.Message()), std::string::npos);
  }
}

TEST_F(CallTest, NoReplyPublishesWithoutReplySubject) {
  Peer peer;
  ASSERT_FALSE(peer.Subscribe(*peer_conn_, "svc.ready.>"));
  ASSERT_FALSE(Call(Void(), static_cast<NoReply*>(nullptr), *conn_, "svc.ready.A", "protobuf", 5s));
  ASSERT_FALSE(Publish(Void(), *conn_, "svc.ready.B", "json"));
  auto a = peer.Next();
  auto b = peer.Next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->subject, "svc.ready.A");
  EXPECT_EQ(a->reply, "");
  EXPECT_EQ(a->data.size(), 0u);
  EXPECT_EQ(b->subject, "svc.ready.B.json");
  EXPECT_EQ(b->data.ToString(), "{}");
}

// ---- Streamed calls ----------------------------------------------------------

class StreamTest : public rpctest::RpcTest {
 protected:
  // Starts a streamed call on "svc.stream" and returns the request as the
  // peer saw it; heartbeats of the call are recorded in beats_.
  std::unique_ptr<Stream> Start(base::ContextPtr ctx, const std::string& enc, base::Duration timeout, Msg* req) {
    Peer requests;
    EXPECT_FALSE(requests.Subscribe(*peer_conn_, SubjectWithEncoding("svc.stream", enc)));
    auto s = StreamCall(std::move(ctx), conn_, "svc.stream", Str("go"), enc, timeout);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    auto m = requests.Next();
    EXPECT_TRUE(m);
    if (m) *req = *m;
    EXPECT_EQ(req->reply, (*s)->Inbox());
    EXPECT_FALSE(beats_.Subscribe(*peer_conn_, req->reply + ".heartbeat"));
    return std::move(*s);
  }
  void Send(const Msg& req, const std::string& payload) {
    ASSERT_FALSE(peer_conn_->Publish(req.reply, View(payload)));
  }
  void SendRec(const Msg& req, const std::string& enc, const std::string& value) {
    Send(req, Bytes(Encode(enc, Str(value))));
  }
  void SendEOS(const Msg& req, const std::string& enc, uint32_t count) {
    Error e;
    e.Type = Error_Type::EOS;
    e.MsgCount = count;
    Send(req, Bytes(EncodeErrorReply(enc, e)));
  }
  Peer beats_;
};

TEST_F(StreamTest, RecordsThenEndOfStream) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    Msg req;
    auto s = Start(base::Context::Background(), enc, 5s, &req);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(req.subject, enc == "json" ? "svc.stream.json" : "svc.stream");
    // The default rule: "_INBOX." and a 22-character identifier.
    ASSERT_EQ(s->Inbox().size(), 7u + 22u);
    EXPECT_TRUE(s->Inbox().starts_with("_INBOX."));
    SendRec(req, enc, "a");
    Send(req, std::string("\x00", 1));  // keep-alive: dropped
    SendRec(req, enc, "b");
    SendEOS(req, enc, 2);
    api::StringReply rec;
    ASSERT_FALSE(s->Next(&rec));
    EXPECT_EQ(rec.Value, "a");
    ASSERT_FALSE(s->Next(&rec));
    EXPECT_EQ(rec.Value, "b");
    EXPECT_TRUE(s->Next(&rec) == ErrEndOfStream);
    EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
  }
}

TEST_F(StreamTest, EndCountMismatchAndErrorRecords) {
  struct Case {
    const char* name;
    bool eos;
    uint32_t count;
    base::Error want;  // identity; nullptr: an RPC error of type SERVER
    std::string log;
  } cases[] = {
      {"count too high", true, 3, ErrStreamInvalidMsgCount,
       "nrpc: received invalid number of messages. Expected 3, got 2"},
      {"count too low", true, 1, ErrStreamInvalidMsgCount,
       "nrpc: received invalid number of messages. Expected 1, got 2"},
      {"server error", false, 0, nullptr, "nrpc: received invalid number of messages. Expected 0, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Msg req;
    auto s = Start(base::Context::Background(), "protobuf", 5s, &req);
    ASSERT_NE(s, nullptr);
    SendRec(req, "protobuf", "a");
    SendRec(req, "protobuf", "b");
    if (c.eos) {
      SendEOS(req, "protobuf", c.count);
    } else {
      Error e;
      e.Type = Error_Type::SERVER;
      e.Message = "it broke";
      Send(req, Bytes(EncodeErrorReply("protobuf", e)));
    }
    api::StringReply rec;
    ASSERT_FALSE(s->Next(&rec));
    ASSERT_FALSE(s->Next(&rec));
    StderrCapture cap;
    base::Error err = s->Next(&rec);
    std::string log = cap.Stop();
    if (c.want) {
      EXPECT_TRUE(err == c.want) << err.Message();
    } else {
      ASSERT_NE(AsRPCError(err), nullptr) << err.Message();
      EXPECT_EQ(err.Message(), "SERVER error: it broke");
    }
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(rec.Value, "b");  // what was handed over stays
    EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
  }
}

TEST_F(StreamTest, UndecodableRecordEndsTheStream) {
  Msg req;
  auto s = Start(base::Context::Background(), "json", 5s, &req);
  ASSERT_NE(s, nullptr);
  Send(req, R"({ "__error__":{"type":"EOS"}})");  // not an error reply: the space
  StderrCapture cap;
  api::StringReply rec;
  base::Error err = s->Next(&rec);
  ASSERT_TRUE(err);
  EXPECT_NE(cap.Stop().find("nrpc: response unmarshal failed: unknown field"), std::string::npos);
  EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
}

TEST_F(StreamTest, HeartbeatsEverySecondInTheCallsEncoding) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    Msg req;
    // The beats are timed from the start of the stream: measure from before it.
    auto start = std::chrono::steady_clock::now();
    auto s = Start(base::Context::Background(), enc, 5s, &req);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 2; ++i) {
      auto hb = beats_.Next(3000ms);
      ASSERT_TRUE(hb);
      EXPECT_EQ(hb->data.ToString(), enc == "json" ? "{}" : "");
      EXPECT_EQ(hb->reply, "");
    }
    // Two beats take about two seconds, not less.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    s.reset();
    beats_.Unsubscribe();
  }
}

TEST_F(StreamTest, SilenceTimesOut) {
  Msg req;
  // The silence is timed from the start of the stream: measure from before it.
  auto start = std::chrono::steady_clock::now();
  auto s = Start(base::Context::Background(), "protobuf", 300ms, &req);
  ASSERT_NE(s, nullptr);
  api::StringReply rec;
  base::Error err = s->Next(&rec);
  EXPECT_TRUE(err == ErrTimeout) << err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
}

TEST_F(StreamTest, UnservedSubjectIsSilenceNotAnEmptyRecord) {
  // With "no responders" on, the server would answer at once with an empty
  // status message, which would read as an empty record.
  auto s = StreamCall(base::Context::Background(), conn_, "svc.nobody.streams", Str("x"), "protobuf", 300ms);
  ASSERT_TRUE(s);
  api::StringReply rec;
  base::Error err = (*s)->Next(&rec);
  EXPECT_TRUE(err == ErrTimeout) << err.Message();
}

TEST_F(StreamTest, KeepAlivesExtendTheSilence) {
  Msg req;
  // The silence allowed is long enough for a loaded machine to start the
  // stream and the keep-alives; the keep-alives go on for twice as long.
  auto s = Start(base::Context::Background(), "protobuf", 3s, &req);
  ASSERT_NE(s, nullptr);
  constexpr int kKeepAlives = 60;
  std::atomic<int> kept_alive{0};
  base::Task server([&] {
    // 6 s of keep-alives, twice the 3 s of silence allowed.
    for (int i = 0; i < kKeepAlives; ++i) {
      Send(req, std::string("\x00", 1));
      ++kept_alive;
      std::this_thread::sleep_for(100ms);
    }
    SendRec(req, "protobuf", "late");
    SendEOS(req, "protobuf", 1);
  });
  api::StringReply rec;
  base::Error err = s->Next(&rec);
  ASSERT_FALSE(err) << err.Message();
  // The record is sent after the last keep-alive: Next waited through all.
  EXPECT_EQ(kept_alive.load(), kKeepAlives);
  EXPECT_EQ(rec.Value, "late");
  EXPECT_TRUE(s->Next(&rec) == ErrEndOfStream);
}

TEST_F(StreamTest, MessagesArrivingWhileARecordWaitsAreNotSilence) {
  Msg req;
  // The silence allowed leaves a loaded machine room to deliver record 1.
  auto s = Start(base::Context::Background(), "protobuf", 2s, &req);
  ASSERT_NE(s, nullptr);
  SendRec(req, "protobuf", "1");
  SendRec(req, "protobuf", "2");
  SendEOS(req, "protobuf", 2);
  api::StringReply rec;
  ASSERT_FALSE(s->Next(&rec));
  // Record 2 and the end record have come (the server answers a
  // connection's ping after what it forwarded to it before).
  ASSERT_FALSE(peer_conn_->Flush(5s));
  ASSERT_FALSE(conn_->Flush(5s));
  // The reader is slow: record 2 waits far longer than the silence allowed
  // (across several heartbeats), while the end record waits behind it.
  std::this_thread::sleep_for(5s);
  ASSERT_FALSE(s->Next(&rec));
  EXPECT_EQ(rec.Value, "2");
  EXPECT_TRUE(s->Next(&rec) == ErrEndOfStream);
}

TEST_F(StreamTest, CancellingSendsTheLastHeartbeat) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    Msg req;
    auto s = Start(ctx, enc, 5s, &req);
    ASSERT_NE(s, nullptr);
    testsupport::ThreadMark reading;
    reading.Here();
    base::Task canceller([&reading, cancel = cancel] {
      EXPECT_TRUE(reading.WaitAsleep());  // in Next
      cancel();
    });
    api::StringReply rec;
    EXPECT_TRUE(s->Next(&rec) == ErrCallCanceled);
    auto hb = beats_.Next();
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->data.ToString(), enc == "json" ? R"({"lastbeat":true})" : "\x08\x01");
    auto pbm = enc == "json" ? pb_->ParseJSON("nrpc.HeartBeat", hb->data.str())
                             : pb_->Parse("nrpc.HeartBeat", hb->data.str());
    ASSERT_NE(pbm, nullptr);
    EXPECT_TRUE(pbm->GetReflection()->GetBool(*pbm, pb_->Field("nrpc.HeartBeat", "lastbeat")));
    EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
    beats_.Unsubscribe();
  }
}

// A deadline ends the context on the timer's thread, which only marks the
// last heartbeat due: the stream's task publishes it and wakes the waiting
// Next.
TEST_F(StreamTest, ADeadlineSendsTheLastHeartbeatAndEndsNext) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  Msg req;
  auto s = Start(ctx, "protobuf", 20s, &req);
  ASSERT_NE(s, nullptr);
  api::StringReply rec;
  EXPECT_TRUE(s->Next(&rec) == ErrCallCanceled);
  for (;;) {
    auto hb = beats_.Next();
    ASSERT_TRUE(hb) << "no last heartbeat";
    if (hb->data.ToString() == "") continue;  // a plain one, sent before the deadline
    EXPECT_EQ(hb->data.ToString(), "\x08\x01");
    break;
  }
  EXPECT_TRUE(s->Next(&rec) == ErrInvalidSubscription);
  cancel();
}

TEST_F(StreamTest, StoppingAStreamWithRecordsWaitingReturns) {
  Msg req;
  auto s = Start(base::Context::Background(), "protobuf", 5s, &req);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 10; ++i) SendRec(req, "protobuf", "r");
  // The records have come (the server answers a connection's ping after
  // what it forwarded to it before) and the stream's task waits with them.
  ASSERT_FALSE(peer_conn_->Flush(5s));
  ASSERT_FALSE(conn_->Flush(5s));
  EXPECT_TRUE(testsupport::WaitOthersAsleep());
  s.reset();  // the task waits for a reader that never comes: must end
  SUCCEED();
}

TEST_F(StreamTest, RequestThatCannotBePublishedFailsTheCall) {
  auto s = StreamCall(base::Context::Background(), conn_, "bad subject", Str("x"), "protobuf", 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error() == ErrBadSubject) << s.error().Message();

  StderrCapture cap;
  auto e = StreamCall(base::Context::Background(), conn_, "svc.stream", Str("x"), "xml", 5s);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "Invalid encoding: xml");
  EXPECT_NE(cap.Stop().find("nrpc: inner request marshal failed: Invalid encoding: xml"), std::string::npos);
}

// A connection that cannot write (its path froze while another thread's
// publish filled the socket buffers, and that publish now blocks holding the
// connection) must not hold up the process's timers, whatever waits on it:
// a streamed call whose heartbeats fall due, or whose context a timer ends
// (its last heartbeat and the removal of its inbox are due), or a request
// whose context a timer ends (the removal of its reply subscription is due).
// 100 ms timers must still fire on time: within 100 ms of their due time,
// within 200 ms of being set; a sanitizer on a loaded machine delays any
// timer's thread by up to about a second, so the bound is larger there,
// while a timer held by the blocked connection fires only once the path
// thaws, kHeld after it was due.
TEST_F(StreamTest, AFrozenPathDelaysNoTimerOfTheProcess) {
  constexpr base::Duration kAllowedLateness = testsupport::kSanitized ? base::Duration(2s) : base::Duration(100ms);
  constexpr base::Duration kHeld = 10s;
  struct Case {
    const char* name;
    bool stream;             // a streamed call, else a request waiting for its reply
    bool cancel_by_timer;    // a timer of the process ends the call's context meanwhile
  } cases[] = {
      {"a streamed call's heartbeats", true, false},
      {"a streamed call's context ended by a timer", true, true},
      {"a request's context ended by a timer", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = testsupport::TcpRelay::Start(server_->Port());
    ASSERT_TRUE(relay) << relay.error().Message();
    nrpc::ConnectOptions o;
    o.url = (*relay)->Url();
    o.name = "rpc-frozen";
    o.root_ca_pems = {certs_->CaPem()};
    auto conn = nrpc::Connect(o);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::unique_ptr<Stream> stream;
    base::Task requester;
    if (c.stream) {
      auto s = StreamCall(ctx, *conn, "svc.frozen", Str("go"), "protobuf", 60s);
      ASSERT_TRUE(s) << s.error().Message();
      stream = std::move(*s);
    } else {
      Peer requests;
      ASSERT_FALSE(requests.Subscribe(*peer_conn_, "svc.frozen"));
      requester = base::Task([nc = *conn, ctx = ctx] { nc->RequestWithContext(ctx, "svc.frozen", View("x"), 60s); });
      ASSERT_TRUE(requests.Next());  // the request waits for its reply
    }
    ASSERT_FALSE((*conn)->Flush(5s));

    (*relay)->Freeze();
    // Publishes until one blocks for good: the kernel buffers on both sides
    // of the frozen relay fill, and the NATS client then writes with its
    // lock held.
    base::Signal thawed;
    std::atomic<bool> in_publish{false};
    std::atomic<base::TimePoint::rep> publish_since{0};
    base::Task flooder([&, nc = *conn] {
      const std::string big(512 << 10, 'x');
      while (!thawed.IsClosed()) {
        publish_since = base::Clock::now().time_since_epoch().count();
        in_publish = true;
        base::Error err = nc->Publish("svc.flood", View(big));
        in_publish = false;
        if (err) break;
      }
    });
    const base::TimePoint give_up = base::DeadlineAfter(60s);
    auto blocked = [&] {
      return in_publish.load() &&
             base::Clock::now() - base::TimePoint(base::Duration(publish_since.load())) >= 500ms;
    };
    while (!blocked() && base::Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(blocked()) << "the publishes never blocked on the frozen path";

    // 100 ms timers one after another for 2.5 s, while the connection stays
    // blocked: a streamed call's heartbeats fall due at least twice, and the
    // context ends early on.
    base::Timer canceller([cancel = cancel] { cancel(); });
    if (c.cancel_by_timer) canceller.Reset(300ms);
    std::vector<base::Duration> lateness;
    const base::TimePoint window_end = base::DeadlineAfter(2500ms);
    while (base::Clock::now() < window_end) {
      base::Signal fired;
      std::atomic<base::Duration::rep> late{0};
      const base::TimePoint due = base::DeadlineAfter(100ms);
      base::Timer t([&] {
        late = (base::Clock::now() - due).count();
        fired.Close();
      });
      t.ResetAt(due);
      if (!fired.WaitFor(kHeld)) {
        lateness.push_back(kHeld);
        break;
      }
      lateness.push_back(base::Duration(late.load()));
    }
    const bool still_blocked = in_publish.load();
    (*relay)->Thaw();
    thawed.Close();
    flooder.Join();
    cancel();
    stream.reset();
    requester.Join();
    EXPECT_TRUE(still_blocked) << "the connection unblocked during the measurement";
    ASSERT_FALSE(lateness.empty());
    const base::Duration worst = *std::max_element(lateness.begin(), lateness.end());
    EXPECT_LE(worst, kAllowedLateness) << "a 100 ms timer fired "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                                       << " ms late";
  }
}

TEST_F(StreamTest, ReplyInboxRuleIsReplaceable) {
  SetReplyInboxRule([](NatsConn&) -> base::Result<std::string> { return std::string("_INBOX.custom.in.fixed1"); });
  Msg req;
  auto s = Start(base::Context::Background(), "protobuf", 5s, &req);
  SetReplyInboxRule(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(req.reply, "_INBOX.custom.in.fixed1");
  SendEOS(req, "protobuf", 0);
  api::StringReply rec;
  EXPECT_TRUE(s->Next(&rec) == ErrEndOfStream);
}

}  // namespace
}  // namespace tovu::nrpc
