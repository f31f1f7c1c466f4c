// tovu-bus-peer: the test peer that plays the bus, as a program of its own
// (no test framework), for the demonstration and for tests that run the
// client as a separate process.
//
//   tovu-bus-peer --url tls://127.0.0.1:4222 --ca ca.pem [--ca-key ca.key]
//                 [--account-id UUID] [--registration STATUS|renewal-pending]
//                 [--actor ID:KIND:NAME]... [--route FROM_ID:TO_ID]...
//                 [--ready FILE]
//
// It connects to the NATS server trusting the CA file and plays:
//   - the registration service, when --ca-key is given: every request is
//     answered with the status STATUS ("pending", "accepted", "rejected" or a
//     number), the account ID given, and, when accepted, a certificate
//     signed over the request by the CA with the CA itself. The default,
//     "renewal-pending", accepts so too, except a renewal (a new signing
//     request for an account name it has signed for): that one is answered
//     "pending" the first time, as the bus answers it until an
//     administrator accepts it, and accepted when it is sent again;
//   - the identity call ("whoami"): the account of the name asked for, with
//     the account ID given, type ACTOR, enabled;
//   - the account's actor list ("getactors"): the --actor entries (KIND is
//     consumer, emitter or worker), enabled, in the order given;
//   - the sentinel (recorded), the director (processing ends and log lines
//     acknowledged and recorded; the list of running requests is empty);
//   - the broker: every envelope fragment sent to an output is acknowledged
//     (RECEIVING, and ACCEPTED for the last fragment or a close) and kept;
//     once an envelope of the actor FROM_ID is complete, it is handed whole,
//     as the input "default" of a new processing request, to the actor
//     TO_ID of a --route;
//   - the envelope storage: an envelope kept from the broker is streamed
//     back as one whole fragment.
// Once it serves, it writes the file named by --ready (if any). When its
// connection is lost (the NATS server restarted), it connects again at once
// and then ten times a second until the server is back, serves everything
// again and writes "tovu-bus-peer: serving again on URL". SIGINT or
// SIGTERM stops it: it ends its processing calls and writes on standard
// output, in the order they happened, each message it received as one line
// "<subject> <size> bytes", each envelope it handed to a route's actor and
// the last state each processing call reported; then it unsubscribes, joins
// its threads and exits with status 0. Status 2 for a bad command line, 1 when
// it cannot connect or serve.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api/schema.h"
#include "base/clock.h"
#include "base/format.h"
#include "nrpc/encoding.h"
#include "nrpc/nrpc.rec.h"
#include "record/uuid.h"
#include "support/bus_peer.h"
#include "support/registration_peer.h"

