// The serving side of the RPC conventions: one served request from its
// arrival to its final reply, its streamed replies and keep-alives, and the
// publishing of replies and error replies.
//
// A service's message handler makes a ServedRequest from the arriving
// message, parses its subject (subject_parse.h), fills in the method, the
// encoding, the parameters and the handler, and then either answers at once
// (SendFinalReply with an error) or hands it to a worker pool, which calls
// SetupStreamedReply when it accepts it (or leaves it to RunAndReply, which
// sets up first, when a worker takes it at once) and RunAndReply on a worker:
//
//   auto req = nrpc::ServedRequest::New(pool_ctx, conn, msg, base::Clock::now());
//   if (!req) return;                       // reply subject not literal: logged, dropped
//   (*req)->SetMethod(parsed.method, parsed.tail);
//   (*req)->SetEncoding(tail.encoding);
//   (*req)->SetStreamed(true);
//   (*req)->SetHandler([rec](const base::ContextPtr& ctx, nrpc::ServedRequest& r)
//                          -> base::Result<std::unique_ptr<record::Message>> { ...; return nullptr; });
//   (*req)->SetAfterReply([](nrpc::ServedRequest& r, bool ok, bool reply_ok) { ...metrics... });
//   ... worker: (*req)->RunAndReply();
//
// A streamed request, once set up, has a keep-alive: it subscribes the reply
// subject followed by ".heartbeat" at once, every second it publishes the
// byte 0x00 on the reply subject, and it cancels the stream context when the
// caller's last heartbeat arrives (seen within 100 ms) or on the 5th tick
// without one. It runs on the process-wide timer service and takes a thread
// (a task, on a cached thread) only to publish a keep-alive that is due. The
// final reply of a streamed request is the EOS record with the count of
// streamed records, or the error record; an error record with an empty text is given
// a text, so that it can never go out as the lone byte 0x00 that callers take
// for a keep-alive.
//
// RunAndReply is the one place where exceptions are caught: a handler that
// throws gets a SERVER error reply with the exception's text, and a "Caught
// panic" log line with a stack trace.
//
// Thread safety: the setters are called by the handler that made the
// request, before it is queued or run; afterwards the request is read-only
// but for the operations below. SetupStreamedReply may be called from
// several threads (the set-up happens once); SendStreamedReply may be called
// from any thread while the handler runs; RunAndReply and the final reply
// are called once, by one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record/message.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nrpc.rec.h"
#include "nrpc/subject_parse.h"

namespace tovu::nrpc {

class KeepAlive;

class ServedRequest {
 public:
  // Serves the request: returns the reply record (nullptr for none, as for a
  // streamed request, whose records go out through SendStreamedReply) or an
  // error. An error carrying an Error record is replied as that record, any
  // other as a CLIENT record with the error's text. `ctx` is the stream
  // context of a streamed request, the base context otherwise.
  using Handler =
      std::function<base::Result<std::unique_ptr<record::Message>>(const base::ContextPtr& ctx, ServedRequest& req)>;
  // Called once the final reply has been handled: `success` when the handler
  // returned no error, `reply_success` when the final reply was published (or
  // none was due).
  using AfterReply = std::function<void(ServedRequest& req, bool success, bool reply_success)>;

  // A request received as `msg` on `conn`. Only requests whose reply subject
  // is a literal subject (subject.h: IsLiteralSubject) can be answered; any
  // other is logged and refused here, so that it is dropped before it is
  // queued. With `no_reply` (a method that is never answered) the reply
  // subject is not used and not checked.
  static base::Result<std::shared_ptr<ServedRequest>> New(base::ContextPtr base_ctx, NatsConnPtr conn,
                                                          const Msg& msg, base::TimePoint created_at,
                                                          bool no_reply = false);
  ServedRequest(const ServedRequest&) = delete;
  ServedRequest& operator=(const ServedRequest&) = delete;
  // Stops a keep-alive that is still running.
  ~ServedRequest();

  // ---- Set by the service's handler ----
  void SetMethod(std::string method, std::vector<std::string> tail);
  void SetEncoding(std::string encoding) { encoding_ = std::move(encoding); }
  void SetStreamed(bool streamed) { streamed_ = streamed; }
  void SetPackageParam(const std::string& name, std::string value) { package_params_[name] = std::move(value); }
  void SetServiceParam(const std::string& name, std::string value) { service_params_[name] = std::move(value); }
  void SetHandler(Handler handler) { handler_ = std::move(handler); }
  void SetAfterReply(AfterReply after) { after_reply_ = std::move(after); }

