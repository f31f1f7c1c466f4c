#include "nrpc/server.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/subject.h"
#include "nrpc/timed_work.h"

namespace tovu::nrpc {

namespace {

constexpr base::Duration kKeepAlivePeriod = std::chrono::seconds(1);
// How often the heartbeat subscription is looked at: how late, at most, a
// stream ends after the caller's last heartbeat.
constexpr base::Duration kHeartbeatPoll = std::chrono::milliseconds(100);
constexpr int kMaxMissedBeats = 5;
// The text given to an error record of a streamed reply that has none: the
// record alone would otherwise be the lone byte 0x00 of a keep-alive.
constexpr std::string_view kNoErrorText = "unspecified error";

const uint8_t kKeepAliveByte[1] = {0x00};

// The stack of the calling thread, one frame a line.
std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i > 0) out.push_back('\n');
    if (symbols != nullptr) {
      out.append(symbols[i]);
    } else {
      base::AppendF(out, "0x%x", reinterpret_cast<uintptr_t>(frames[i]));
    }
  }
  std::free(symbols);
  return out;
}

}  // namespace

// ---- Keep-alive -------------------------------------------------------------

// Keeps a served streamed reply alive and watches the caller's heartbeats,
// without a thread of its own while nothing is to be sent: its decisions
// (TimedWork, nrpc/timed_work.h) look at the heartbeat subscription (a
// synchronous one, read only when it holds messages, so the look never
// waits) every kHeartbeatPoll and count the keep-alive ticks, one every
// kKeepAlivePeriod from the set-up on. A due keep-alive is published on the
// work's task: a publish may wait for the connection, which the timers'
// thread must never do. A request that ends before its first keep-alive
// (nearly all of them) starts no thread. Stop() ends it all and waits for
// it; the heartbeat subject is unsubscribed last. The handle of that ended
// subscription is let go only with the KeepAlive: letting it go hands the
// subscription to the connection's reaper, whose flush round trip should
// not go out ahead of the final reply (see ServedRequest::SendFinalReply).
class KeepAlive {
 public:
  KeepAlive(NatsConnPtr conn, std::string reply, std::string encoding, base::CancelFunc cancel)
      : conn_(std::move(conn)),
        reply_(std::move(reply)),
        encoding_(std::move(encoding)),
        cancel_(std::move(cancel)),
        work_([this] { return OnTimer(); }, [this] { SendKeepAlive(); }, "keep-alive") {
    if (auto s = conn_->SubscribeSync(reply_ + ".heartbeat")) {
      beats_ = std::move(*s);
    } else {
      logger::StandardLogf("nrpc: could not subscribe to heartbeat: %s", s.error());
      cancel_();
    }
    std::lock_guard<std::mutex> lock(mu_);
    const base::TimePoint now = base::Clock::now();
    next_tick_ = now + kKeepAlivePeriod;
    work_.ArmAt(now + kHeartbeatPoll);
  }
  ~KeepAlive() { Stop(); }

