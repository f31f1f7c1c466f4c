// BusPeer: a test peer that plays the bus over a real NATS server, with a
// connection of its own.
//
//   auto peer = BusPeer::Connect(PeerOptions(*server, *certs));
//   // Serve a subject (NATS wildcards allowed) with scripted answers; each
//   // request takes the next answer, the last one repeats.
//   (*peer)->Serve("tovu.default.director.*.processingend",
//                  {Answer::Error(nrpc::Error_Type::SERVERTOOBUSY, "busy"), Answer::Record(api::Void())});
//   // Watch a subject without answering (heartbeats, events, ...).
//   (*peer)->Watch("_INBOX.>");
//   ...
//   ASSERT_TRUE((*peer)->WaitForMessages("tovu.default.director.*.processingend", 2, 5s));
//   auto got = (*peer)->Messages("tovu.default.director.*.processingend");
//   EXPECT_TRUE(SameAsOurs(expected_record, got[0].data.view()));   // checked by libprotobuf
//
// Answers are encoded in the encoding that the request's subject names (a
// last token "json" means JSON, anything else the binary form). A JSON
// request goes to its subject followed by ".json": serve a pattern that
// matches both forms ("tovu.default.director.>") when both are expected. A streamed
// answer publishes its records, then an EOS record counting them (or the end
// record given). An answer with a delay, or a stream with an interval, runs
// on a task of the peer, so it holds up no other request; the others are
// answered on the subscription's delivery thread, in arrival order.
//
// The peer can also be the caller of a streamed method (the bus calling the
// actor-agent service of the client): Call / CallProcess publish the request
// with an inbox of the peer's own, send a heartbeat every second as a caller
// does, and collect the replies (see StreamedCall).
//
// BrokerOutput scripts the broker's "Output" method for the envelope
// senders: acknowledgements RECEIVING / ACCEPTED / ERROR with a reason,
// SERVERTOOBUSY error replies, or silence. RegistrationPeer
// (registration_peer.h) plays the registration service, signing requests
// with the test CA.
//
// Wire checks use a second implementation: DecodeWithLibprotobuf and
// SameAsOurs read payloads with libprotobuf's dynamic messages, built from
// the descriptor set <build>/gen/tovu.desc.
//
// A peer connected with reconnection on (PeerReconnect) comes back after
// its connection is lost, as the agent does: it connects again at once and
// then every `retry` while the server is away, serves and watches again
// every subject that was served or watched (their messages and answer
// counts go on), and then reports the new connection. Streamed calls made
// on the lost connection end by their silence time-out or Cancel. Without
// it, a lost connection stays lost.
//
// Everything stops by itself: the destructor ends the reconnection,
// unsubscribes, ends pending delays and calls, and joins every task of the
// peer.
//
// Thread safety: every member may be called from any thread. A responder
// runs on a delivery thread of the peer; with reconnection on it must not
// call Serve, Watch or Stop (a reconnection waits for it while it holds
// them back).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/message.h"
#include "api/tovu.rec.h"
#include "base/bytes.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nrpc.rec.h"
#include "support/nats_server.h"
#include "support/test_certs.h"

namespace tovu::testsupport {

// Options that connect to `server`, trusting the CA of `certs`; with
// `client` they present that certificate (for servers in verify mode).
nrpc::ConnectOptions PeerOptions(const NatsServer& server, const TestCerts& certs,
                                 const CertKey* client = nullptr);

// Whether and how a BusPeer connects again after its connection is lost.
struct PeerReconnect {
  bool enabled = false;
  // The wait between two attempts while the server is away.
  base::Duration retry = std::chrono::milliseconds(100);
  // Called on the peer's reconnection task after each reconnection, once
  // the subjects are served again, with the number of connections the peer
  // has made (2 after the first reconnection). It must not destroy the peer.
  std::function<void(int connections)> on_reconnected;
};

// "json" when the last token of `subject` is "json", else "protobuf".
std::string EncodingOfSubject(std::string_view subject);

// One message that reached the peer.
struct ReceivedMsg {
  std::string subject;
  std::string reply;
  base::Bytes data;
  base::TimePoint at;
};

// How the peer answers one request.
class Answer {
 public:
  // One reply record.
  template <class R>
  static Answer Record(const R& rec) {
    Answer a(Kind::kReply);
    a.records_.push_back(std::make_shared<R>(rec));
    return a;
  }
  // One error reply.
  static Answer Error(nrpc::Error_Type type, std::string message);
  // One payload exactly as given, whatever the request's encoding.
  static Answer Raw(base::Bytes payload);
  // A streamed reply: the records, then EOS with their count.
  template <class R>
  static Answer Stream(const std::vector<R>& recs) {
    Answer a(Kind::kStream);
    for (const R& r : recs) a.records_.push_back(std::make_shared<R>(r));
    return a;
  }
  // No answer at all.
  static Answer Silence();

