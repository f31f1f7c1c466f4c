// serve_soak: the built `tovu-client serve` with one worker of service
// "demo.hello", sent many processing requests whose input envelope comes in
// two fragments: the request carries the first, which does not complete the
// envelope, so the client fetches the rest from the envelope storage on a
// task of its own for every request. It shows whether what the serving
// process holds (threads, resident memory, address space, mappings) stays
// flat over many requests: after the first requests (--baseline, 100 by
// default) and after all of them (--requests, 10000 by default) it reads
// /proc/<pid> of the process, prints both and their ratio, and fails (exit
// status 1) when the threads or the resident memory grew by more than 10%,
// when a request failed, or when the process did not end in order on
// SIGTERM.
//
//   serve_soak [--requests N] [--baseline N]
//
// The requests are sent one after the other (the worker runs one at a
// time); each call must end with the one state SUCCESS. The figures are
// read between requests.
//
// Everything runs on 127.0.0.1: a TLS nats-server and test certificates
// made by the program, and a bus peer in this process that signs the
// account's registration (`tovu-client register`, run first), answers the
// identity, the actor list, the sentinel, the director and the broker,
// streams each request's second fragment from the envelope storage, and
// makes the processing calls. The program stops the serving process, the
// peer and the server and removes its folders when it ends. Not run by
// ctest: it is run by hand on a build with -DTOVU_BENCH=ON.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/schema.h"
#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/format.h"
#include "nrpc/encoding.h"
#include "nrpc/nrpc.rec.h"
#include "record/checksum.h"
#include "record/uuid.h"
#include "serve_config.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/proc_stats.h"
#include "support/process.h"
#include "support/registration_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#ifndef TOVU_CLIENT_BIN
#error "TOVU_CLIENT_BIN must name the built program"
#endif

namespace {

using namespace std::chrono_literals;
using namespace tovu;
using testsupport::Answer;
using testsupport::ReceivedMsg;

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The flags: a count of at least 1 for each.
struct Flags {
  size_t requests = 10000;
  size_t baseline = 100;
};

bool ParseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (*argv[i + 1] == '\0' || *end != '\0' || v == 0 || v > 10000000) return false;
    if (name == "--requests") {
      f->requests = v;
    } else if (name == "--baseline") {
      f->baseline = v;
    } else {
      return false;
    }
  }
  return f->baseline < f->requests;
}

// An envelope of one event in two fragments: items "a" and "b" in the
// first, "c" in the second, which ends the event and the envelope.
struct TwoFragments {
  api::Envelope first;
  api::Envelope second;
};

base::Result<TwoFragments> MakeTwoFragments() {
  auto id = record::UUIDV4();
  auto event = record::UUIDV4();
  if (!id || !event) return base::Fail(base::Error::New("no UUID"));
  TwoFragments f;
  f.first.ID = f.second.ID = *id;
  f.first.EventIDs = {*event};
  api::Event& e1 = f.first.Events.emplace_back();
  e1.ID = *event;
  e1.Type = "t";
  e1.Index = 1;
  e1.Items = {base::Bytes::FromString("a"), base::Bytes::FromString("b")};
  api::Event& e2 = f.second.Events.emplace_back();
  e2.ID = *event;
  e2.Type = "t";
  e2.Index = 2;
  e2.Items = {base::Bytes::FromString("c")};
  e2.ItemCount = 3;
  // Over the event's ID, its type and its items in order.
  record::Checksum sum = record::Checksum(0).Update(base::ByteView(event->bytes.data(), event->bytes.size()));
  for (std::string_view text : {"t", "a", "b", "c"}) sum = sum.Update(text);
  e2.Checksum = sum;
  f.second.Last = true;
  return f;
}

// The token after `prefix` in a subject.
std::string TokenAfter(const std::string& subject, std::string_view prefix) {
  if (!subject.starts_with(prefix)) return std::string();
  std::string rest = subject.substr(prefix.size());
  return rest.substr(0, rest.find('.'));
}

// What the serving process holds at one point.
struct Figures {
  size_t threads = 0;
  size_t rss_kb = 0;
  size_t vm_kb = 0;
  size_t mappings = 0;
};

