// The serving side against a real TLS nats-server, with a peer of the test
// playing the caller on the wire.

#include "nrpc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/task.h"
#include "base/timer.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/nats_errors.h"
#include "support/patience.h"
#include "support/rpc_test_env.h"

namespace tovu::nrpc {
namespace {

using namespace std::chrono_literals;
using rpctest::Peer;
using rpctest::Str;
using rpctest::View;
using testsupport::StderrCapture;

using HandlerResult = base::Result<std::unique_ptr<record::Message>>;

// New checks the reply subject before it needs a connection, so a null one will do here. An empty
// subject, a wildcard, an empty token or a space makes it fail and log the reason. The last case
// passes true as the fifth argument, and with it the empty subject that failed in the loop is
// accepted.
TEST(ServedRequestNewTest, OnlyLiteralReplySubjectsAreServed) {
  for (const char* reply : {"", "_INBOX.*", "_INBOX.>", "a..b", "a b"}) {
    SCOPED_TRACE(reply);
    Msg m{"svc.x", reply, base::Bytes()};
    StderrCapture cap;
    auto r = ServedRequest::New(base::Context::Background(), nullptr, m, base::Clock::now());
    EXPECT_FALSE(r);
    EXPECT_NE(cap.Stop().find("is not a literal subject"), std::string::npos);
  }
  Msg ok{"svc.x", "_INBOX.abc.in.Z9", base::Bytes()};
  EXPECT_TRUE(ServedRequest::New(base::Context::Background(), nullptr, ok, base::Clock::now()));
  Msg none{"svc.x", "", base::Bytes()};
  EXPECT_TRUE(ServedRequest::New(base::Context::Background(), nullptr, none, base::Clock::now(), true));
}

// Gives the tests both ends of one call. conn_ is the serving side and peer_conn_ plays the
// caller. Receive builds the request, the test sets a handler and calls RunAndReply, and the
// payloads sent back are then read raw from replies_. Beat sends the caller's heartbeats to the
// subject next to the inbox.
class ServerTest : public rpctest::RpcTest {
 protected:
  // The peer sends a request on "svc.<name>" with reply subject inbox_;
  // the test side receives it and makes the served request.
  std::shared_ptr<ServedRequest> Receive(const std::string& encoding, bool streamed, const std::string& payload) {
    // Static, so the count runs on across tests and loop rounds: r1, r2 and so on. A late reply to
    // an earlier request then cannot land in the inbox of the next one.
    static std::atomic<int> n{0};
    inbox_ = "_INBOX.test.in.r" + std::to_string(++n);
    // Subscribed before the request goes out, because core NATS does not keep messages for later
    // subscribers. An error tests true, so EXPECT_FALSE on a call that returns one means it
    // succeeded.
    EXPECT_FALSE(replies_.Subscribe(*peer_conn_, inbox_));
    auto sync = conn_->SubscribeSync("svc.>");
    EXPECT_TRUE(sync);
    // The subscription and the request travel on different connections, which have no order
    // between them. The flush waits until the server has taken in the subscription; without it the
    // request could arrive first and be dropped.
    EXPECT_FALSE(conn_->Flush(5s));
    EXPECT_FALSE(peer_conn_->PublishRequest("svc.process", inbox_, View(payload)));
    auto m = (*sync)->NextMsg(5s);
    EXPECT_TRUE(m);
    // The ASSERT macros return without a value, so they cannot be used in a function that returns
    // one. Null stands for a failed setup, and callers must check for it before using the request.
    if (!m) return nullptr;
    auto req = ServedRequest::New(base::Context::Background(), conn_, *m, base::Clock::now());
    EXPECT_TRUE(req);
    if (!req) return nullptr;
    (*req)->SetMethod("process", {});
    (*req)->SetEncoding(encoding);
    (*req)->SetStreamed(streamed);
    return *req;
  }
  void Beat(const std::string& payload) { ASSERT_FALSE(peer_conn_->Publish(inbox_ + ".heartbeat", View(payload))); }
  // The next reply, which must not be a keep-alive.
  std::string NextReply() {
    for (;;) {
      auto m = replies_.Next();
      if (!m) return "<none>";
      if (m->data.ToString() != std::string("\x00", 1)) return m->data.ToString();
    }
  }

