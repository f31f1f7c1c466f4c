#include "nrpc/call.h"

#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "logger/standard_log.h"
#include "nrpc/nats_errors.h"
#include "nrpc/reply_inbox.h"
#include "nrpc/timed_work.h"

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

  // Sends a heartbeat; the error to report when it could not be sent. May
  // wait on the connection: never on the timer's thread nor under mu.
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

  // The beat timer's decision, on the timer's thread: looks at the inbox
  // between two calls of Next (keep-alives that came meanwhile are heard
  // here; a record stays for Next, and while it waits no beat goes out),
  // watches the silence there, and arms the next beat. True when the task
  // has something to do: a heartbeat, the last one, or the removal of the
  // subscription of a stream that fell silent.
  bool DecideBeat() {
    std::lock_guard<std::mutex> lock(mu);
    if (ended || failure) return false;
    if (canceled) return true;
    const base::TimePoint now = base::Clock::now();
    if (!reading) {
      while (!held) {
        auto pending = sub->PendingMsgs();
        if (!pending || *pending == 0) break;
        auto m = sub->NextMsg(std::chrono::milliseconds(1));  // held already: no wait
        if (!m) break;
        silence = base::DeadlineAfter(timeout);
        if (!IsKeepAlive(*m)) held = std::move(*m);
      }
      if (!held && now >= silence) {
        failure = ErrTimeout;
        return true;
      }
    }
    next_beat += kHeartbeatPeriod;
    if (next_beat <= now) next_beat = now + kHeartbeatPeriod;
    beats.ArmAt(next_beat);
    if (held) return false;
    beat_due = true;
    return true;
  }

  // The beat task: publishes what DecideBeat found due, and once the stream
  // has failed removes the subscription, which wakes a waiting Next.
  void RunBeat() {
    bool last;
    bool beat;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;
      last = canceled && !failure;
      beat = beat_due && !last && !failure;
      beat_due = false;
    }
    base::Error err;
    if (last || beat) err = SendHeartbeat(last);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ended) return;  // stopped meanwhile: the subscription is gone
      if (!failure) failure = last && !err ? ErrCallCanceled : err;
      if (!failure) return;
    }
    sub->Unsubscribe();
  }

  // The end of the call's context, on the thread that ends it (the timer's,
  // for a deadline): hands the last heartbeat to the beat task.
  void Cancel() {
    std::lock_guard<std::mutex> lock(mu);
    if (ended || failure) return;
    canceled = true;
    beats.ArmAt(base::Clock::now());
  }

  const NatsConnPtr conn;
  const std::string encoding;
  const std::string inbox;
  const std::string heartbeat_subject;
  const base::Duration timeout;
  SubscriptionPtr sub;  // set before the state is shared

  std::mutex mu;  // never held across a call that may wait on the connection
  // Guarded by mu.
  bool ended = false;        // stopped, or an ending returned by Next
  base::Error failure;       // an ending that waits for Next to return it
  bool reading = false;      // Next waits on the subscription
  bool canceled = false;     // the call's context ended: the last heartbeat is due
  bool beat_due = false;     // a heartbeat waits for the beat task
  std::optional<Msg> held;   // a record taken off the subscription by a decision
  base::TimePoint silence;   // when the inbox has been silent for too long
  base::TimePoint next_beat;

  // Last: stopped by ~Stream, destroyed first.
  TimedWork beats{[this] { return DecideBeat(); }, [this] { RunBeat(); }, "heartbeat"};
};

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

Stream::~Stream() {
  Stop();
  state_->beats.Stop();  // waits for a heartbeat being published
}

const std::string& Stream::Inbox() const { return state_->inbox; }

void Stream::Stop() {
  bool was_open = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->ended) {
      state_->ended = true;
      was_open = true;
      state_->beats.Disarm();
    }
  }
  if (was_open && state_->sub) state_->sub->Unsubscribe();
  if (drop_cancel_hook_) drop_cancel_hook_();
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

  std::unique_lock<std::mutex> lock(st.mu);
  st.reading = false;
  st.silence = silence;
  if (msg) return std::move(*msg);
  if (st.ended) return base::Fail(ErrInvalidSubscription);  // stopped meanwhile
  if (!st.failure && err != ErrTimeout) {
    // The subscription went without an ending of ours (its connection
    // closed): what a heartbeat now says ends the stream. Sent without the
    // lock, which the beat timer's decisions take.
    lock.unlock();
    base::Error beat = st.SendHeartbeat(false);
    lock.lock();
    if (st.ended) return base::Fail(ErrInvalidSubscription);
    if (beat) err = beat;
  }
  if (!st.failure) st.failure = err;
  st.ended = true;
  st.beats.Disarm();
  base::Error failure = st.failure;
  lock.unlock();
  st.sub->Unsubscribe();
  return base::Fail(failure);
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
    state->beats.ArmAt(state->next_beat);
  }
  // The hook holds the state only: it may run while the Stream goes.
  stream->drop_cancel_hook_ = base::AfterFunc(ctx, [state] { state->Cancel(); });
  if (base::Error err = conn->PublishRequest(full, state->inbox, payload->view())) {
    stream->Stop();
    return base::Fail(err);
  }
  return stream;
}

}  // namespace tovu::nrpc
