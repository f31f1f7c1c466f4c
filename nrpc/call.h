// The caller's side of the RPC conventions: request/reply calls, publishes
// without reply, and streamed calls.
//
//   api::Account reply;
//   base::Error err = nrpc::Call(nrpc::Void(), &reply, *conn, subject, "protobuf", 5s);
//   if (const nrpc::Error* rec = nrpc::AsRPCError(err)) { ... the serving side's error ... }
//
//   auto stream = nrpc::StreamCall(ctx, conn, subject, request, "protobuf", 5s);
//   api::EnvelopeFragmentAndPosition rec;
//   while (!(err = (*stream)->Next(&rec))) { ... }
//   if (err == nrpc::ErrEndOfStream) { ... regular end ... }
//
// `subject` is given without the encoding token: for an encoding other than
// "protobuf" the call appends "." and the encoding. Build subjects with
// parameters through BuildSubject (subject.h).
//
// A streamed call sends a heartbeat every second on its inbox followed by
// ".heartbeat" while it waits, drops keep-alives (the lone byte 0x00), and
// ends with "nats: timeout" after `timeout` without any message. While a
// record waits for Next to take it, the stream sends no heartbeat and does
// not watch the silence; messages that arrived meanwhile count as heard when
// Next takes them.
// Ending the call's context publishes a last heartbeat and makes Next return
// ErrCallCanceled. Heartbeats are published by a task of the stream, never
// by the timer's thread nor by the thread that ends the context.
//
// Failures are logged through the process-wide standard logger; an error
// reply is returned without a log line.
//
// Thread safety: Call and StreamCall may be used from any thread. A Stream's
// Next is called by one thread at a time; Stop may be called from any
// thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "record/message.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::nrpc {

namespace detail {
// The one implementation behind both forms of Call; `ctx` may be null. With
// `no_reply` the request is published without a reply subject and `reply` is
// not used.
base::Error CallImpl(const base::ContextPtr& ctx, const record::Message& request, record::Message* reply,
                     bool no_reply, NatsConn& conn, std::string_view subject, std::string_view encoding,
                     base::Duration timeout);
}  // namespace detail

// The subject with the encoding token that `encoding` asks for.
std::string SubjectWithEncoding(std::string_view subject, std::string_view encoding);

// A request/reply call: encodes `request`, sends it with conn.Request (the
// connection chooses the reply subject) and decodes the answer into *reply.
// Errors: the encoding's, the connection's ("nats: timeout" when no reply
// came in time), an RPC error carrying the serving side's Error record, or
// the reply's decoding error. With a reply of type NoReply the request is
// only published (no reply subject) and nothing is awaited; `reply` may then
// be nullptr.
template <std::derived_from<record::Message> Req, std::derived_from<record::Message> Rep>
base::Error Call(const Req& request, Rep* reply, NatsConn& conn, std::string_view subject,
                 std::string_view encoding, base::Duration timeout) {
  return detail::CallImpl(nullptr, request, reply, std::is_same_v<Rep, NoReply>, conn, subject, encoding, timeout);
}

// A request/reply call made on behalf of `ctx`: the same as Call, except that
// it waits on both the reply and the context. When `ctx` ends before the
// reply came, the call ends at once with the context's error (ErrCanceled,
// ErrDeadlineExceeded) and a reply that comes later is dropped; a context
// that has ended already fails the call before anything is sent. The reply
// subject is the connection's choice, as for Call (conn.RequestWithContext).
// Without a context, or with one that never ends (Background), this is Call;
// a publish (NoReply) does not wait either way.
template <std::derived_from<record::Message> Req, std::derived_from<record::Message> Rep>
base::Error Call(const base::ContextPtr& ctx, const Req& request, Rep* reply, NatsConn& conn,
                 std::string_view subject, std::string_view encoding, base::Duration timeout) {
  return detail::CallImpl(ctx, request, reply, std::is_same_v<Rep, NoReply>, conn, subject, encoding, timeout);
}

// Publishes `request` on the subject without a reply subject: the call of a
// method whose reply is NoReply.
inline base::Error Publish(const record::Message& request, NatsConn& conn, std::string_view subject,
                           std::string_view encoding) {
  return detail::CallImpl(nullptr, request, nullptr, true, conn, subject, encoding, base::Duration::zero());
}

// The replies of one streamed call. Made by StreamCall.
//
// Next reads the inbox subscription itself, on the caller's thread, so a
// record goes from the NATS client to the caller without a hand-off between
// threads of ours. Heartbeats are decided by a timer of the process-wide
// timer service, once a second while the stream is open, and published by a
// task of the stream's (TimedWork, nrpc/timed_work.h): a publish may wait on
// the connection, which the timer's thread never does. A beat is left out
// while a record has arrived and waits for Next. The silence is watched by
// Next while it waits and by the beat timer in between. Ending the call's
// context hands the last heartbeat to that task, which then wakes a waiting
// Next by removing the subscription; the thread that ends the context (the
// timer's, for a deadline) only marks it due.
class Stream {
 public:
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Stops the stream (see Stop), and waits for a heartbeat being published
  // (which a connection that cannot write holds up).
  ~Stream();

  // Fills *rec with the next streamed record. After the last one:
  // ErrEndOfStream, or ErrStreamInvalidMsgCount when the end record's count
  // differs from the records received; an error reply returns its RPC error;
  // "nats: timeout" after the silence time-out; ErrCallCanceled when the
  // context ended. Once the stream has ended, "nats: invalid subscription".
  base::Error Next(record::Message* rec);

  // Ends the heartbeats and removes the inbox subscription; a Next waiting
  // meanwhile returns "nats: invalid subscription". No last heartbeat is
  // sent (cancel the call's context for that). Does not wait for a
  // heartbeat being published. Idempotent.
  void Stop();

  // The subject the replies come to; heartbeats go to it followed by
  // ".heartbeat".
  const std::string& Inbox() const;

  // Records received so far.
  uint32_t Received() const { return received_; }

 private:
  friend base::Result<std::unique_ptr<Stream>> StreamCall(base::ContextPtr ctx, NatsConnPtr conn,
                                                          std::string_view subject, const record::Message& request,
                                                          std::string_view encoding, base::Duration timeout);
  // What the stream shares with the context's cancel hook, which may run on
  // another thread while (or after) the Stream goes; it holds the heartbeats'
  // timer and task.
  struct State;
  explicit Stream(std::shared_ptr<State> state);
  // Waits on the subscription for a record; the message, or the error that
  // ends the stream.
  base::Result<Msg> Wait();

  const std::shared_ptr<State> state_;
  std::function<bool()> drop_cancel_hook_;  // set by StreamCall
  uint32_t received_ = 0;                   // Next's own
};

// Starts a streamed call: takes the inbox from the reply-inbox rule
// (reply_inbox.h), subscribes it, starts the stream task and publishes
// `request` with the inbox as reply subject. Errors: the encoding's (logged),
// the rule's, the subscription's and the publication's; a stream whose
// request could not be published is stopped before this returns.
base::Result<std::unique_ptr<Stream>> StreamCall(base::ContextPtr ctx, NatsConnPtr conn, std::string_view subject,
                                                 const record::Message& request, std::string_view encoding,
                                                 base::Duration timeout);

}  // namespace tovu::nrpc