  // ---- Read ----
  const std::string& Subject() const { return subject_; }
  const std::string& ReplySubject() const { return reply_; }
  const base::Bytes& Payload() const { return payload_; }
  const std::string& MethodName() const { return method_; }
  const std::vector<std::string>& Tail() const { return tail_; }
  // Empty until the handler has read it from the subject's tail.
  const std::string& Encoding() const { return encoding_; }
  bool Streamed() const { return streamed_; }
  bool NoReply() const { return no_reply_; }
  // A missing name reads as the empty text.
  std::string PackageParam(const std::string& name) const;
  std::string ServiceParam(const std::string& name) const;
  const base::ContextPtr& BaseContext() const { return base_ctx_; }
  base::TimePoint CreatedAt() const { return created_at_; }
  // When RunAndReply started the handler; the zero time point before.
  base::TimePoint StartedAt() const { return started_at_; }
  // Time since the message arrived.
  base::Duration Elapsed() const { return base::Clock::now() - created_at_; }
  // Streamed records published so far.
  uint32_t StreamedCount() const { return streamed_count_.load(std::memory_order_acquire); }

  // ---- Operations ----

  // For a streamed request, once: derives the stream context from the base
  // context and starts the keep-alive. Does nothing for other requests,
  // on later calls, and after the final reply.
  void SetupStreamedReply();

  // Sets up the streamed reply, runs the handler (catching what it throws),
  // logs its failure, calls `handler_done` (when given) once the handler has
  // returned, sends the final reply unless the request is no-reply, and
  // calls the after-reply operation.
  void RunAndReply(const std::function<void()>& handler_done = nullptr);

  // Publishes one streamed record. On failure the stream context is
  // cancelled, so that the handler sees its context end.
  base::Error SendStreamedReply(const record::Message& rec);

  // The final reply: `rec` (may be nullptr: an empty payload) when `err` is
  // no error, else the error reply of ToErrorRecord(err). For a streamed
  // request the keep-alive is stopped first (the heartbeat subject is
  // unsubscribed before the final reply goes out; the subscription's handle
  // is let go only after it), and a success is replied as EOS with the
  // streamed count.
  base::Error SendFinalReply(const record::Message* rec, const base::Error& err);

  // The final reply with a SERVERTOOBUSY record holding `message`.
  base::Error SendTooBusy(std::string_view message);

 private:
  ServedRequest(base::ContextPtr base_ctx, NatsConnPtr conn, const Msg& msg, base::TimePoint created_at,
                bool no_reply);
  // The stream context, or the base context when none was set up.
  base::ContextPtr HandlerContext();
  // Marks the request finished and stops its keep-alive, if any; returns it
  // stopped, for the caller to let go of (with it the ended heartbeat
  // subscription) when it chooses.
  std::unique_ptr<KeepAlive> StopKeepAlive();

  const base::ContextPtr base_ctx_;
  const NatsConnPtr conn_;
  const std::string subject_;
  const std::string reply_;
  const base::Bytes payload_;
  const base::TimePoint created_at_;
  const bool no_reply_;

  // Set before the request is shared (see the file comment).
  bool streamed_ = false;
  std::string method_;
  std::vector<std::string> tail_;
  std::string encoding_;
  std::map<std::string, std::string, std::less<>> package_params_;
  std::map<std::string, std::string, std::less<>> service_params_;
  Handler handler_;
  AfterReply after_reply_;
  base::TimePoint started_at_{};  // RunAndReply's thread

  std::atomic<uint32_t> streamed_count_{0};

  std::mutex mu_;
  // Guarded by mu_.
  bool set_up_ = false;
  bool finished_ = false;  // the final reply was sent
  base::ContextPtr stream_ctx_;
  base::CancelFunc stream_cancel_;
  std::unique_ptr<KeepAlive> keep_alive_;
};

// Runs `run`, turning its outcome into a reply record and an error record:
// an error carrying an Error record is passed on, any other error becomes a
// CLIENT record with its text, and an exception a SERVER record with its
// text (logged as "Caught panic: %s\n%s" with a stack trace; the record is
// dropped).
std::pair<std::unique_ptr<record::Message>, std::optional<Error>> CaptureErrors(
    const std::function<base::Result<std::unique_ptr<record::Message>>()>& run);

// Publishes `rec` (or, for the second form, the error reply of `rec`) on
// `reply`, encoded in `encoding`. Logs "nrpc: rpc response marshal failed: %v"
// or "nrpc: response publish failed: %v" and returns the failure.
base::Error PublishReply(NatsConn& conn, const std::string& reply, std::string_view encoding,
                         const record::Message& rec);
base::Error PublishErrorReply(NatsConn& conn, const std::string& reply, std::string_view encoding,
                              const Error& rec);

}  // namespace tovu::nrpc
