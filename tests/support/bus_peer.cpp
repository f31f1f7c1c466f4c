/*
 * Plays the far side of the bus for tests: it answers requests with scripted replies, makes
 * streaming calls of its own, and checks encoded records against libprotobuf. An incoming message
 * goes from a subscription to OnMessage, which records it, asks the responder for an Answer and
 * lets Respond publish that at once or from a task. A call runs the other way: BusPeer::Call
 * subscribes an inbox, publishes the request and starts StreamedCall::Run, which sorts replies
 * into records, keep-alives and an end. After a lost connection KeepConnected dials again and
 * Resume moves the live subscriptions across. BusPeer takes subs_mu_ before mu_ where it needs
 * both, and does not hold mu_ while a subscription is being ended.
 */
#include "support/bus_peer.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/select.h"
#include "base/timer.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "support/peer_failure.h"

#ifndef TOVU_BINARY_DIR
#error "TOVU_BINARY_DIR must name the build directory (for gen/tovu.desc)"
#endif


namespace tovu::testsupport {

namespace pb = google::protobuf;

// With a null client the certificate and key stay unset, so the peer presents no identity of its
// own but still gets the CA to check the server with.
nrpc::ConnectOptions PeerOptions(const NatsServer& server, const TestCerts& certs, const CertKey* client) {
  nrpc::ConnectOptions o;
  o.url = server.Url();
  o.name = "bus-peer";
  o.root_ca_pems = {certs.CaPem()};
  if (client != nullptr) {
    o.cert_pem = client->cert_pem;
    o.key_pem = client->key_pem;
  }
  return o;
}

// The last dot-separated token decides. Anything other than kJSONEncoding, including a subject
// without a suffix, means protobuf, which mirrors Call, where a suffix is appended just for
// encodings other than protobuf.
std::string EncodingOfSubject(std::string_view subject) {
  size_t dot = subject.rfind('.');
  std::string_view last = dot == std::string_view::npos ? subject : subject.substr(dot + 1);
  return last == nrpc::kJSONEncoding ? std::string(nrpc::kJSONEncoding) : std::string(nrpc::kProtobufEncoding);
}

namespace {

// True for an error reply of the conventions in `encoding` (a stream's lone
// byte 0x00 is a keep-alive, not an error reply).
bool IsErrorReply(std::string_view encoding, const base::Bytes& data) {
  // The prefix is 13 bytes long, so the size test asks for at least one byte of error body after
  // it.
  if (encoding == nrpc::kJSONEncoding) return data.size() > 13 && data.str().starts_with("{\"__error__\":");
  return data.size() > 1 && data[0] == 0x00;
}

}  // namespace

// ---- Answer ------------------------------------------------------------------

Answer Answer::Error(nrpc::Error_Type type, std::string message) {
  Answer a(Kind::kError);
  a.error_.Type = type;
  a.error_.Message = std::move(message);
  return a;
}

// The payload goes out byte for byte, without passing through an encoder, so a test can send
// replies that do not decode.
Answer Answer::Raw(base::Bytes payload) {
  Answer a(Kind::kRaw);
  a.raw_ = std::move(payload);
  return a;
}

Answer Answer::Silence() { return Answer(Kind::kSilence); }

// ---- StreamedCall --------------------------------------------------------------

StreamedCall::StreamedCall(nrpc::NatsConnPtr conn, std::string inbox, CallOptions opts)
    : conn_(std::move(conn)), inbox_(std::move(inbox)), opts_(std::move(opts)) {}

// Closing cancel_ makes a running Run send its last heartbeat and return, so the Join is short.
// Joinable is read before Join because afterwards it no longer tells whether a task ran. A call
// whose request could not be published has a subscription but no task, and that is the case where
// the inbox is ended here.
StreamedCall::~StreamedCall() {
  cancel_.Close();
  bool started = task_.Joinable();
  task_.Join();
  // A call that ran has unsubscribed its inbox at its end.
  if (!started && sub_ != nullptr) sub_->Unsubscribe();
}

bool StreamedCall::Wait(base::Duration timeout) { return done_.WaitFor(timeout); }

// Returns after Run has sent the last heartbeat and unsubscribed, so no record is added
// afterwards. If the call has already ended, done_ is closed and this returns at once.
void StreamedCall::Cancel() {
  cancel_.Close();
  done_.Wait();
}

std::vector<base::Bytes> StreamedCall::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::optional<base::TimePoint> StreamedCall::LastRecordAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_record_at_;
}

