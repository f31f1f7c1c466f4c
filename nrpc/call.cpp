#include "nrpc/call.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/nats_errors.h"
#include "nrpc/reply_inbox.h"

namespace tovu::nrpc {

namespace {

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

base::Error CallImpl(const base::ContextPtr& ctx, const record::Message& request, record::Message* reply,
                     bool no_reply, NatsConn& conn, std::string_view subject, std::string_view encoding,
                     base::Duration timeout) {
  // Background never ends: the call is the plain one.
  const base::ContextPtr ending = ctx == base::Context::Background() ? nullptr : ctx;
  if (ending != nullptr) {
    if (base::Error err = ending->Err()) return err;  // nothing is sent
  }
  auto payload = EncodeRequest(encoding, request);
  if (!payload) return payload.error();
  const std::string full = SubjectWithEncoding(subject, encoding);

  if (no_reply) {
    base::Error err = conn.Publish(full, payload->view());
    if (err) logger::StandardLogf("nrpc: nats publish failed: %v", err);
    return err;
  }

  if (reply == nullptr) return base::Error::New("nrpc: a call that expects a reply needs a reply record");
  auto msg = ending != nullptr ? conn.RequestWithContext(ending, full, payload->view(), timeout)
                               : conn.Request(full, payload->view(), timeout);
  if (!msg) {
    // An ended context is no failure of the connection.
    if (ending == nullptr || msg.error() != ending->Err()) {
      logger::StandardLogf("nrpc: nats request failed: %v", msg.error());
    }
    return msg.error();
  }
  base::Error err = DecodeReply(encoding, msg->data, reply);
  if (err && AsRPCError(err) == nullptr) logger::StandardLogf("nrpc: response unmarshal failed: %v", err);
  return err;
}

}  // namespace detail

// ---- Stream -----------------------------------------------------------------

struct Stream::State {
  State(NatsConnPtr c, std::string enc, std::string in, base::Duration t)
      : conn(std::move(c)),
        encoding(std::move(enc)),
        inbox(std::move(in)),
        heartbeat_subject(inbox + ".heartbeat"),
        timeout(t) {}

  // Sends a heartbeat; the error to report when it could not be sent.
  base::Error SendHeartbeat(bool last) const {
    HeartBeat hb;
    hb.Lastbeat = last;
    auto payload = Encode(encoding, hb);
    if (!payload) return base::Errorf("Error marshaling heartbeat: %s", payload.error());
    if (base::Error err = conn->Publish(heartbeat_subject, payload->view())) {
      return base::Errorf("Error sending heartbeat: %s", err);
    }
    return nullptr;
  }

  // Ends the stream with `err`, which the next Next returns; a Next waiting
  // on the subscription wakes. Under mu, while the stream is open.
  void FailLocked(base::Error err) {
    failure = std::move(err);
    sub->Unsubscribe();
  }

  const NatsConnPtr conn;
  const std::string encoding;
  const std::string inbox;
  const std::string heartbeat_subject;
  const base::Duration timeout;
  SubscriptionPtr sub;  // set before the state is shared

  std::mutex mu;
  // Guarded by mu.
  bool ended = false;        // stopped, or an ending returned by Next
  base::Error failure;       // an ending that waits for Next to return it
  bool reading = false;      // Next waits on the subscription
  std::optional<Msg> held;   // a record taken off the subscription by the beat timer
  base::TimePoint silence;   // when the inbox has been silent for too long
  base::TimePoint next_beat;
};

Stream::Stream(std::shared_ptr<State> state)
    : state_(std::move(state)), beat_([this](uint64_t gen) { OnBeat(gen); }) {}

Stream::~Stream() { Stop(); }

const std::string& Stream::Inbox() const { return state_->inbox; }

void Stream::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->ended) {
      state_->ended = true;
      beat_.Stop();
      if (state_->sub) state_->sub->Unsubscribe();
    }
  }
  if (drop_cancel_hook_) drop_cancel_hook_();
}