  // Waits this long before answering.
  Answer& After(base::Duration delay) {
    delay_ = delay;
    return *this;
  }
  // A stream waits this long between its messages.
  Answer& Every(base::Duration interval) {
    interval_ = interval;
    return *this;
  }
  // A stream ends with this record instead of EOS with the count.
  Answer& EndWith(nrpc::Error end) {
    end_ = std::move(end);
    return *this;
  }

 private:
  friend class BusPeer;
  enum class Kind { kReply, kError, kRaw, kStream, kSilence };
  explicit Answer(Kind k) : kind_(k) {}

  Kind kind_;
  std::vector<std::shared_ptr<const record::Message>> records_;
  nrpc::Error error_;
  base::Bytes raw_;
  std::optional<nrpc::Error> end_;
  base::Duration delay_{};
  base::Duration interval_{};
};

// Chooses the answer to the `index`-th request (from 0) of a served subject.
using Responder = std::function<Answer(const ReceivedMsg& req, size_t index)>;

struct CallOptions {
  std::string encoding = "protobuf";  // of the request, the heartbeats and the replies
  bool heartbeats = true;             // one every second while waiting
  base::Duration silence_timeout = std::chrono::seconds(10);  // ends the call after this long without a message
};

// One streamed call made by the peer; it ends on its final record (EOS or
// another error record), on silence, or on Cancel.
class StreamedCall {
 public:
  ~StreamedCall();

  // Waits until the call has ended; false when it still runs after `timeout`.
  bool Wait(base::Duration timeout);
  // Sends the last heartbeat (lastbeat true) and ends the call.
  void Cancel();

  const std::string& Inbox() const { return inbox_; }
  // The streamed records received so far, as payloads.
  std::vector<base::Bytes> Records() const;
  // When the last of them came; nothing before the first.
  std::optional<base::TimePoint> LastRecordAt() const;
  // The same, decoded with our decoder in the call's encoding.
  template <class R>
  std::vector<R> Decoded() const {
    std::vector<R> out;
    for (const base::Bytes& b : Records()) {
      R r;
      if (!DecodeInto(b, &r)) r.Reset();
      out.push_back(std::move(r));
    }
    return out;
  }
  // The final record, once it came.
  std::optional<nrpc::Error> End() const;
  // Keep-alives (the single byte 0x00) received.
  int KeepAlives() const;
  // True when the call ended for want of any message.
  bool TimedOut() const;

 private:
  friend class BusPeer;
  StreamedCall(nrpc::NatsConnPtr conn, std::string inbox, CallOptions opts);
  void Run();
  bool DecodeInto(const base::Bytes& b, record::Message* rec) const;

  const nrpc::NatsConnPtr conn_;
  const std::string inbox_;
  const CallOptions opts_;
  base::Chan<nrpc::Msg> replies_{256};
  nrpc::SubscriptionPtr sub_;
  const base::Signal cancel_;
  const base::Signal done_;

  mutable std::mutex mu_;
  std::vector<base::Bytes> records_;
  std::optional<base::TimePoint> last_record_at_;
  std::optional<nrpc::Error> end_;
  int keep_alives_ = 0;
  bool timed_out_ = false;
  base::Task task_;  // last
};

class BusPeer {
 public:
  // Connects with `opts` (its on_disconnected is called for every
  // connection of the peer).
  static base::Result<std::unique_ptr<BusPeer>> Connect(const nrpc::ConnectOptions& opts,
                                                        PeerReconnect reconnect = {});
  ~BusPeer();

  // The connection in use: a new one after each reconnection.
  nrpc::NatsConnPtr Conn() const;

  // Answers the requests on `subject` (wildcards allowed) with `answers` in
  // turn; the last one repeats. Every request is recorded. Each subject can
  // be served or watched once per peer.
  base::Error Serve(const std::string& subject, std::vector<Answer> answers);
  base::Error Serve(const std::string& subject, Responder responder);
  // Records the messages on `subject` without answering.
  base::Error Watch(const std::string& subject);
  // Stops serving or watching `subject` (its messages stay readable); when
  // this returns, no responder of that subject runs any more.
  base::Error Stop(const std::string& subject);

  // The messages received on a subject given to Serve or Watch, in order.
  std::vector<ReceivedMsg> Messages(const std::string& subject) const;
  // Waits until that subject has received at least `n` messages.
  bool WaitForMessages(const std::string& subject, size_t n, base::Duration timeout) const;

  // Publishes a message (with a reply subject when `reply` is not empty).
  base::Error Publish(const std::string& subject, base::ByteView data, const std::string& reply = "");

  // Starts a streamed call of `subject` with `payload` (already encoded in
  // opts.encoding); the subject gets the encoding token when it is not
  // "protobuf".
  base::Result<std::unique_ptr<StreamedCall>> Call(const std::string& subject, base::Bytes payload,
                                                   CallOptions opts = {});
  // Calls Process of the actor-agent service of the actor `actor_id`:
  // "tovu.default.actoragent.<actor_id>.process".
  base::Result<std::unique_ptr<StreamedCall>> CallProcess(const std::string& actor_id,
                                                          const api::ActorProcessRequest& req,
                                                          CallOptions opts = {});