std::optional<nrpc::Error> StreamedCall::End() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_;
}

int StreamedCall::KeepAlives() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keep_alives_;
}

bool StreamedCall::TimedOut() const {
  std::lock_guard<std::mutex> lock(mu_);
  return timed_out_;
}

// Decode returns an error that tests true on failure, hence the negation. The call's own encoding
// is used, so b should be one of its Records.
bool StreamedCall::DecodeInto(const base::Bytes& b, record::Message* rec) const {
  return !nrpc::Decode(opts_.encoding, b.view(), rec);
}

// The body of the call's task. It leaves the loop on an error reply (end_ set), on silence
// (timed_out_ set), on cancellation, or when replies_ is closed; the last two set neither field.
// Results are written under mu_ because tests read them while the call runs.
void StreamedCall::Run() {
  const std::string heartbeat_subject = inbox_ + ".heartbeat";
  auto beat = [&](bool last) {
    nrpc::HeartBeat hb;
    hb.Lastbeat = last;
    auto payload = nrpc::Encode(opts_.encoding, hb);
    if (!payload) {
      ReportPeerFailure("bus peer: heartbeat not encoded: " + payload.error().Message());
      return;
    }
    conn_->Publish(heartbeat_subject, payload->view());
  };
  base::Ticker ticker(std::chrono::seconds(1));
  // The deadline moves forward with each message received, keep-alives included, but not with
  // ticks. With a timeout of 3 s and messages at 0 s and 2 s, the call times out at 5 s, however
  // many heartbeats it has sent.
  base::TimePoint silence = base::DeadlineAfter(opts_.silence_timeout);
  for (bool running = true; running;) {
    std::optional<nrpc::Msg> msg;
    std::optional<base::TimePoint> tick;
    // Wait returns the position of the clause that fired, counted from 0 in the order written, and
    // the case labels depend on it: 0 reply, 1 tick, 2 cancelled, and the deadline falls to
    // default. Adding or moving a clause means renumbering the cases.
    switch (base::Select()
                .Recv(replies_, &msg)
                .Recv(ticker.C(), &tick)
                .Closed(cancel_)
                .Deadline(silence)
                .Wait()) {
      case 0: {
        if (!msg.has_value()) {
          running = false;
          break;
        }
        silence = base::DeadlineAfter(opts_.silence_timeout);
        std::lock_guard<std::mutex> lock(mu_);
        // This must come before the other branches: a lone zero byte fails IsErrorReply's size
        // test and would otherwise be stored as a record.
        if (msg->data.size() == 1 && msg->data[0] == 0x00) {
          ++keep_alives_;
        } else if (IsErrorReply(opts_.encoding, msg->data)) {
          // The reply is already known to be an error, so the decoder gets an empty record to fill
          // and the outcome is read from the returned error. If that is not an RPC error, the
          // reply was malformed: a SERVER error is put in its place so that End still has a value
          // and the test sees the call finish.
          nrpc::Void unused;
          base::Error err = nrpc::DecodeReply(opts_.encoding, msg->data.view(), &unused);
          const nrpc::Error* rec = nrpc::AsRPCError(err);
          if (rec != nullptr) {
            end_ = *rec;
          } else {
            ReportPeerFailure("bus peer: undecodable error reply: " + err.Message());
            end_.emplace();
            end_->Type = nrpc::Error_Type::SERVER;
            end_->Message = "undecodable error reply";
          }
          running = false;
        } else {
          records_.push_back(msg->data);
          last_record_at_ = base::Clock::now();
        }
        break;
      }
      case 1:
        if (opts_.heartbeats) beat(false);
        break;
      case 2:
        // The last heartbeat goes out on cancellation even when opts_.heartbeats is off, since it
        // is what tells the sender that the caller has left.
        beat(true);
        running = false;
        break;
      default: {
        std::lock_guard<std::mutex> lock(mu_);
        timed_out_ = true;
        running = false;
        break;
      }
    }
  }
  ticker.Stop();
  sub_->Unsubscribe();
  // Closed last, so whoever wakes from Wait or Cancel finds the results complete and the inbox
  // unsubscribed.
  done_.Close();
}