Figures Read(pid_t pid) {
  const std::string proc = base::Sprintf("/proc/%d", pid);
  return Figures{testsupport::ThreadCount(proc), testsupport::StatusKB("VmRSS", proc),
                 testsupport::StatusKB("VmSize", proc), testsupport::MappingCount(proc)};
}

double Ratio(size_t after, size_t before) { return before == 0 ? 0 : static_cast<double>(after) / before; }

// The run: the server, the peer and the serving process, in the order they
// are started; destroyed the other way round.
class Soak {
 public:
  ~Soak() {
    serve_.Stop();
    broker_.reset();
    registration_.reset();
    peer_.reset();
  }

  base::Error Start() {
    auto certs = testsupport::TestCerts::Make();
    if (!certs) return certs.error();
    certs_ = std::move(*certs);
    auto server = testsupport::NatsServer::Start(*certs_);
    if (!server) return server.error();
    server_ = std::move(*server);
    auto dir = testsupport::TempDir::Make("tovu-serve-soak");
    if (!dir) return dir.error();
    dir_ = std::move(*dir);
    auto peer = testsupport::BusPeer::Connect(testsupport::PeerOptions(*server_, *certs_));
    if (!peer) return peer.error();
    peer_ = std::move(*peer);
    auto account = record::UUIDV4();
    auto worker = record::UUIDV4();
    if (!account || !worker) return base::Error::New("no UUID");
    account_ = *account;
    worker_ = *worker;
    if (base::Error err = ServeBus()) return err;

    auto config = bench::WriteHelloServeConfig(dir_, "soak", server_->Url(), worker_.String(), certs_->CaPem());
    if (!config) return config.error();
    if (base::Error err =
            testsupport::RunProgram({TOVU_CLIENT_BIN, "--config", *config, "register"}, dir_.File("register.log"))) {
      return err;
    }
    return StartServe(*config);
  }

  pid_t ServePid() const { return serve_.Pid(); }

  // Sends the requests [from, to) one after the other, each once the one
  // before has ended; the failures, with the first few described. The
  // program's worker runs one request and holds at most one more, briefly:
  // requests sent side by side would be refused as too busy now and then.
  size_t Send(size_t from, size_t to) {
    size_t failures = 0;
    for (size_t n = from; n < to; ++n) {
      if (base::Error err = SendOne()) {
        if (++failures <= 5) Print(base::Sprintf("request %d failed: %s\n", n, err));
        // Many failures: the rest would only add their time-outs.
        if (failures >= 20) return failures + (to - n - 1);
      }
    }
    return failures;
  }

  // The envelopes that reached the broker whole (their last fragment).
  size_t LastFragments() const {
    size_t n = 0;
    for (const api::OutputRequest& r : broker_->Requests()) n += r.Envelope && r.Envelope->Last ? 1 : 0;
    return n;
  }

  // Stops the serving process with SIGTERM; an error unless it ended with
  // status 0 within 30 s.
  base::Error StopServe() {
    kill(serve_.Pid(), SIGTERM);
    if (!serve_.WaitFor(30s) || !WIFEXITED(serve_.Status()) || WEXITSTATUS(serve_.Status()) != 0) {
      return base::Errorf("serve did not end in order on SIGTERM: %s", Tail(dir_.File("serve.log")));
    }
    return nullptr;
  }