  std::string inbox_;
  Peer replies_;
};

TEST_F(ServerTest, StreamedRecordsThenEndOfStreamInBothEncodings) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    auto req = Receive(enc, true, "");
    ASSERT_NE(req, nullptr);
    // The hook writes these during RunAndReply, so they are read after it has returned.
    bool after_success = false, after_reply = false;
    req->SetAfterReply([&](ServedRequest&, bool ok, bool reply_ok) {
      after_success = ok;
      after_reply = reply_ok;
    });
    req->SetHandler([](const base::ContextPtr&, ServedRequest& r) -> HandlerResult {
      for (const char* v : {"a", "b", "c"}) {
        if (base::Error err = r.SendStreamedReply(Str(v))) return base::Fail(err);
      }
      // A null record from a streamed handler means success with nothing more to send; the caller
      // gets the end-of-stream reply.
      return nullptr;
    });
    req->RunAndReply();
    for (const char* v : {"a", "b", "c"}) {
      std::string got = NextReply();
      // Decoded by type name through protobuf reflection rather than into the api record that was
      // sent, so the payload is checked apart from the record's own decoder.
      auto m = enc == "json" ? pb_->ParseJSON("tovu.StringReply", got) : pb_->Parse("tovu.StringReply", got);
      ASSERT_NE(m, nullptr) << got;
      EXPECT_EQ(m->GetReflection()->GetString(*m, pb_->Field("tovu.StringReply", "value")), v);
    }
    // The protobuf form is 0x00, which marks an error reply, and then the error record: 08 03 is
    // field 1, the type EOS, and 18 03 is field 3, the count of three records sent. The explicit
    // length 5 is needed because the literal starts with a NUL.
    EXPECT_EQ(NextReply(), enc == "json" ? std::string(R"({"__error__":{"type":"EOS","msgCount":3}})")
                                         : std::string("\x00\x08\x03\x18\x03", 5));
    EXPECT_TRUE(after_success);
    EXPECT_TRUE(after_reply);
    // Frees replies_ for the next round, where Receive subscribes it to a new inbox.
    replies_.Unsubscribe();
  }
}