// ---- BusPeer -------------------------------------------------------------------

base::Result<std::unique_ptr<BusPeer>> BusPeer::Connect(const nrpc::ConnectOptions& opts, PeerReconnect reconnect) {
  // A loss is only noted here: the handler may run after the peer is gone.
  base::Chan<uint64_t> lost(16);
  nrpc::ConnectOptions o = opts;
  // The caller's handler is kept and runs first. TrySend does not block the connection's callback;
  // a report that finds the channel full is dropped. Because this handler is part of the options
  // stored in the peer, connections made later by KeepConnected report their loss through the same
  // channel.
  o.on_disconnected = [theirs = opts.on_disconnected, lost](uint64_t generation) {
    if (theirs) theirs(generation);
    lost.TrySend(generation);
  };
  auto conn = nrpc::Connect(o);
  if (!conn) return base::Fail(conn.error());
  // Read before reconnect is moved into the peer on the next line.
  const bool keep_connected = reconnect.enabled;
  std::unique_ptr<BusPeer> peer(new BusPeer(std::move(*conn), std::move(o), std::move(reconnect), lost));
  if (keep_connected) {
    auto task = base::Task::Start([p = peer.get()] { p->KeepConnected(); });
    if (!task) return base::Fail(task.error());
    peer->reconnecting_ = std::move(*task);
  }
  return peer;
}

nrpc::NatsConnPtr BusPeer::Conn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

// The body of the reconnecting task: wait for a loss report, dial until a connection stands, then
// hand it to Resume. It ends when closing_ is closed, which the destructor does before joining it.
void BusPeer::KeepConnected() {
  for (;;) {
    std::optional<uint64_t> generation;
    if (base::Select().Recv(lost_, &generation).Closed(closing_).Wait() != 0 || !generation) return;
    if (*generation != Conn()->Generation()) continue;  // a connection replaced already
    nrpc::NatsConnPtr conn;
    // The first attempt is made at once, and each failure is followed by a wait of
    // reconnect_.retry. WaitFor returns true when closing_ closes, so destroying the peer cuts the
    // wait short.
    while (conn == nullptr) {
      auto made = nrpc::Connect(opts_);
      if (made) {
        conn = std::move(*made);
      } else if (closing_.WaitFor(reconnect_.retry)) {
        return;
      }
    }
    switch (Resume(conn)) {
      case Resumed::kClosing:
        return;
      case Resumed::kLostAgain:  // its loss report brings the next attempt
        break;
      case Resumed::kServing:
        if (reconnect_.on_reconnected) {
          int connections;
          {
            // The count is copied out so that the callback runs without mu_ and may call methods
            // such as Messages, which lock it.
            std::lock_guard<std::mutex> lock(mu_);
            connections = connections_;
          }
          reconnect_.on_reconnected(connections);
        }
        break;
    }
  }
}

