// tovu-bus-peer: the test peer that plays the bus, as a program of its own
// (no test framework), for the demonstration and for tests that run the
// client as a separate process.
//
//   tovu-bus-peer --url tls://127.0.0.1:4222 --ca ca.pem [--ready FILE]
//
// It connects to the NATS server trusting the CA file, acknowledges every
// envelope fragment sent to the broker's "Output" method (RECEIVING, and
// ACCEPTED for the last fragment or a close), and records what reaches the
// director and the sentinel. Once it serves, it writes the file named by
// --ready (if any). SIGINT or SIGTERM stops it: it writes each message it
// received on standard output as one line "<subject> <size> bytes" (the
// broker's first, then the director's and the sentinel's), unsubscribes,
// joins its threads and exits with status 0. Status 2 for a
// bad command line, 1 when it cannot connect or serve.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/schema.h"
#include "support/bus_peer.h"

namespace {

using tovu::testsupport::BrokerOutput;
using tovu::testsupport::BusPeer;

int Usage() {
  std::fprintf(stderr, "usage: tovu-bus-peer --url URL --ca CA_FILE [--ready FILE]\n");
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

}  // namespace

int main(int argc, char** argv) {
  std::string url, ca_file, ready_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--url") {
      url = argv[++i];
    } else if (a == "--ca") {
      ca_file = argv[++i];
    } else if (a == "--ready") {
      ready_file = argv[++i];
    } else {
      return Usage();
    }
  }
  if (url.empty() || ca_file.empty()) return Usage();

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
  std::string ca;
  if (!ReadText(ca_file, &ca)) {
    std::fprintf(stderr, "tovu-bus-peer: cannot read %s\n", ca_file.c_str());
    return 1;
  }
  opts.root_ca_pems = {ca};
  auto peer = BusPeer::Connect(opts);
  if (!peer) {
    std::fprintf(stderr, "tovu-bus-peer: cannot connect to %s: %s\n", url.c_str(), peer.error().Message().c_str());
    return 1;
  }
  auto broker = BrokerOutput::Start(**peer);
  if (!broker) {
    std::fprintf(stderr, "tovu-bus-peer: cannot serve the broker: %s\n", broker.error().Message().c_str());
    return 1;
  }
  for (const char* subject : {"tovu.default.director.>", "tovu.default.sentinel.>"}) {
    if (tovu::base::Error err = (*peer)->Watch(subject)) {
      std::fprintf(stderr, "tovu-bus-peer: cannot watch %s: %s\n", subject, err.Message().c_str());
      return 1;
    }
  }
  if (!ready_file.empty()) {
    std::ofstream ready(ready_file);
    ready << "ready\n";
  }
  std::fprintf(stdout, "tovu-bus-peer: serving on %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stdout, "tovu-bus-peer: stopping\n");
  for (const auto& m : (*broker)->Raw()) std::fprintf(stdout, "%s %zu bytes\n", m.subject.c_str(), m.data.size());
  for (const char* subject : {"tovu.default.director.>", "tovu.default.sentinel.>"}) {
    for (const auto& m : (*peer)->Messages(subject)) {
      std::fprintf(stdout, "%s %zu bytes\n", m.subject.c_str(), m.data.size());
    }
  }
  std::fflush(stdout);
  broker->reset();
  peer->reset();
  return 0;
}