// No heartbeat is sent at all. The ticks at seconds one to four each send a keep-alive, and the
// fifth cancels the handler's context instead, so exactly four come before the error reply.
TEST_F(ServerTest, KeepAlivesThenCancelAfterFiveMissedHeartbeats) {
  auto req = Receive("protobuf", true, "");
  ASSERT_NE(req, nullptr);
  std::atomic<bool> canceled{false};
  req->SetHandler([&](const base::ContextPtr& ctx, ServedRequest&) -> HandlerResult {
    // A wait that times out leaves canceled false, which tells a real cancellation from a handler
    // that just ran to its end.
    if (ctx->Done().WaitFor(10s)) canceled = true;
    return base::Fail(ctx->Err() ? ctx->Err() : base::Error::New("not canceled"));
  });
  StderrCapture cap;
  auto start = std::chrono::steady_clock::now();
  req->RunAndReply();
  auto took = std::chrono::steady_clock::now() - start;
  std::string log = cap.Stop();
  EXPECT_TRUE(canceled.load());
  // Five missed one-second ticks, never fewer; a loaded machine may delay the
  // ticks, but well before the handler's own ten seconds run out.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9500ms);
  EXPECT_NE(log.find("nrpc: No heartbeat received in 5 seconds. Canceling.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("process handler failed: CLIENT error: context canceled\n"), std::string::npos) << log;
  // Four keep-alives, then the error reply.
  for (int i = 0; i < 4; ++i) {
    // Read without NextReply, since here the keep-alives themselves and their place before the
    // error are under test.
    auto m = replies_.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.ToString(), std::string("\x00", 1)) << i;
  }
  auto last = replies_.Next();
  ASSERT_TRUE(last);
  api::StringReply rec;
  base::Error err = DecodeReply("protobuf", last->data.view(), &rec);
  EXPECT_EQ(err.Message(), "CLIENT error: context canceled");
  // Longer than the one-second beat, so a keep-alive still running after the final reply would
  // show up.
  EXPECT_TRUE(replies_.Quiet(1200ms));
}

// The handler outlasts the five-second limit while heartbeats arrive, then lets the caller send
// its last one. The log shows which path canceled the context: the client's message must be there
// and the missed-heartbeat one must not.
TEST_F(ServerTest, HeartbeatsKeepTheStreamAndTheLastOneCancels) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    auto req = Receive(enc, true, "");
    ASSERT_NE(req, nullptr);
    std::atomic<bool> stop_beating{false};
    base::Signal cancelled_at_end;
    req->SetHandler([&](const base::ContextPtr& ctx, ServedRequest&) -> HandlerResult {
      // Well past five seconds of heartbeats, then wait for the last one.
      if (ctx->Done().WaitFor(6500ms)) return base::Fail(base::Error::New("canceled too early"));
      stop_beating = true;
      if (!ctx->Done().WaitFor(5s)) return base::Fail(base::Error::New("last heartbeat did not cancel"));
      return nullptr;
    });
    base::Task caller([&] {
      // Beats twice for each one-second tick, so one delayed beat does not leave the server
      // without any for long.
      while (!stop_beating) {
        // An ordinary heartbeat has no field set, which is an empty payload in protobuf and "{}"
        // in JSON.
        Beat(enc == "json" ? "{}" : "");
        std::this_thread::sleep_for(500ms);
      }
      // The bytes 08 01 are field 1 set to true, the protobuf form of lastbeat.
      Beat(enc == "json" ? R"({"lastbeat":true})" : "\x08\x01");
    });
    StderrCapture cap;
    req->RunAndReply();
    caller.Join();
    std::string log = cap.Stop();
    EXPECT_NE(log.find("nrpc: client canceled the streamed reply. (" + inbox_ + ")\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("handler failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("No heartbeat"), std::string::npos) << log;
    // Keep-alives every second all along.
    int keepalives = 0;
    std::string last;
    // Drains the inbox until it has been silent for half a second. RunAndReply has returned by
    // now, so no new keep-alives are due.
    while (auto m = replies_.Next(500ms)) {
      if (m->data.ToString() == std::string("\x00", 1)) {
        ++keepalives;
      } else {
        last = m->data.ToString();
      }
    }
    // The handler runs for at least 6.5 s, which makes about six beats; five leaves room for a
    // slow machine.
    EXPECT_GE(keepalives, 5);
    // No record was streamed, so the count is zero and is left out of both encodings, unlike the
    // 18 03 that follows three records.
    EXPECT_EQ(last, enc == "json" ? std::string(R"({"__error__":{"type":"EOS"}})")
                                  : std::string("\x00\x08\x03", 3));
    replies_.Unsubscribe();
  }
}

// A heartbeat that cannot be decoded ends the stream at once rather than being ignored. The
// handler's five-second wait fails the test if the context stays live.
TEST_F(ServerTest, UndecodableHeartbeatCancels) {
  auto req = Receive("json", true, "");
  ASSERT_NE(req, nullptr);
  req->SetHandler([&](const base::ContextPtr& ctx, ServedRequest&) -> HandlerResult {
    if (!ctx->Done().WaitFor(5s)) return base::Fail(base::Error::New("not canceled"));
    return nullptr;
  });
  base::Task caller([&] {
    // A heartbeat sent before the server has subscribed to it would be lost. A failed ASSERT here
    // leaves just this lambda; the handler then runs into its own timeout.
    ASSERT_TRUE(replies_.Next(3s));  // the first keep-alive: the task listens
    Beat("not json");
  });
  StderrCapture cap;
  req->RunAndReply();
  caller.Join();
  EXPECT_NE(cap.Stop().find("nrpc: error unmarshaling heartbeat: json:"), std::string::npos);
}