 private:
  struct Served {
    Responder responder;  // empty: only watched
    nrpc::SubscriptionPtr sub;
    std::vector<ReceivedMsg> msgs;
  };
  BusPeer(nrpc::NatsConnPtr conn, nrpc::ConnectOptions opts, PeerReconnect reconnect, base::Chan<uint64_t> lost)
      : opts_(std::move(opts)), reconnect_(std::move(reconnect)), lost_(std::move(lost)), conn_(std::move(conn)) {}
  base::Error Subscribe(const std::string& subject, Responder responder);
  void OnMessage(Served& s, nrpc::Msg msg);
  void Respond(const ReceivedMsg& req, const Answer& a);
  bool Pause(base::Duration d);  // false when the peer is closing
  // The reconnection task: waits for the loss of the connection in use,
  // then connects again until it succeeds or the peer closes.
  void KeepConnected();
  // Makes `conn` the connection in use and serves every subject on it
  // again; kClosing (with `conn` closed) when the peer is closing.
  enum class Resumed { kClosing, kLostAgain, kServing };
  Resumed Resume(const nrpc::NatsConnPtr& conn);

  const nrpc::ConnectOptions opts_;  // for every connection; reports losses to lost_
  const PeerReconnect reconnect_;
  const base::Chan<uint64_t> lost_;  // the generations of lost connections
  const base::Signal closing_;
  // Taken by Subscribe, Stop and Resume, so that a subject is served on one
  // connection at a time and Stop holds across a reconnection; before mu_.
  std::mutex subs_mu_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  nrpc::NatsConnPtr conn_;  // guarded by mu_
  int connections_ = 1;     // guarded by mu_
  std::map<std::string, std::unique_ptr<Served>> served_;  // by subject
  base::TaskGroup tasks_;
  base::Task reconnecting_;  // KeepConnected, with reconnection on
};

// The broker's "Output" method, scripted. By default every fragment is
// acknowledged RECEIVING, and ACCEPTED when it is the last one (`Last`) or a
// close request. SetScript gives the answers in turn instead, counted from
// the next request (the last one repeats). Destroy it before its peer; it
// stops serving when destroyed.
class BrokerOutput {
 public:
  ~BrokerOutput();

  // Acknowledgement helpers for scripts.
  static Answer Receiving();
  static Answer Accepted();
  static Answer Refused(std::string reason);  // ERROR with the reason
  static Answer TooBusy();                    // SERVERTOOBUSY error reply
  static Answer Silence() { return Answer::Silence(); }

  // Serves "tovu.default.broker.<actor_id>.output" ("*": every actor).
  static base::Result<std::unique_ptr<BrokerOutput>> Start(BusPeer& peer, const std::string& actor_id = "*");

  void SetScript(std::vector<Answer> answers);
  // The requests received, decoded with our decoder, in order.
  std::vector<api::OutputRequest> Requests() const;
  std::vector<ReceivedMsg> Raw() const { return peer_.Messages(subject_); }
  bool WaitForRequests(size_t n, base::Duration timeout) const { return peer_.WaitForMessages(subject_, n, timeout); }
  const std::string& Subject() const { return subject_; }

 private:
  BrokerOutput(BusPeer& peer, std::string subject) : peer_(peer), subject_(std::move(subject)) {}
  Answer Choose(const ReceivedMsg& req, size_t index);

  BusPeer& peer_;
  const std::string subject_;
  mutable std::mutex mu_;
  std::vector<Answer> script_;  // empty: the default policy
  size_t script_start_ = 0;     // index of the request that takes script_[0]
};

// ---- A second implementation for wire checks (libprotobuf) ----

// The record `full_name` ("tovu.EnvelopeAck") read from `bytes` by
// libprotobuf, in its text format; a text beginning with "decode error: "
// when libprotobuf refuses the bytes or does not know the name.
std::string DecodeWithLibprotobuf(std::string_view full_name, base::ByteView bytes);
// The same in libprotobuf's JSON form (bytes fields in base64).
std::string DecodeJSONWithLibprotobuf(std::string_view full_name, base::ByteView bytes);
// The binary form of the record `full_name` given in text format, written
// by libprotobuf.
base::Result<base::Bytes> EncodeWithLibprotobuf(std::string_view full_name, std::string_view text_format);
// True when libprotobuf reads `bytes` as the same record as `ours` (its
// record type and every field, unknown fields included); otherwise false,
// with the difference in *diff when given. `ours` is rendered with our own
// encoder, which tests/api checks against libprotobuf.
bool SameAsOurs(const record::Message& ours, base::ByteView bytes, std::string* diff = nullptr);
// True when libprotobuf reads `bytes` as the record `full_name` given in
// text format: a check that involves none of our code.
bool SameAsText(std::string_view full_name, std::string_view text_format, base::ByteView bytes,
                std::string* diff = nullptr);

}  // namespace tovu::testsupport