// Puts the new connection in place and subscribes again each subject that still has a
// subscription. subs_mu_ is held throughout, so Subscribe and Stop see either the old connection
// or the new one with its subjects moved. The Served objects are kept, so message lists and answer
// indexes carry on: after 3 messages on the lost connection, the next one has index 3.
BusPeer::Resumed BusPeer::Resume(const nrpc::NatsConnPtr& conn) {
  std::lock_guard<std::mutex> subs(subs_mu_);
  // KeepConnected may have finished dialling just as the peer began to close. The new connection
  // is not yet stored in conn_, so the destructor would not close it.
  if (closing_.IsClosed()) {
    conn->Close();
    return Resumed::kClosing;
  }
  std::vector<std::pair<std::string, Served*>> active;  // not stopped
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [subject, s] : served_) {
      if (s->sub != nullptr) active.emplace_back(subject, s.get());
    }
    conn_ = conn;
    ++connections_;
  }
  for (auto& [subject, s] : active) {
    // The raw pointer stays valid because served_ holds each Served by unique_ptr, and an entry is
    // erased just when its first subscription fails, under subs_mu_.
    auto sub = conn->Subscribe(subject, [this, s = s](nrpc::Msg m) { OnMessage(*s, std::move(m)); });
    if (!sub) return Resumed::kLostAgain;
    nrpc::SubscriptionPtr old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(s->sub, std::move(*sub));
    }
    // Outside mu_: ending it waits for a responder of the lost connection
    // still running, which takes mu_. Inside subs_mu_, so that a Stop that
    // follows finds no responder of either connection running.
    old.reset();
  }
  return conn->Flush(std::chrono::seconds(5)) ? Resumed::kLostAgain : Resumed::kServing;
}

// The order matters. Closing closing_ wakes the reconnecting task and answers that are pausing;
// joining that task means no new subscriptions appear; unsubscribing means no responder starts
// another task; JoinAll then waits for the delayed answers, which may still publish; and the
// connection is closed last.
BusPeer::~BusPeer() {
  closing_.Close();
  reconnecting_.Join();
  std::vector<nrpc::SubscriptionPtr> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [subject, s] : served_) {
      if (s->sub != nullptr) subs.push_back(std::move(s->sub));
    }
  }
  // Outside the lock: unsubscribing waits for a running responder, which
  // takes the lock to record its message.
  for (auto& sub : subs) sub->Unsubscribe();
  tasks_.JoinAll();
  Conn()->Close();
}

// Message n gets answer n, and the last answer repeats: with two answers, index 5 gives min(5, 1)
// = 1. An empty list becomes one Silence, without which size() - 1 would wrap around.
base::Error BusPeer::Serve(const std::string& subject, std::vector<Answer> answers) {
  if (answers.empty()) answers.push_back(Answer::Silence());
  return Subscribe(subject, [answers = std::move(answers)](const ReceivedMsg&, size_t index) {
    return answers[std::min(index, answers.size() - 1)];
  });
}

base::Error BusPeer::Serve(const std::string& subject, Responder responder) {
  return Subscribe(subject, std::move(responder));
}

// With a null responder OnMessage records the message and stops there.
base::Error BusPeer::Watch(const std::string& subject) { return Subscribe(subject, nullptr); }

// The entry is made before the subscription because a message may arrive at once and OnMessage
// needs its Served. It is taken out again if subscribing fails, so the subject can be tried again.
// The connection is read under subs_mu_, which keeps Resume from replacing it halfway.
base::Error BusPeer::Subscribe(const std::string& subject, Responder responder) {
  std::lock_guard<std::mutex> subs(subs_mu_);
  const nrpc::NatsConnPtr conn = Conn();
  Served* s = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = served_[subject];
    if (slot != nullptr) return base::Errorf("bus peer: %s is already served or watched", subject);
    slot = std::make_unique<Served>();
    slot->responder = std::move(responder);
    s = slot.get();
  }
  auto sub = conn->Subscribe(subject, [this, s](nrpc::Msg m) { OnMessage(*s, std::move(m)); });
  if (!sub) {
    std::lock_guard<std::mutex> lock(mu_);
    served_.erase(subject);
    return sub.error();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    s->sub = *sub;
  }
  // In force on the server before anyone is told it is served.
  return conn->Flush(std::chrono::seconds(5));
}