void Stream::OnBeat(uint64_t gen) {
  State& st = *state_;
  std::lock_guard<std::mutex> lock(st.mu);
  if (!beat_.Fired(gen) || st.ended || st.failure) return;
  const base::TimePoint now = base::Clock::now();
  if (!st.reading) {
    // Between two calls of Next: keep-alives that came meanwhile are heard
    // here; a record stays for Next, and while it waits no beat goes out.
    while (!st.held) {
      auto pending = st.sub->PendingMsgs();
      if (!pending || *pending == 0) break;
      auto m = st.sub->NextMsg(std::chrono::milliseconds(1));
      if (!m) break;
      st.silence = base::DeadlineAfter(st.timeout);
      if (!IsKeepAlive(*m)) st.held = std::move(*m);
    }
    if (!st.held && now >= st.silence) {
      st.FailLocked(ErrTimeout);
      return;
    }
  }
  if (!st.held) {
    if (base::Error err = st.SendHeartbeat(false)) {
      st.FailLocked(std::move(err));
      return;
    }
  }
  st.next_beat += kHeartbeatPeriod;
  if (st.next_beat <= now) st.next_beat = now + kHeartbeatPeriod;
  beat_.ResetAt(st.next_beat);
}

base::Result<Msg> Stream::Wait() {
  State& st = *state_;
  base::TimePoint silence;
  bool open;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.ended) return base::Fail(ErrInvalidSubscription);
    open = !st.failure;
    if (open && st.held) {
      Msg m = std::move(*st.held);
      st.held.reset();
      return m;
    }
    st.reading = open;
    silence = st.silence;
  }

  std::optional<Msg> msg;
  base::Error err;
  if (open) {
    for (;;) {
      auto m = st.sub->NextMsg(silence - base::Clock::now());
      if (m) {
        silence = base::DeadlineAfter(st.timeout);
        if (IsKeepAlive(*m)) continue;
        msg = std::move(*m);
        break;
      }
      if (m.error() == ErrTimeout) {
        if (base::Clock::now() < silence) continue;  // woke early (whole milliseconds)
        err = ErrTimeout;
        break;
      }
      err = m.error();  // removed by Stop or by an ending, or the connection closed
      break;
    }
  }

  std::lock_guard<std::mutex> lock(st.mu);
  st.reading = false;
  st.silence = silence;
  if (msg) return std::move(*msg);
  if (st.ended) return base::Fail(ErrInvalidSubscription);  // stopped meanwhile
  if (!st.failure) {
    if (err != ErrTimeout) {
      // The subscription went without an ending of ours (its connection
      // closed): what a heartbeat now says ends the stream.
      base::Error beat = st.SendHeartbeat(false);
      if (beat) err = beat;
    }
    st.failure = err;
  }
  st.ended = true;
  beat_.Stop();
  st.sub->Unsubscribe();
  return base::Fail(st.failure);
}

base::Error Stream::Next(record::Message* rec) {
  auto msg = Wait();
  if (!msg) return msg.error();

  base::Error err = DecodeReply(state_->encoding, msg->data, rec);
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

  auto state = std::make_shared<Stream::State>(conn, std::string(encoding), *inbox, timeout);
  auto sub = conn->SubscribeSync(state->inbox);
  if (!sub) return base::Fail(sub.error());
  state->sub = std::move(*sub);
  std::unique_ptr<Stream> stream(new Stream(state));
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->silence = base::DeadlineAfter(timeout);
    state->next_beat = base::DeadlineAfter(kHeartbeatPeriod);
    stream->beat_.ResetAt(state->next_beat);
  }
  // The hook holds the state only: it may run while the Stream goes.
  stream->drop_cancel_hook_ = base::AfterFunc(ctx, [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->ended || state->failure) return;
    base::Error err = state->SendHeartbeat(true);
    state->FailLocked(err ? err : ErrCallCanceled);
  });
  if (base::Error err = conn->PublishRequest(full, state->inbox, payload->view())) {
    stream->Stop();
    return base::Fail(err);
  }
  return stream;
}

}  // namespace tovu::nrpc