  // Never called with a lock that a cancellation of the stream takes.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ = true;
    }
    work_.Stop();  // no decision nor keep-alive runs afterwards
    if (SubscriptionPtr sub = std::exchange(beats_, nullptr)) {
      if (base::Error err = sub->Unsubscribe()) {
        logger::StandardLogf("nrpc: error unsubscribing from heartbeat: %s", err);
      }
      ended_beats_ = std::move(sub);
    }
  }

 private:
  // How the heartbeats seen by one decision end the stream.
  enum class Beats { kNone, kSome, kCancel };

  // The decision, on the timers' thread: never waits (mu_ is only held for
  // bookkeeping). True when a keep-alive is due.
  bool OnTimer() {
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) return false;
    const base::TimePoint now = base::Clock::now();
    Beats beats = TakeBeatsLocked();
    if (beats == Beats::kSome) missed_ = 0;
    bool end = beats == Beats::kCancel;
    bool send = false;
    if (!end && now >= next_tick_) {
      next_tick_ += kKeepAlivePeriod;
      if (next_tick_ <= now) next_tick_ = now + kKeepAlivePeriod;  // fell behind: skip the missed ticks
      if (++missed_ >= kMaxMissedBeats) {
        logger::StandardLog("nrpc: No heartbeat received in 5 seconds. Canceling.");
        end = true;
      } else {
        send = true;
      }
    }
    if (end) {
      finished_ = true;
      lock.unlock();
      cancel_();
      return false;
    }
    work_.ArmAt(std::min(next_tick_, now + kHeartbeatPoll));
    return send;
  }

  // The heartbeats that arrived since the last look.
  Beats TakeBeatsLocked() {
    Beats seen = Beats::kNone;
    if (beats_ == nullptr) return seen;
    auto pending = beats_->PendingMsgs();
    for (int n = pending ? *pending : 0; n > 0; --n) {
      auto beat = beats_->NextMsg(std::chrono::milliseconds(1));  // held already: no wait
      if (!beat) break;
      HeartBeat hb;
      if (base::Error err = Decode(encoding_, beat->data.view(), &hb)) {
        logger::StandardLogf("nrpc: error unmarshaling heartbeat: %s", err);
        return Beats::kCancel;
      }
      if (hb.Lastbeat) {
        logger::StandardLogf("nrpc: client canceled the streamed reply. (%s)", reply_);
        return Beats::kCancel;
      }
      seen = Beats::kSome;
    }
    return seen;
  }

  // The work: one keep-alive.
  void SendKeepAlive() {
    base::Error err = conn_->Publish(reply_, base::ByteView(kKeepAliveByte, 1));
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!err || finished_) return;
      finished_ = true;
      work_.Disarm();
    }
    logger::StandardLogf("nrpc: error publishing response: %s", err);
    cancel_();
  }

  const NatsConnPtr conn_;
  const std::string reply_;
  const std::string encoding_;
  const base::CancelFunc cancel_;
  SubscriptionPtr beats_;  // set before the timer is armed; taken by Stop once no decision runs
  SubscriptionPtr ended_beats_;  // Stop's thread: beats_ once unsubscribed, let go with the KeepAlive

  std::mutex mu_;
  // Guarded by mu_.
  bool finished_ = false;  // stopped, or the stream was cancelled
  int missed_ = 0;         // ticks since the last heartbeat
  base::TimePoint next_tick_;

  TimedWork work_;  // last: stopped first, while what its decisions and work use lives
};

// ---- Publishing --------------------------------------------------------------

namespace {

base::Error PublishPayload(NatsConn& conn, const std::string& reply, const base::Result<base::Bytes>& payload) {
  if (!payload) {
    logger::StandardLogf("nrpc: rpc response marshal failed: %v", payload.error());
    return payload.error();
  }
  base::Error err = conn.Publish(reply, payload->view());
  if (err) logger::StandardLogf("nrpc: response publish failed: %v", err);
  return err;
}

}  // namespace

base::Error PublishReply(NatsConn& conn, const std::string& reply, std::string_view encoding,
                         const record::Message& rec) {
  return PublishPayload(conn, reply, Encode(encoding, rec));
}

base::Error PublishErrorReply(NatsConn& conn, const std::string& reply, std::string_view encoding,
                              const Error& rec) {
  return PublishPayload(conn, reply, EncodeErrorReply(encoding, rec));
}

// ---- Capture errors ----------------------------------------------------------

std::pair<std::unique_ptr<record::Message>, std::optional<Error>> CaptureErrors(
    const std::function<base::Result<std::unique_ptr<record::Message>>()>& run) {
  std::string fault;
  try {
    auto result = run();
    if (result) return {std::move(*result), std::nullopt};
    return {nullptr, ToErrorRecord(result.error())};
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  logger::StandardLogf("Caught panic: %s\n%s", fault, StackTrace());
  Error rec;
  rec.Type = Error_Type::SERVER;
  rec.Message = std::move(fault);
  return {nullptr, std::move(rec)};
}

// ---- Served request ----------------------------------------------------------

base::Result<std::shared_ptr<ServedRequest>> ServedRequest::New(base::ContextPtr base_ctx, NatsConnPtr conn,
                                                                const Msg& msg, base::TimePoint created_at,
                                                                bool no_reply) {
  if (!no_reply && !IsLiteralSubject(msg.reply)) {
    base::Error err = base::Errorf("nrpc: request on %q dropped: reply subject %q is not a literal subject",
                                   msg.subject, msg.reply);
    logger::StandardLog(err.Message());
    return base::Fail(err);
  }
  return std::shared_ptr<ServedRequest>(
      new ServedRequest(std::move(base_ctx), std::move(conn), msg, created_at, no_reply));
}

ServedRequest::ServedRequest(base::ContextPtr base_ctx, NatsConnPtr conn, const Msg& msg,
                             base::TimePoint created_at, bool no_reply)
    : base_ctx_(std::move(base_ctx)),
      conn_(std::move(conn)),
      subject_(msg.subject),
      reply_(msg.reply),
      payload_(msg.data),
      created_at_(created_at),
      no_reply_(no_reply) {}

ServedRequest::~ServedRequest() {
  StopKeepAlive();
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_cancel_) stream_cancel_();
}