// The entry stays in served_ with a null sub: its messages can still be read, Resume passes it
// over, and serving the subject again is refused. A second Stop finds no subscription and returns
// no error.
base::Error BusPeer::Stop(const std::string& subject) {
  nrpc::SubscriptionPtr sub;
  {
    // Not held while unsubscribing, which waits for a running responder.
    std::lock_guard<std::mutex> subs(subs_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = served_.find(subject);
    if (it == served_.end()) return base::Errorf("bus peer: %s is not served", subject);
    sub = std::move(it->second->sub);
  }
  return sub != nullptr ? sub->Unsubscribe() : nullptr;
}

// The index is the number of messages recorded before this one. The message is stored and waiters
// are woken before the responder runs, so WaitForMessages can return before the answer is sent.
// Answers with a delay or interval run in a task, which leaves the subscription free to receive
// the next message meanwhile.
void BusPeer::OnMessage(Served& s, nrpc::Msg msg) {
  ReceivedMsg rec{std::move(msg.subject), std::move(msg.reply), std::move(msg.data), base::Clock::now()};
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    index = s.msgs.size();
    s.msgs.push_back(rec);
  }
  changed_.notify_all();
  if (!s.responder) return;
  Answer a = s.responder(rec, index);
  if (a.delay_ == base::Duration::zero() && a.interval_ == base::Duration::zero()) {
    Respond(rec, a);
  } else {
    tasks_.Start([this, rec, a] { Respond(rec, a); });
  }
}

// Returns false if the peer began to close during the wait, and the answer is then given up. A
// zero or negative duration returns true without looking at closing_.
bool BusPeer::Pause(base::Duration d) { return d <= base::Duration::zero() || !closing_.WaitFor(d); }

// The connection is read after the delay, so an answer that outlasts a reconnect goes out on the
// current one. Payloads follow the encoding named by the request's subject. A kReply answer must
// hold at least one record, as front() is read unchecked.
void BusPeer::Respond(const ReceivedMsg& req, const Answer& a) {
  if (a.kind_ == Answer::Kind::kSilence) return;
  if (!Pause(a.delay_)) return;
  if (req.reply.empty()) return;  // nothing to answer to
  const std::string enc = EncodingOfSubject(req.subject);
  const nrpc::NatsConnPtr conn = Conn();
  auto publish = [&](const base::Result<base::Bytes>& payload) {
    if (!payload) {
      ReportPeerFailure("bus peer: answer on " + req.subject + " not encoded: " + payload.error().Message());
      return;
    }
    conn->Publish(req.reply, payload->view());
  };
  switch (a.kind_) {
    case Answer::Kind::kReply:
      publish(nrpc::Encode(enc, *a.records_.front()));
      break;
    case Answer::Kind::kError:
      publish(nrpc::EncodeErrorReply(enc, a.error_));
      break;
    case Answer::Kind::kRaw:
      conn->Publish(req.reply, a.raw_.view());
      break;
    case Answer::Kind::kStream: {
      // Three records with an interval give two pauses, none before the first record, and then an
      // EOS error with MsgCount 3. A scripted end_ is sent as it stands instead. If closing
      // interrupts a pause, the stream stops without an end.
      uint32_t sent = 0;
      for (const auto& r : a.records_) {
        if (sent > 0 && !Pause(a.interval_)) return;
        publish(nrpc::Encode(enc, *r));
        ++sent;
      }
      nrpc::Error end;
      if (a.end_.has_value()) {
        end = *a.end_;
      } else {
        end.Type = nrpc::Error_Type::EOS;
        end.MsgCount = sent;
      }
      publish(nrpc::EncodeErrorReply(enc, end));
      break;
    }
    case Answer::Kind::kSilence:
      break;
  }
}