 private:
  // The bus as `serve` needs it, and the envelope storage holding the
  // second fragment of each request sent.
  base::Error ServeBus() {
    auto reg = testsupport::RegistrationPeer::Start(*peer_, *certs_);
    if (!reg) return reg.error();
    registration_ = std::move(*reg);
    registration_->SetReply(testsupport::RegistrationReply::Accepted(account_));

    auto client_api = [this](const ReceivedMsg& req, size_t) {
      if (req.reply.empty()) return Answer::Silence();
      if (req.subject.ends_with(".getactors")) {
        api::ClientGetActorsReply reply;
        api::Actor& a = reply.Actors.emplace_back();
        a.ID = worker_;
        a.Name = "hello";
        a.Kind = api::Actor_Kind::WORKER;
        a.Status = api::Actor_Status::ENABLED;
        a.AccountID = account_;
        return Answer::Record(reply);
      }
      const std::string name = TokenAfter(req.subject, "tovu.default.client.whoami.");
      if (name.empty()) return Answer::Error(nrpc::Error_Type::CLIENT, "soak: no such method");
      api::Account acc;
      acc.ID = account_;
      acc.Name = name;
      acc.Type = api::Account_Type::ACTOR;
      acc.Status = api::Account_Status::ENABLED;
      return Answer::Record(acc);
    };
    auto director = [](const ReceivedMsg& req, size_t) {
      if (TokenAfter(req.subject, "tovu.default.director.") == "getrunningactorrequestlist") {
        return Answer::Stream(std::vector<api::ActorProcessRequest>{});
      }
      return Answer::Record(nrpc::Void());
    };
    auto storage = [this](const ReceivedMsg& req, size_t) {
      api::EnvelopePosition pos;
      if (base::Error err = nrpc::Decode(testsupport::EncodingOfSubject(req.subject), req.data.view(), &pos)) {
        return Answer::Error(nrpc::Error_Type::CLIENT, "undecodable EnvelopePosition: " + err.Message());
      }
      std::lock_guard<std::mutex> lock(mu_);
      auto it = rest_.find(pos.EnvelopeID);
      if (it == rest_.end()) return Answer::Error(nrpc::Error_Type::CLIENT, "no such envelope");
      api::EnvelopeFragmentAndPosition out;
      out.Fragment = it->second;
      return Answer::Stream(std::vector<api::EnvelopeFragmentAndPosition>{out});
    };
    if (base::Error err = peer_->Serve("tovu.default.client.>", client_api)) return err;
    if (base::Error err = peer_->Serve("tovu.default.director.>", director)) return err;
    if (base::Error err = peer_->Serve("tovu.default.envelopestorage.>", storage)) return err;
    if (base::Error err = peer_->Watch("tovu.default.sentinel.>")) return err;
    auto broker = testsupport::BrokerOutput::Start(*peer_);
    if (!broker) return broker.error();
    broker_ = std::move(*broker);
    return nullptr;
  }

