#include "nrpc/call.h"

#include <optional>
#include <utility>

#include "base/select.h"
#include "base/timer.h"
#include "logger/standard_log.h"
#include "nrpc/nats_errors.h"
#include "nrpc/reply_inbox.h"

namespace tovu::nrpc {

namespace {

constexpr size_t kInboxCapacity = 256;
constexpr base::Duration kHeartbeatPeriod = std::chrono::seconds(1);

bool IsKeepAlive(const Msg& m) { return m.data.size() == 1 && m.data[0] == 0x00; }

// The request's payload, with the log line of a failure.
base::Result<base::Bytes> EncodeRequest(std::string_view encoding, const record::Message& request) {
  auto payload = Encode(encoding, request);
  if (!payload) logger::StandardLogf("nrpc: inner request marshal failed: %v", payload.error());
  return payload;
}

}  // namespace

std::string SubjectWithEncoding(std::string_view subject, std::string_view encoding) {
  std::string out(subject);
  if (encoding != kProtobufEncoding) {
    out.push_back('.');
    out.append(encoding);
  }
  return out;
}

namespace detail {

base::Error CallImpl(const record::Message& request, record::Message* reply, bool no_reply, NatsConn& conn,
                     std::string_view subject, std::string_view encoding, base::Duration timeout) {
  auto payload = EncodeRequest(encoding, request);
  if (!payload) return payload.error();
  const std::string full = SubjectWithEncoding(subject, encoding);

  if (no_reply) {
    base::Error err = conn.Publish(full, payload->view());
    if (err) logger::StandardLogf("nrpc: nats publish failed: %v", err);
    return err;
  }

  if (reply == nullptr) return base::Error::New("nrpc: a call that expects a reply needs a reply record");
  auto msg = conn.Request(full, payload->view(), timeout);
  if (!msg) {
    logger::StandardLogf("nrpc: nats request failed: %v", msg.error());
    return msg.error();
  }
  base::Error err = DecodeReply(encoding, msg->data.view(), reply);
  if (err && AsRPCError(err) == nullptr) logger::StandardLogf("nrpc: response unmarshal failed: %v", err);
  return err;
}

}  // namespace detail

// ---- Stream -----------------------------------------------------------------

Stream::Stream(base::ContextPtr ctx, NatsConnPtr conn, std::string encoding, std::string inbox,
               base::Duration timeout)
    : ctx_(std::move(ctx)),
      conn_(std::move(conn)),
      encoding_(std::move(encoding)),
      inbox_(std::move(inbox)),
      heartbeat_subject_(inbox_ + ".heartbeat"),
      timeout_(timeout),
      inbox_ch_(kInboxCapacity),
      handover_(0),
      errors_(0) {}

Stream::~Stream() { Stop(); }

void Stream::Stop() {
  ended_.store(true, std::memory_order_release);
  stop_.Close();
  std::lock_guard<std::mutex> lock(task_mu_);
  if (task_.Joinable()) task_.Join();
}

base::Error Stream::SendHeartbeat(bool last) {
  HeartBeat hb;
  hb.Lastbeat = last;
  auto payload = Encode(encoding_, hb);
  if (!payload) return base::Errorf("Error marshaling heartbeat: %s", payload.error());
  if (base::Error err = conn_->Publish(heartbeat_subject_, payload->view())) {
    return base::Errorf("Error sending heartbeat: %s", err);
  }
  return nullptr;
}

void Stream::Report(base::Error err) { errors_.SendUntil(std::move(err), stop_); }

void Stream::Run(SubscriptionPtr sub, base::TimePoint silence) {
  base::Ticker ticker(kHeartbeatPeriod);
  const base::Signal done = ctx_->Done();

  // A message that was heard: restarts the silence and, unless it is a
  // keep-alive, waits until Next takes it. False when the stream was stopped
  // meanwhile.
  auto heard = [&](Msg m) {
    silence = base::DeadlineAfter(timeout_);
    if (IsKeepAlive(m)) return true;
    return handover_.SendUntil(std::move(m), stop_);
  };

  for (bool running = true; running;) {
    std::optional<Msg> msg;
    std::optional<base::TimePoint> tick;
    // Cases: 0 a message, 1 the context ended, 2 a tick, 3 stopped; kNone
    // is the silence deadline.
    switch (base::Select()
                .Recv(inbox_ch_, &msg)
                .Closed(done)
                .Recv(ticker.C(), &tick)
                .Closed(stop_)
                .Deadline(silence)
                .Wait()) {
      case 0:
        running = msg.has_value() && heard(std::move(*msg));
        break;
      case base::Select::kNone:
        // Messages that came while a record waited for Next were heard in
        // time; only a truly silent inbox times out.
        if (auto late = inbox_ch_.TryRecv()) {
          running = heard(std::move(*late));
        } else {
          Report(ErrTimeout);
          running = false;
        }
        break;
      case 1: {
        base::Error err = SendHeartbeat(true);
        Report(err ? err : ErrCallCanceled);
        running = false;
        break;
      }
      case 2:
        if (base::Error err = SendHeartbeat(false)) {
          Report(err);
          running = false;
        }
        break;
      default:  // stopped
        running = false;
        break;
    }
  }
  ticker.Stop();
  sub->Unsubscribe();
}

base::Error Stream::Next(record::Message* rec) {
  if (ended_.load(std::memory_order_acquire)) return ErrInvalidSubscription;
  std::optional<base::Error> reported;
  std::optional<Msg> msg;
  switch (base::Select().Recv(errors_, &reported).Recv(handover_, &msg).Closed(stop_).Wait()) {
    case 0:
      ended_.store(true, std::memory_order_release);
      return reported.has_value() ? *reported : ErrInvalidSubscription;
    case 1:
      if (msg.has_value()) break;
      [[fallthrough]];
    default:
      ended_.store(true, std::memory_order_release);
      return ErrInvalidSubscription;
  }

  base::Error err = DecodeReply(encoding_, msg->data.view(), rec);
  if (!err) {
    ++received_;
    return nullptr;
  }
  Stop();
  const Error* rpc = AsRPCError(err);
  if (rpc == nullptr) {
    logger::StandardLogf("nrpc: response unmarshal failed: %v", err);
    return err;
  }
  if (rpc->MsgCount != received_) {
    logger::StandardLogf("nrpc: received invalid number of messages. Expected %d, got %d", rpc->MsgCount,
                         received_);
  }
  if (rpc->Type == Error_Type::EOS) return rpc->MsgCount == received_ ? ErrEndOfStream : ErrStreamInvalidMsgCount;
  return err;
}

base::Result<std::unique_ptr<Stream>> StreamCall(base::ContextPtr ctx, NatsConnPtr conn, std::string_view subject,
                                                 const record::Message& request, std::string_view encoding,
                                                 base::Duration timeout) {
  auto payload = EncodeRequest(encoding, request);
  if (!payload) return base::Fail(payload.error());
  const std::string full = SubjectWithEncoding(subject, encoding);

  auto inbox = NewReplyInbox(*conn);
  if (!inbox) return base::Fail(inbox.error());

  std::unique_ptr<Stream> stream(new Stream(std::move(ctx), conn, std::string(encoding), *inbox, timeout));
  auto sub = conn->ChanSubscribe(stream->inbox_, stream->inbox_ch_);
  if (!sub) return base::Fail(sub.error());
  base::TimePoint silence = base::DeadlineAfter(timeout);
  {
    std::lock_guard<std::mutex> lock(stream->task_mu_);
    stream->task_ = base::Task([s = stream.get(), sub = std::move(*sub), silence]() mutable {
      s->Run(std::move(sub), silence);
    });
  }
  if (base::Error err = conn->PublishRequest(full, stream->inbox_, payload->view())) {
    stream->Stop();
    return base::Fail(err);
  }
  return stream;
}

}  // namespace tovu::nrpc