std::vector<ReceivedMsg> BusPeer::Messages(const std::string& subject) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = served_.find(subject);
  return it == served_.end() ? std::vector<ReceivedMsg>() : it->second->msgs;
}

// Counts messages since the subject was first served, so it returns at once if n are already
// there. An unknown subject is not an error: the wait goes on, since it may be served in the
// meantime.
bool BusPeer::WaitForMessages(const std::string& subject, size_t n, base::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = served_.find(subject);
    return it != served_.end() && it->second->msgs.size() >= n;
  });
}

base::Error BusPeer::Publish(const std::string& subject, base::ByteView data, const std::string& reply) {
  const nrpc::NatsConnPtr conn = Conn();
  return reply.empty() ? conn->Publish(subject, data) : conn->PublishRequest(subject, reply, data);
}

base::Result<std::unique_ptr<StreamedCall>> BusPeer::Call(const std::string& subject, base::Bytes payload,
                                                          CallOptions opts) {
  std::string full = subject;
  if (opts.encoding != nrpc::kProtobufEncoding) full += "." + opts.encoding;
  const nrpc::NatsConnPtr conn = Conn();
  std::unique_ptr<StreamedCall> call(new StreamedCall(conn, nrpc::NewInbox(), std::move(opts)));
  // The inbox must be subscribed before the request is published, or early replies would be lost.
  // On either failure below, the StreamedCall is destroyed without a task and its destructor ends
  // whatever subscription it has.
  auto sub = conn->ChanSubscribe(call->inbox_, call->replies_);
  if (!sub) return base::Fail(sub.error());
  call->sub_ = std::move(*sub);
  if (base::Error err = conn->PublishRequest(full, call->inbox_, payload.view())) return base::Fail(err);
  call->task_ = base::Task([c = call.get()] { c->Run(); });
  return call;
}

base::Result<std::unique_ptr<StreamedCall>> BusPeer::CallProcess(const std::string& actor_id,
                                                                 const api::ActorProcessRequest& req,
                                                                 CallOptions opts) {
  auto payload = nrpc::Encode(opts.encoding, req);
  if (!payload) return base::Fail(payload.error());
  return Call("tovu.default.actoragent." + actor_id + ".process", std::move(*payload), std::move(opts));
}

// ---- BrokerOutput ------------------------------------------------------------------

namespace {

Answer Ack(api::EnvelopeAck_ReceptionStatus status, std::string reason = "") {
  api::EnvelopeAck ack;
  ack.Status = status;
  ack.Reason = std::move(reason);
  return Answer::Record(ack);
}

}  // namespace

Answer BrokerOutput::Receiving() { return Ack(api::EnvelopeAck_ReceptionStatus::RECEIVING); }
Answer BrokerOutput::Accepted() { return Ack(api::EnvelopeAck_ReceptionStatus::ACCEPTED); }
Answer BrokerOutput::Refused(std::string reason) {
  return Ack(api::EnvelopeAck_ReceptionStatus::ERROR, std::move(reason));
}
Answer BrokerOutput::TooBusy() { return Answer::Error(nrpc::Error_Type::SERVERTOOBUSY, "server too busy"); }

base::Result<std::unique_ptr<BrokerOutput>> BrokerOutput::Start(BusPeer& peer, const std::string& actor_id) {
  std::unique_ptr<BrokerOutput> b(new BrokerOutput(peer, "tovu.default.broker." + actor_id + ".output"));
  BrokerOutput* self = b.get();
  // The responder holds a plain pointer to this object, so the destructor stops the subject first.
  // The peer has to outlive the BrokerOutput for that call.
  if (base::Error err =
          peer.Serve(b->subject_, [self](const ReceivedMsg& req, size_t index) { return self->Choose(req, index); })) {
    return base::Fail(err);
  }
  return b;
}

BrokerOutput::~BrokerOutput() { peer_.Stop(subject_); }