TEST_F(ServerTest, HandlerOutcomesBecomeReplies) {
  // The payloads are compared byte by byte. A plain record is sent as it is: 0a 02 is field 1 with
  // two bytes, "ok". An error starts with 0x00, which cannot begin a valid protobuf message, since
  // field number 0 is not allowed. Then come 08 and the type, left out for CLIENT because it is
  // zero, and 12, the length and the text. So "bad" gives 00 12 03 and three letters.
  struct Case {
    const char* name;
    bool streamed;
    std::function<HandlerResult()> run;
    std::string reply;  // exact payload of the final reply
    // Text that must occur in the log. An empty string is found in any log, so such a case asks
    // nothing of it.
    std::string log;
  } cases[] = {
      {"unary record", false, [] { return HandlerResult(std::make_unique<api::StringReply>(Str("ok"))); },
       std::string("\x0a\x02ok", 4), ""},
      {"unary without record", false, [] { return HandlerResult(nullptr); }, "", ""},
      {"ordinary error", false, [] { return HandlerResult(base::Fail(base::Error::New("bad"))); },
       std::string("\x00\x12\x03" "bad", 6), "process handler failed: CLIENT error: bad"},
      {"record passes through", true,
       [] { return HandlerResult(base::Fail(NewRPCError(Error_Type::SERVERTOOBUSY, "later"))); },
       std::string("\x00\x08\x04\x12\x05later", 10), "process handler failed: SERVERTOOBUSY error: later"},
      {"exception, unary", false, []() -> HandlerResult { throw std::runtime_error("boom"); },
       std::string("\x00\x08\x01\x12\x04" "boom", 9), "Caught panic: boom\n"},
      {"exception, streamed", true, []() -> HandlerResult { throw 42; },
       std::string("\x00\x08\x01\x12\x11unknown exception", 22), "Caught panic: unknown exception\n"},
      // The lone byte 0x00 is a CLIENT error on a unary reply...
      {"empty error text, unary", false, [] { return HandlerResult(base::Fail(base::Error::New(""))); },
       std::string("\x00", 1), "process handler failed: CLIENT error: \n"},
      // ...but a keep-alive on a stream: the record gets a text there.
      {"empty error text, streamed", true, [] { return HandlerResult(base::Fail(base::Error::New(""))); },
       std::string("\x00\x12\x11unspecified error", 20), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Receive("protobuf", c.streamed, "");
    ASSERT_NE(req, nullptr);
    req->SetHandler([&](const base::ContextPtr&, ServedRequest&) { return c.run(); });
    StderrCapture cap;
    req->RunAndReply();
    std::string log = cap.Stop();
    // Must not be NextReply: the unary case with empty error text has the lone 0x00 as its reply.
    // The streamed handlers return at once, well before the first keep-alive is due, so the first
    // message is the final reply.
    auto m = replies_.Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data.ToString(), c.reply);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    replies_.Unsubscribe();
  }
}

// The two flags are independent. A failed handler whose error reply went out gives false and true;
// a handler that succeeded but whose end-of-stream reply has no usable encoding gives true and
// false. The hook runs once in either case.
TEST_F(ServerTest, AfterReplyReportsHandlerAndReplyOutcome) {
  struct Case {
    const char* name;
    std::string encoding;
    bool fail;
    bool want_ok, want_reply_ok;
    std::string log;
  } cases[] = {
      {"success", "protobuf", false, true, true, ""},
      {"handler failure", "json", true, false, true, ""},
      {"reply cannot be encoded", "xml", false, true, false,
       "nrpc: rpc response marshal failed: Invalid encoding: xml\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Receive(c.encoding, true, "");
    ASSERT_NE(req, nullptr);
    req->SetHandler([&](const base::ContextPtr&, ServedRequest&) -> HandlerResult {
      if (c.fail) return base::Fail(base::Error::New("f"));
      return nullptr;
    });
    int calls = 0;
    bool ok = false, reply_ok = false;
    req->SetAfterReply([&](ServedRequest&, bool a, bool b) {
      ++calls;
      ok = a;
      reply_ok = b;
    });
    StderrCapture cap;
    req->RunAndReply();
    std::string log = cap.Stop();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ok, c.want_ok);
    EXPECT_EQ(reply_ok, c.want_reply_ok);
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    // An encoding failure is logged twice, first where the response is marshaled and then with the
    // method's name where it was to be published.
    if (!c.want_reply_ok) {
      EXPECT_NE(log.find("process failed to publish the response: Invalid encoding: xml"), std::string::npos);
    }
    replies_.Unsubscribe();
  }
}