void ServedRequest::SetMethod(std::string method, std::vector<std::string> tail) {
  method_ = std::move(method);
  tail_ = std::move(tail);
}

std::string ServedRequest::PackageParam(const std::string& name) const {
  auto it = package_params_.find(name);
  return it != package_params_.end() ? it->second : std::string();
}

std::string ServedRequest::ServiceParam(const std::string& name) const {
  auto it = service_params_.find(name);
  return it != service_params_.end() ? it->second : std::string();
}

void ServedRequest::SetupStreamedReply() {
  if (!streamed_) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (set_up_ || finished_) return;
  set_up_ = true;
  auto [ctx, cancel] = base::WithCancel(base_ctx_);
  stream_ctx_ = std::move(ctx);
  stream_cancel_ = std::move(cancel);
  keep_alive_ = std::make_unique<KeepAlive>(conn_, reply_, encoding_, stream_cancel_);
}

base::ContextPtr ServedRequest::HandlerContext() {
  std::lock_guard<std::mutex> lock(mu_);
  return stream_ctx_ != nullptr ? stream_ctx_ : base_ctx_;
}

std::unique_ptr<KeepAlive> ServedRequest::StopKeepAlive() {
  std::unique_ptr<KeepAlive> keep_alive;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    keep_alive = std::move(keep_alive_);
  }
  // Joined outside the lock: the task cancels the stream context, whose
  // endings must not wait for mu_.
  if (keep_alive != nullptr) keep_alive->Stop();
  return keep_alive;
}

void ServedRequest::RunAndReply(const std::function<void()>& handler_done) {
  SetupStreamedReply();
  started_at_ = base::Clock::now();
  base::ContextPtr ctx = HandlerContext();

  std::unique_ptr<record::Message> rec;
  std::optional<Error> failure;
  if (handler_) {
    std::tie(rec, failure) = CaptureErrors([&] { return handler_(ctx, *this); });
  } else {
    failure.emplace();
    failure->Type = Error_Type::SERVER;
    failure->Message = base::Sprintf("no handler for %s", method_);
  }
  base::Error err = failure.has_value() ? NewRPCError(*failure) : base::Error();
  if (err) logger::StandardLogf("%s handler failed: %s", method_, err);
  if (handler_done) handler_done();

  bool reply_ok = true;
  if (!no_reply_) {
    if (base::Error perr = SendFinalReply(rec.get(), err)) {
      logger::StandardLogf("%s failed to publish the response: %s", method_, perr);
      reply_ok = false;
    }
  }
  if (after_reply_) after_reply_(*this, !err, reply_ok);
}

base::Error ServedRequest::SendStreamedReply(const record::Message& rec) {
  base::Error err = PublishReply(*conn_, reply_, encoding_, rec);
  if (!err) {
    streamed_count_.fetch_add(1, std::memory_order_acq_rel);
    return nullptr;
  }
  logger::StandardLogf("nrpc: error publishing response: %s", err);
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = stream_cancel_;
  }
  if (cancel) cancel();
  return err;
}

base::Error ServedRequest::SendFinalReply(const record::Message* rec, const base::Error& err) {
  if (streamed_) {
    // Let go of after the final reply (declared before it is published).
    std::unique_ptr<KeepAlive> stopped = StopKeepAlive();
    Error out;
    if (err) {
      out = ToErrorRecord(err);
      if (out.Message.empty() && out.Type != Error_Type::EOS) out.Message = kNoErrorText;
    } else {
      out.Type = Error_Type::EOS;
      out.MsgCount = StreamedCount();
    }
    return PublishErrorReply(*conn_, reply_, encoding_, out);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
  }
  if (err) return PublishErrorReply(*conn_, reply_, encoding_, ToErrorRecord(err));
  // A handler without a record replies an empty one.
  return PublishReply(*conn_, reply_, encoding_, rec != nullptr ? *rec : static_cast<const record::Message&>(Void()));
}

base::Error ServedRequest::SendTooBusy(std::string_view message) {
  return SendFinalReply(nullptr, NewRPCError(Error_Type::SERVERTOOBUSY, std::string(message)));
}

}  // namespace tovu::nrpc