// The script counts from the messages received so far: with 3 received and two answers, index 3
// gets the first, and index 4 and later get the second. An empty script brings back the default
// answers of Choose.
void BrokerOutput::SetScript(std::vector<Answer> answers) {
  size_t received = peer_.Messages(subject_).size();
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(answers);
  script_start_ = received;
}

Answer BrokerOutput::Choose(const ReceivedMsg& req, size_t index) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!script_.empty()) {
      // A message recorded before SetScript but answered after it has an index below
      // script_start_. It gets the first answer, where the unsigned subtraction would wrap around.
      size_t i = index >= script_start_ ? index - script_start_ : 0;
      return script_[std::min(i, script_.size() - 1)];
    }
  }
  // Without a script the answer follows the request: ACCEPTED when it closes the output or carries
  // the last envelope, RECEIVING for anything before that, and ERROR when it does not decode.
  api::OutputRequest out;
  if (base::Error err = nrpc::Decode(EncodingOfSubject(req.subject), req.data.view(), &out)) {
    return Refused("bus peer: undecodable OutputRequest: " + err.Message());
  }
  bool last = out.Close || (out.Envelope.has_value() && out.Envelope->Last);
  return last ? Accepted() : Receiving();
}

std::vector<api::OutputRequest> BrokerOutput::Requests() const {
  std::vector<api::OutputRequest> out;
  for (const ReceivedMsg& m : peer_.Messages(subject_)) {
    api::OutputRequest r;
    if (base::Error err = nrpc::Decode(EncodingOfSubject(m.subject), m.data.view(), &r)) {
      ReportPeerFailure("bus peer: undecodable OutputRequest: " + err.Message());
    }
    // A request that fails to decode is still added after being reported, so positions here match
    // those in the peer's Messages.
    out.push_back(std::move(r));
  }
  return out;
}

// ---- libprotobuf -------------------------------------------------------------------

namespace {

// The schemas as libprotobuf sees them, from the descriptor set made at build
// time with protoc.
class Reference {
 public:
  // The object is deliberately left undestroyed. Dynamic messages depend on the factory and pool
  // that made them, which therefore last until the process ends.
  static Reference& Get() {
    static Reference* r = new Reference();
    return *r;
  }

  // A new empty message of the type, or nullptr (with *error set).
  std::unique_ptr<pb::Message> New(std::string_view full_name, std::string* error) {
    // A failure to load the descriptors is remembered by the constructor and comes back from every
    // New, so each helper reports the real cause instead of an unknown record.
    if (!load_error_.empty()) {
      *error = load_error_;
      return nullptr;
    }
    const pb::Descriptor* d = pool_.FindMessageTypeByName(std::string(full_name));
    if (d == nullptr) {
      *error = "unknown record " + std::string(full_name);
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(mu_);
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(d)->New());
  }

  std::unique_ptr<pb::Message> Parse(std::string_view full_name, base::ByteView bytes, std::string* error) {
    auto m = New(full_name, error);
    if (m == nullptr) return nullptr;
    if (!m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      *error = "libprotobuf refuses the bytes as " + std::string(full_name);
      return nullptr;
    }
    return m;
  }

 private:
  Reference() {
    const std::string path = std::string(TOVU_BINARY_DIR) + "/gen/tovu.desc";
    std::ifstream in(path, std::ios::binary);
    pb::FileDescriptorSet set;
    if (!in || !set.ParseFromIstream(&in)) {
      load_error_ = "cannot read the descriptor set " + path;
      return;
    }
    // BuildFile needs a file's imports to be in the pool already, so the set must list imported
    // files before those that use them.
    for (const pb::FileDescriptorProto& f : set.file()) {
      if (pool_.BuildFile(f) == nullptr) {
        load_error_ = "cannot build " + f.name() + " from " + path;
        return;
      }
    }
  }