TEST_F(ServerTest, StreamedReplyIsSetUpOnce) {
  auto req = Receive("protobuf", true, "");
  ASSERT_NE(req, nullptr);
  const base::TimePoint began = base::Clock::now();
  // Two tasks call the setup at the same time, so it has to be idempotent under a race and not
  // just on repeated calls.
  base::Task a([&] { req->SetupStreamedReply(); });
  base::Task b([&] { req->SetupStreamedReply(); });
  a.Join();
  b.Join();
  // One keep-alive a second: about two in 2.6 s, not four.
  std::this_thread::sleep_for(2600ms);
  ASSERT_FALSE(req->SendTooBusy("No worker available"));
  // Taken after the final reply was sent, so the span covers any keep-alive that went out. At
  // about 2.6 s the upper bound below allows two, while a doubled setup would send about four.
  const base::Duration took = base::Clock::now() - began;
  int keepalives = 0;
  std::string last;
  while (auto m = replies_.Next(300ms)) {
    if (m->data.ToString() == std::string("\x00", 1)) {
      ++keepalives;
    } else {
      last = m->data.ToString();
    }
  }
  // At most one for each whole second that passed; a late timer skips the
  // beats it missed, but not all of them.
  EXPECT_GE(keepalives, 1);
  EXPECT_LE(keepalives, took / 1s);
  EXPECT_EQ(last, std::string("\x00\x08\x04\x12\x13", 5) + "No worker available");
  // The final reply ended the keep-alives.
  EXPECT_TRUE(replies_.Quiet(1300ms));
}

// The threads of this process now.
int LiveThreads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(ServerTest, StreamedReplyStartsNoThreadBeforeAKeepAliveIsDue) {
  // The process-wide timer service starts its one thread at its first arming.
  base::Timer warm([] {});
  // An hour is far enough away that the callback does not run before Stop. Without this warm-up
  // the timer service's own thread could start during the request and be counted against it.
  warm.Reset(1h);
  warm.Stop();
  auto req = Receive("protobuf", true, "");
  ASSERT_NE(req, nullptr);
  // Counted after Receive, so threads that the setup needed are in both numbers.
  const int before = LiveThreads();
  int during = 0;
  req->SetHandler([&](const base::ContextPtr&, ServedRequest& r) -> HandlerResult {
    // Sampled inside the handler, when the streamed reply is already set up but no keep-alive is
    // due yet.
    during = LiveThreads();
    if (base::Error err = r.SendStreamedReply(Str("a"))) return base::Fail(err);
    return nullptr;
  });
  req->RunAndReply();
  EXPECT_EQ(during, before);
  EXPECT_NE(NextReply(), "<none>");
  EXPECT_EQ(NextReply(), std::string("\x00\x08\x03\x18\x01", 5));
}