  // Starts `serve` and waits until its worker is announced and the process
  // takes the stop signals ("Now Running").
  base::Error StartServe(const std::string& config) {
    const std::string log = dir_.File("serve.log");
    auto proc = testsupport::ChildProcess::Spawn({TOVU_CLIENT_BIN, "--config", config, "serve"}, log);
    if (!proc) return proc.error();
    serve_ = std::move(*proc);
    const std::string ready = "tovu.default.sentinel.actorready." + worker_.String();
    const auto deadline = base::DeadlineAfter(30s);
    for (;;) {
      bool announced = false;
      for (const ReceivedMsg& m : peer_->Messages("tovu.default.sentinel.>")) announced |= m.subject == ready;
      if (announced && testsupport::ReadFile(log).value_or("").find("[INF] Now Running\n") != std::string::npos) {
        return nullptr;
      }
      if (!serve_.Running() || base::Clock::now() >= deadline) {
        return base::Errorf("serve did not start: %s", Tail(log));
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  // One processing request whose input is the first fragment of a new
  // envelope, the storage holding the second until the call has ended; an
  // error unless the call ended with the one state SUCCESS.
  base::Error SendOne() {
    auto f = MakeTwoFragments();
    if (!f) return f.error();
    {
      std::lock_guard<std::mutex> lock(mu_);
      rest_[f->first.ID] = f->second;
    }
    base::Error err = Call(Request(f->first));
    std::lock_guard<std::mutex> lock(mu_);
    rest_.erase(f->first.ID);
    return err;
  }

  base::Error Call(const api::ActorProcessRequest& req) {
    auto call = peer_->CallProcess(worker_.String(), req);
    if (!call) return call.error();
    if (!(*call)->Wait(30s)) return base::Error::New("no end within 30 s");
    if ((*call)->TimedOut()) return base::Error::New("the client went silent");
    const std::optional<nrpc::Error> end = (*call)->End();
    if (!end || end->Type != nrpc::Error_Type::EOS) {
      return base::Errorf("ended with %v", end ? end->Message : std::string("nothing"));
    }
    auto states = (*call)->Decoded<api::ActorProcessingState>();
    if (states.size() != 1 || states[0].Status != api::ActorProcessingState_Status::SUCCESS) {
      return base::Errorf("%d states, the last %v", states.size(),
                          states.empty() ? std::string("none") : base::Sprintf("%v", states.back().Status));
    }
    return nullptr;
  }

  api::ActorProcessRequest Request(const api::Envelope& first) const {
    api::ActorProcessRequest req;
    api::ProcessingContext& pc = req.Context.emplace();
    pc.ProcessID = *record::UUIDV4();
    pc.NodeID = "node-1";
    api::ActorProcessRequest_Input& in = req.Inputs.emplace_back();
    in.Name = "default";  // what the hello worker reads
    in.Envelope = first;
    api::EnvelopePosition pos;
    pos.EnvelopeID = first.ID;
    in.Position = pos;
    return req;
  }

  // The end of a log file, for error messages.
  static std::string Tail(const std::string& file) {
    std::string s = testsupport::ReadFile(file).value_or("");
    return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
  }

  std::unique_ptr<testsupport::TestCerts> certs_;
  std::unique_ptr<testsupport::NatsServer> server_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::BusPeer> peer_;
  std::unique_ptr<testsupport::RegistrationPeer> registration_;
  std::unique_ptr<testsupport::BrokerOutput> broker_;
  testsupport::ChildProcess serve_;
  record::UUID account_;
  record::UUID worker_;
  std::mutex mu_;
  std::map<record::UUID, api::Envelope> rest_;  // by envelope ID, guarded by mu_
};

void PrintFigures(const std::string& when, const Figures& f) {
  Print(base::Sprintf("  %-22s threads %5d  VmRSS %8d kB  VmSize %9d kB  mappings %5d\n", when, f.threads, f.rss_kb,
                      f.vm_kb, f.mappings));
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, &flags)) {
    std::fputs("usage: serve_soak [--requests N] [--baseline N]  (baseline < requests)\n", stderr);
    return 2;
  }
  api::RegisterSchema();
  Soak soak;
  if (base::Error err = soak.Start()) {
    Print(base::Sprintf("serve_soak: %s\n", err));
    return 1;
  }
  const pid_t pid = soak.ServePid();
  const auto settle = [] { std::this_thread::sleep_for(500ms); };  // lets ending tasks end
  Print(base::Sprintf("serve_soak: tovu-client serve (pid %d), %d requests\n", pid, flags.requests));
  settle();
  const Figures started = Read(pid);

  const auto t0 = base::Clock::now();
  size_t failures = soak.Send(0, flags.baseline);
  settle();
  const Figures first = Read(pid);
  const auto t1 = base::Clock::now();
  failures += soak.Send(flags.baseline, flags.requests);
  const auto t2 = base::Clock::now();
  settle();
  const Figures last = Read(pid);

  const double all_s = std::chrono::duration<double>(t2 - t0).count();
  const double rest_s = std::chrono::duration<double>(t2 - t1).count();
  PrintFigures("ready", started);
  PrintFigures(base::Sprintf("after %d", flags.baseline), first);
  PrintFigures(base::Sprintf("after %d", flags.requests), last);
  Print(base::Sprintf("  ratio %d/%d: threads %.3f  VmRSS %.3f  VmSize %.3f  mappings %.3f\n", flags.requests,
                      flags.baseline, Ratio(last.threads, first.threads), Ratio(last.rss_kb, first.rss_kb),
                      Ratio(last.vm_kb, first.vm_kb), Ratio(last.mappings, first.mappings)));
  Print(base::Sprintf("  %d requests in %.2f s (%.1f per second; %.1f per second after the first %d), %d failed\n",
                      flags.requests, all_s, flags.requests / all_s, (flags.requests - flags.baseline) / rest_s,
                      flags.baseline, failures));

  int status = 0;
  const size_t whole = soak.LastFragments();
  if (failures == 0 && whole != flags.requests) {
    Print(base::Sprintf("serve_soak: the broker received %d whole envelopes instead of %d\n", whole, flags.requests));
    status = 1;
  }
  if (failures > 0) status = 1;
  if (Ratio(last.threads, first.threads) > 1.10 || Ratio(last.rss_kb, first.rss_kb) > 1.10) {
    Print("serve_soak: the threads or the resident memory grew by more than 10%\n");
    status = 1;
  }
  if (base::Error err = soak.StopServe()) {
    Print(base::Sprintf("serve_soak: %s\n", err));
    status = 1;
  }
  Print(status == 0 ? "serve_soak: ok\n" : "serve_soak: FAILED\n");
  return status;
}