  pb::DescriptorPool pool_;
  std::mutex mu_;
  // Declared after pool_, which it points to, so it is built after the pool and destroyed before
  // it.
  pb::DynamicMessageFactory factory_{&pool_};
  std::string load_error_;
};

std::string DecodeError(const std::string& why) { return "decode error: " + why; }

}  // namespace

// Failures come back in the returned text, prefixed with "decode error: ", so a test that compares
// strings shows the reason in its mismatch.
std::string DecodeWithLibprotobuf(std::string_view full_name, base::ByteView bytes) {
  std::string error;
  auto m = Reference::Get().Parse(full_name, bytes, &error);
  if (m == nullptr) return DecodeError(error);
  std::string out;
  pb::TextFormat::PrintToString(*m, &out);
  return out;
}

// The input is the binary encoding; JSON is what comes out. With the default print options, field
// names are in lowerCamelCase, and fields without presence are left out at their default value.
std::string DecodeJSONWithLibprotobuf(std::string_view full_name, base::ByteView bytes) {
  std::string error;
  auto m = Reference::Get().Parse(full_name, bytes, &error);
  if (m == nullptr) return DecodeError(error);
  std::string out;
  pb::util::JsonPrintOptions opts;
  auto status = pb::util::MessageToJsonString(*m, &out, opts);
  if (!status.ok()) return DecodeError(std::string(status.message()));
  return out;
}

base::Result<base::Bytes> EncodeWithLibprotobuf(std::string_view full_name, std::string_view text_format) {
  std::string error;
  auto m = Reference::Get().New(full_name, &error);
  if (m == nullptr) return base::Fail(base::Error::New(error));
  if (!pb::TextFormat::ParseFromString(std::string(text_format), m.get())) {
    return base::Fail(base::Errorf("libprotobuf cannot read the text as %s", std::string(full_name)));
  }
  std::string out;
  if (!m->SerializeToString(&out)) return base::Fail(base::Error::New("libprotobuf cannot serialise"));
  return base::Bytes::FromString(out);
}

namespace {

// The report is written to diff whether or not the messages match, replacing what was there.
// Repeated fields are compared in order, as the differencer does by default.
bool Same(const pb::Message& want, const pb::Message& got, std::string* diff) {
  pb::util::MessageDifferencer d;
  std::string report;
  d.ReportDifferencesToString(&report);
  bool same = d.Compare(want, got);
  if (diff != nullptr) *diff = report;
  return same;
}

}  // namespace

// Both sides are parsed by libprotobuf and compared as messages, so a different field order in the
// bytes does not count as a difference. If our own bytes are refused, got stays null too and error
// holds the reason from that first parse.
bool SameAsOurs(const record::Message& ours, base::ByteView bytes, std::string* diff) {
  std::string error;
  auto our_bytes = ours.Marshal();
  if (!our_bytes) {
    if (diff != nullptr) *diff = "our record does not encode: " + our_bytes.error().Message();
    return false;
  }
  auto want = Reference::Get().Parse(ours.FullName(), our_bytes->view(), &error);
  auto got = want != nullptr ? Reference::Get().Parse(ours.FullName(), bytes, &error) : nullptr;
  if (got == nullptr) {
    if (diff != nullptr) *diff = error;
    return false;
  }
  return Same(*want, *got, diff);
}

bool SameAsText(std::string_view full_name, std::string_view text_format, base::ByteView bytes, std::string* diff) {
  std::string error;
  auto want = Reference::Get().New(full_name, &error);
  if (want == nullptr || !pb::TextFormat::ParseFromString(std::string(text_format), want.get())) {
    // Two failures meet here: an unknown type has left its reason in error, while text that does
    // not parse leaves error empty and needs a message of its own.
    if (diff != nullptr) *diff = want == nullptr ? error : "the expected text does not parse";
    return false;
  }
  auto got = Reference::Get().Parse(full_name, bytes, &error);
  if (got == nullptr) {
    if (diff != nullptr) *diff = error;
    return false;
  }
  return Same(*want, *got, diff);
}

}  // namespace tovu::testsupport