namespace {

using tovu::api::Actor;
using tovu::api::Envelope;
using tovu::api::OutputRequest;
using tovu::record::UUID;
using tovu::testsupport::Answer;
using tovu::testsupport::BrokerOutput;
using tovu::testsupport::BusPeer;
using tovu::testsupport::EncodingOfSubject;
using tovu::testsupport::ReceivedMsg;

constexpr const char* kBroker = "tovu.default.broker.>";
constexpr const char* kClientAPI = "tovu.default.client.>";
constexpr const char* kDirector = "tovu.default.director.>";
constexpr const char* kSentinel = "tovu.default.sentinel.>";
constexpr const char* kStorage = "tovu.default.envelopestorage.>";

int Usage() {
  std::fprintf(stderr,
               "usage: tovu-bus-peer --url URL --ca CA_FILE [--ca-key KEY_FILE] [--account-id UUID]\n"
               "                     [--registration renewal-pending|pending|accepted|rejected|N]\n"
               "                     [--actor ID:KIND:NAME]...\n"
               "                     [--route FROM_ID:TO_ID]... [--ready FILE]\n");
  return 2;
}

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    parts.push_back(s.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// The registration's status, and whether a renewal is left pending first.
bool ParseStatus(const std::string& s, tovu::api::Registration_Status* out, bool* renewal_pending) {
  using S = tovu::api::Registration_Status;
  *renewal_pending = s == "renewal-pending";
  if (*renewal_pending) {
    *out = S::ACCEPTED;
  } else if (s == "pending") {
    *out = S::PENDING;
  } else if (s == "accepted") {
    *out = S::ACCEPTED;
  } else if (s == "rejected") {
    *out = S::REJECTED;
  } else {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<S>(v);
  }
  return true;
}

bool ParseActor(const std::string& spec, const UUID& account, Actor* out) {
  std::vector<std::string> p = SplitColon(spec);
  if (p.size() != 3 || p[2].empty()) return false;
  auto id = tovu::record::UUIDFromString(p[0]);
  if (!id) return false;
  using K = tovu::api::Actor_Kind;
  if (p[1] == "consumer") {
    out->Kind = K::CONSUMER;
  } else if (p[1] == "emitter") {
    out->Kind = K::EMITTER;
  } else if (p[1] == "worker") {
    out->Kind = K::WORKER;
  } else {
    return false;
  }
  out->ID = *id;
  out->Name = p[2];
  out->Status = tovu::api::Actor_Status::ENABLED;
  out->AccountID = account;
  return true;
}

// The last token of a subject.
std::string LastToken(const std::string& subject) {
  size_t dot = subject.rfind('.');
  return dot == std::string::npos ? subject : subject.substr(dot + 1);
}

// The token after `prefix` in a subject ("tovu.default.broker." -> actor).
std::string TokenAfter(const std::string& subject, std::string_view prefix) {
  if (!subject.starts_with(prefix)) return std::string();
  std::string rest = subject.substr(prefix.size());
  return rest.substr(0, rest.find('.'));
}

// One line of the peer's report, with the time it happened.
struct ReportLine {
  tovu::base::TimePoint at;
  std::string line;
};

// Envelopes as the broker receives them, made whole once their last
// fragment is in, and the processing requests that the routes start.
class Pipeline {
 public:
  Pipeline(BusPeer& peer, std::map<std::string, std::string> routes) : peer_(peer), routes_(std::move(routes)) {}
  ~Pipeline() { Stop(); }

  // Ends the processing requests still running; gives the last state that
  // each one reported, at the time it came.
  std::vector<ReportLine> Stop() {
    std::vector<Call> calls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls.swap(calls_);
    }
    std::vector<ReportLine> ended;
    for (Call& c : calls) {
      c.call->Cancel();
      std::vector<tovu::api::ActorProcessingState> states = c.call->Decoded<tovu::api::ActorProcessingState>();
      std::string last = states.empty() ? std::string("no state reported")
                                        : tovu::base::Sprintf("%s", states.back().Status);
      std::string line = tovu::base::Sprintf("tovu-bus-peer: processing %s by %s: %s", c.process, c.actor, last);
      ended.push_back(ReportLine{c.call->LastRecordAt().value_or(tovu::base::Clock::now()), std::move(line)});
    }
    return ended;
  }

  // The envelopes handed to a route's actor so far, each with its time.
  std::vector<ReportLine> Handed() {
    std::lock_guard<std::mutex> lock(mu_);
    return handed_;
  }

  Answer Output(const ReceivedMsg& msg) {
    OutputRequest req;
    if (tovu::base::Error err = tovu::nrpc::Decode(EncodingOfSubject(msg.subject), msg.data.view(), &req)) {
      return BrokerOutput::Refused("bus peer: undecodable OutputRequest: " + err.Message());
    }
    if (req.Close || !req.Envelope.has_value()) return BrokerOutput::Accepted();
    const Envelope& frag = *req.Envelope;
    std::string from = TokenAfter(msg.subject, "tovu.default.broker.");
    std::lock_guard<std::mutex> lock(mu_);
    Assembly& a = envelopes_[frag.ID];
    Envelope& whole = a.whole;
    whole.ID = frag.ID;
    if (!frag.EventIDs.empty()) whole.EventIDs = frag.EventIDs;
    for (const tovu::api::Event& entry : frag.Events) {
      auto [pos, added] = a.event_at.try_emplace(entry.ID, whole.Events.size());
      if (added) {
        tovu::api::Event& e = whole.Events.emplace_back();
        e.ID = entry.ID;
        e.Type = entry.Type;
        e.Index = 1;
      }
      tovu::api::Event* ev = &whole.Events[pos->second];
      ev->Items.insert(ev->Items.end(), entry.Items.begin(), entry.Items.end());
      if (entry.Checksum != tovu::record::Checksum(0)) {
        ev->ItemCount = entry.ItemCount;
        ev->Checksum = entry.Checksum;
      }
    }
    if (!frag.Last) return BrokerOutput::Receiving();
    whole.Last = true;
    auto route = routes_.find(from);
    if (route != routes_.end()) StartProcessLocked(route->second, whole);
    return BrokerOutput::Accepted();
  }

  // The envelope storage's retrieve: the whole envelope as one fragment.
  Answer Retrieve(const ReceivedMsg& msg) {
    tovu::api::EnvelopePosition pos;
    if (tovu::base::Error err = tovu::nrpc::Decode(EncodingOfSubject(msg.subject), msg.data.view(), &pos)) {
      return Answer::Error(tovu::nrpc::Error_Type::CLIENT, "undecodable EnvelopePosition: " + err.Message());
    }
    std::lock_guard<std::mutex> lock(mu_);
    auto it = envelopes_.find(pos.EnvelopeID);
    if (it == envelopes_.end() || !it->second.whole.Last) {
      return Answer::Error(tovu::nrpc::Error_Type::CLIENT, "no such envelope: " + pos.EnvelopeID.String());
    }
    tovu::api::EnvelopeFragmentAndPosition out;
    out.Fragment = it->second.whole;
    return Answer::Stream(std::vector<tovu::api::EnvelopeFragmentAndPosition>{out});
  }

 private:
  void StartProcessLocked(const std::string& to, const Envelope& whole) {
    tovu::api::ActorProcessRequest req;
    auto process = tovu::record::UUIDV4();
    if (!process) {
      std::fprintf(stderr, "tovu-bus-peer: no process ID: %s\n", process.error().Message().c_str());
      return;
    }
    req.Context.emplace();
    req.Context->ProcessID = *process;
    req.Context->NodeID = "node-" + to.substr(0, 8);
    tovu::api::ActorProcessRequest_Input& in = req.Inputs.emplace_back();
    in.Name = "default";
    in.Envelope = whole;
    auto call = peer_.CallProcess(to, req);
    if (!call) {
      std::fprintf(stderr, "tovu-bus-peer: cannot call %s: %s\n", to.c_str(), call.error().Message().c_str());
      return;
    }
    std::string line = tovu::base::Sprintf("tovu-bus-peer: envelope %s handed to %s", whole.ID.String(), to);
    handed_.push_back(ReportLine{tovu::base::Clock::now(), std::move(line)});
    calls_.push_back(Call{to, process->String(), std::move(*call)});
  }

  struct Call {
    std::string actor;
    std::string process;
    std::unique_ptr<tovu::testsupport::StreamedCall> call;
  };

  BusPeer& peer_;
  const std::map<std::string, std::string> routes_;
  std::mutex mu_;
  // An envelope as its fragments make it whole, with where each of its
  // events stands in its list: a fragment's entries are found there rather
  // than by a search of the list (20,000 events took the peer minutes under
  // load).
  struct Assembly {
    Envelope whole;
    std::map<UUID, size_t> event_at;
  };
  std::map<UUID, Assembly> envelopes_;
  std::vector<Call> calls_;
  std::vector<ReportLine> handed_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string url, ca_file, ca_key_file, ready_file, account_text;
  std::string status_text = "renewal-pending";
  std::vector<std::string> actor_specs;
  std::map<std::string, std::string> routes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--url") {
      url = v;
    } else if (a == "--ca") {
      ca_file = v;
    } else if (a == "--ca-key") {
      ca_key_file = v;
    } else if (a == "--ready") {
      ready_file = v;
    } else if (a == "--account-id") {
      account_text = v;
    } else if (a == "--registration") {
      status_text = v;
    } else if (a == "--actor") {
      actor_specs.push_back(v);
    } else if (a == "--route") {
      std::vector<std::string> p = SplitColon(v);
      if (p.size() != 2 || !tovu::record::UUIDFromString(p[0]) || !tovu::record::UUIDFromString(p[1])) {
        return Usage();
      }
      routes[tovu::record::UUIDFromString(p[0])->String()] = tovu::record::UUIDFromString(p[1])->String();
    } else {
      return Usage();
    }
  }
  if (url.empty() || ca_file.empty()) return Usage();
  UUID account;
  if (!account_text.empty()) {
    auto id = tovu::record::UUIDFromString(account_text);
    if (!id) return Usage();
    account = *id;
  }
  tovu::api::Registration_Status status{};
  bool renewal_pending = false;
  if (!ParseStatus(status_text, &status, &renewal_pending)) return Usage();
  std::vector<Actor> actors;
  for (const std::string& spec : actor_specs) {
    if (!ParseActor(spec, account, &actors.emplace_back())) return Usage();
  }

  // The signals are taken by sigwait below: blocked before any thread starts,
  // so every thread of the peer inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tovu::api::RegisterSchema();
  tovu::nrpc::ConnectOptions opts;
  opts.url = url;
  opts.name = "bus-peer";
  tovu::testsupport::CertKey ca;
  if (!ReadText(ca_file, &ca.cert_pem) || (!ca_key_file.empty() && !ReadText(ca_key_file, &ca.key_pem))) {
    std::fprintf(stderr, "tovu-bus-peer: cannot read the CA files\n");
    return 1;
  }
  opts.root_ca_pems = {ca.cert_pem};
  tovu::testsupport::PeerReconnect reconnect;
  reconnect.enabled = true;
  reconnect.on_reconnected = [url](int) {
    std::fprintf(stdout, "tovu-bus-peer: serving again on %s\n", url.c_str());
    std::fflush(stdout);
  };
  auto peer = BusPeer::Connect(opts, reconnect);
  if (!peer) {
    std::fprintf(stderr, "tovu-bus-peer: cannot connect to %s: %s\n", url.c_str(), peer.error().Message().c_str());
    return 1;
  }
  BusPeer& p = **peer;

  std::unique_ptr<tovu::testsupport::RegistrationPeer> registration;
  if (!ca_key_file.empty()) {
    auto reg = tovu::testsupport::RegistrationPeer::Start(p, ca);
    if (!reg) {
      std::fprintf(stderr, "tovu-bus-peer: cannot serve the registration: %s\n", reg.error().Message().c_str());
      return 1;
    }
    tovu::testsupport::RegistrationReply reply;
    reply.status = status;
    reply.id = account;
    reply.sign = reply.send_ca = status == tovu::api::Registration_Status::ACCEPTED;
    reply.renewal_pending = renewal_pending;
    (*reg)->SetReply(reply);
    registration = std::move(*reg);
  }

  Pipeline pipeline(p, routes);
  auto client_api = [&](const ReceivedMsg& req, size_t) {
    if (req.reply.empty()) return Answer::Silence();  // not a request (a reply on its way back)
    if (LastToken(req.subject) == "getactors") {
      tovu::api::ClientGetActorsReply reply;
      reply.Actors = actors;
      return Answer::Record(reply);
    }
    std::string name = TokenAfter(req.subject, "tovu.default.client.whoami.");
    if (name.empty()) return Answer::Error(tovu::nrpc::Error_Type::CLIENT, "bus peer: no such method");
    tovu::api::Account acc;
    acc.ID = account;
    acc.Name = name;
    acc.Type = tovu::api::Account_Type::ACTOR;
    acc.Status = tovu::api::Account_Status::ENABLED;
    return Answer::Record(acc);
  };
  auto director = [](const ReceivedMsg& req, size_t) {
    if (TokenAfter(req.subject, "tovu.default.director.") == "getrunningactorrequestlist") {
      return Answer::Stream(std::vector<tovu::api::ActorProcessRequest>{});
    }
    return Answer::Record(tovu::nrpc::Void());
  };
  struct Served {
    const char* subject;
    tovu::testsupport::Responder responder;
  };
  for (const Served& s : {Served{kBroker, [&](const ReceivedMsg& m, size_t) { return pipeline.Output(m); }},
                          Served{kClientAPI, client_api}, Served{kDirector, director},
                          Served{kStorage, [&](const ReceivedMsg& m, size_t) { return pipeline.Retrieve(m); }}}) {
    if (tovu::base::Error err = p.Serve(s.subject, s.responder)) {
      std::fprintf(stderr, "tovu-bus-peer: cannot serve %s: %s\n", s.subject, err.Message().c_str());
      return 1;
    }
  }
  if (tovu::base::Error err = p.Watch(kSentinel)) {
    std::fprintf(stderr, "tovu-bus-peer: cannot watch %s: %s\n", kSentinel, err.Message().c_str());
    return 1;
  }
  if (!ready_file.empty()) {
    std::ofstream ready(ready_file);
    ready << "ready\n";
  }
  std::fprintf(stdout, "tovu-bus-peer: serving on %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::vector<std::string> subjects{kBroker, kClientAPI, kDirector, kSentinel, kStorage};
  if (registration) subjects.push_back(tovu::testsupport::RegistrationPeer::kSubjects);
  // The processing calls end first, so that what the client sends as they
  // end is in the lists read after.
  std::vector<ReportLine> report = pipeline.Stop();
  for (ReportLine& e : pipeline.Handed()) report.push_back(std::move(e));
  for (const std::string& subject : subjects) {
    for (const auto& m : p.Messages(subject)) {
      report.push_back(ReportLine{m.at, tovu::base::Sprintf("%s %d bytes", m.subject, m.data.size())});
    }
  }
  std::stable_sort(report.begin(), report.end(),
                   [](const ReportLine& a, const ReportLine& b) { return a.at < b.at; });
  for (const ReportLine& e : report) std::fprintf(stdout, "%s\n", e.line.c_str());
  std::fprintf(stdout, "tovu-bus-peer: stopping\n");
  std::fflush(stdout);
  registration.reset();
  for (const std::string& subject : subjects) p.Stop(subject);
  peer->reset();
  return 0;
}