TEST_F(ServerTest, EndToEndWithOurCaller) {
  for (std::string enc : {"protobuf", "json"}) {
    SCOPED_TRACE(enc);
    base::TaskGroup workers;
    auto sub = conn_->Subscribe("tovu.default.actoragent.>", [&](Msg m) {
      auto parsed = ParseSubject("tovu.default", 0, "actoragent", 1, m.subject);
      // A failed ASSERT in this callback returns from the callback alone; the test then fails at
      // the caller, which gets no reply.
      ASSERT_TRUE(parsed);
      auto tail = ParseSubjectTail(0, parsed->tail);
      ASSERT_TRUE(tail);
      auto req = ServedRequest::New(base::Context::Background(), conn_, m, base::Clock::now());
      ASSERT_TRUE(req);
      (*req)->SetMethod(parsed->method, parsed->tail);
      (*req)->SetServiceParam("actorID", parsed->service_params[0]);
      (*req)->SetEncoding(tail->encoding);
      (*req)->SetStreamed(true);
      (*req)->SetHandler([](const base::ContextPtr&, ServedRequest& r) -> HandlerResult {
        api::StringReply in;
        if (base::Error err = Decode(r.Encoding(), r.Payload().view(), &in)) return base::Fail(err);
        for (int i = 0; i < 3; ++i) {
          if (base::Error err = r.SendStreamedReply(Str(in.Value + r.ServiceParam("actorID") + std::to_string(i)))) {
            return base::Fail(err);
          }
        }
        return nullptr;
      });
      (*req)->SetupStreamedReply();
      // The handler runs on a worker so that the callback can return to the connection. The copied
      // pointer keeps the request alive after the callback's own has gone.
      workers.Start([req = *req] { req->RunAndReply(); });
    });
    ASSERT_TRUE(sub);
    ASSERT_FALSE(conn_->Flush(5s));

    auto s = StreamCall(base::Context::Background(), peer_conn_, "tovu.default.actoragent.A1.process", Str("v"), enc,
                        5s);
    ASSERT_TRUE(s) << s.error().Message();
    api::StringReply rec;
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE((*s)->Next(&rec));
      // Joins the payload, the actor ID from the subject and the index, so the first value is
      // "vA10". This shows that all three came through the subject parsing and the encoding.
      EXPECT_EQ(rec.Value, "vA1" + std::to_string(i));
    }
    EXPECT_TRUE((*s)->Next(&rec) == ErrEndOfStream);
    workers.JoinAll();
    (*sub)->Unsubscribe();
  }
}

TEST_F(ServerTest, CallerCancellationReachesTheHandler) {
  base::TaskGroup workers;
  std::atomic<bool> handler_saw_cancel{false};
  auto sub = conn_->Subscribe("svc.slow", [&](Msg m) {
    auto req = ServedRequest::New(base::Context::Background(), conn_, m, base::Clock::now());
    ASSERT_TRUE(req);
    (*req)->SetMethod("slow", {});
    (*req)->SetEncoding("protobuf");
    (*req)->SetStreamed(true);
    (*req)->SetHandler([&](const base::ContextPtr& ctx, ServedRequest& r) -> HandlerResult {
      // Gives the caller a record to wait for, which proves that the handler is running before the
      // test cancels.
      r.SendStreamedReply(Str("first"));
      if (ctx->Done().WaitFor(8s)) handler_saw_cancel = true;
      return nullptr;
    });
    workers.Start([req = *req] { req->RunAndReply(); });
  });
  ASSERT_TRUE(sub);
  ASSERT_FALSE(conn_->Flush(5s));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto s = StreamCall(ctx, peer_conn_, "svc.slow", Str("v"), "protobuf", 5s);
  ASSERT_TRUE(s);
  api::StringReply rec;
  ASSERT_FALSE((*s)->Next(&rec));
  // The stream is well under way once a keep-alive has reached its inbox
  // (they go out every second).
  Peer inbox;
  // A second subscriber on the stream's inbox gets its own copy of each message, so watching for
  // keep-alives takes nothing away from the stream.
  ASSERT_FALSE(inbox.Subscribe(*conn_, (*s)->Inbox()));
  bool kept_alive = false;
  for (const base::TimePoint deadline = base::DeadlineAfter(testsupport::kPatience);
       !kept_alive && base::Clock::now() < deadline;) {
    auto m = inbox.Next(1s);
    // A timeout or a record leaves this false and the loop goes on until the deadline.
    kept_alive = m && m->data.ToString() == std::string("\x00", 1);
  }
  ASSERT_TRUE(kept_alive);
  StderrCapture cap;
  // The caller sees its own cancellation as ErrCallCanceled, while the server learns of it over
  // the wire, as the log line about the client shows.
  cancel();
  EXPECT_TRUE((*s)->Next(&rec) == ErrCallCanceled);
  // The handler may still be running when Next returns. Joining first makes sure that its flag is
  // set and the log is complete before they are checked.
  workers.JoinAll();
  EXPECT_TRUE(handler_saw_cancel.load());
  EXPECT_NE(cap.Stop().find("nrpc: client canceled the streamed reply."), std::string::npos);
}

}  // namespace
}  // namespace tovu::nrpc
