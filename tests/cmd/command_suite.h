// The ground the command tests stand on: a TLS nats-server on 127.0.0.1,
// a folder with the configuration of account "demo" (an emitter and a
// worker) and its certificate file holding the bus's CA, the bus peer
// program, and a watcher of ours on the same server that records what the
// program sends, to check it on the wire.
//
// Thread safety: one test thread; the peers run on their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "base/format.h"
#include "cmd/run_binary.h"
#include "nrpc/encoding.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#ifndef TOVU_CLIENT_BIN
#error "TOVU_CLIENT_BIN must name the built program"
#endif
#ifndef TOVU_BUS_PEER_BIN
#error "TOVU_BUS_PEER_BIN must name the built peer program"
#endif

namespace tovu::testsupport {

using namespace std::chrono_literals;

constexpr const char kAccountID[] = "6b1d7c52-8a3e-4f0b-9d2c-1e5a7f3b9c01";
constexpr const char kEmitterID[] = "0d9e4c3b-2a1f-4e5d-8c7b-6a5f4e3d2c1b";
constexpr const char kWorkerID[] = "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d";

inline std::string Text(const std::string& path) { return ReadFile(path).value_or(""); }

// The text of the entry `key` of a certificate file: from its key to the
// next entry; empty when it is missing.
inline std::string Entry(const std::string& file, const std::string& key) {
  const std::string s = Text(file);
  size_t at = s.rfind("\n" + key + ":", std::string::npos);
  if (at == std::string::npos) {
    if (!s.starts_with(key + ":")) return std::string();
    at = 0;
  } else {
    ++at;
  }
  size_t end = s.find("\ntls.", at);
  return s.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline bool HoldsPEM(const std::string& entry) { return entry.find("-----BEGIN ") != std::string::npos; }

class CommandSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    base::Error started = StartWithNewCerts(certs_, server_);
    ASSERT_FALSE(started) << started.Message();
    auto dir = TempDir::Make("tovu-commands");
    ASSERT_TRUE(dir) << dir.error().Message();
    dir_ = std::move(*dir);
    auto watcher = BusPeer::Connect(PeerOptions(*server_, *certs_));
    ASSERT_TRUE(watcher) << watcher.error().Message();
    watcher_ = std::move(*watcher);
    for (const char* s : {"tovu.default.registration.>", "tovu.default.broker.>", "tovu.default.sentinel.>"}) {
      ASSERT_FALSE(watcher_->Watch(s));
    }
    WriteConfig(server_->Url());
  }

  void TearDown() override { peer_.Stop(); }

  // The configuration of account "demo" with an emitter and a worker, and
  // the certificate file holding the bus's CA.
  void WriteConfig(const std::string& url, const std::string& extra = "") {
    ASSERT_FALSE(dir_.Write("tovu-client.yaml", base::Sprintf("account-name: demo\n"
                                                              "nats-url: %s\n"
                                                              "%s"
                                                              "actors:\n"
                                                              "  emitter:\n"
                                                              "    id: %s\n"
                                                              "    kind: emitter\n"
                                                              "  worker:\n"
                                                              "    id: %s\n"
                                                              "    kind: worker\n",
                                                              url, extra, kEmitterID, kWorkerID)));
    if (!std::filesystem::exists(dir_.File("demo.certs"))) {
      std::string certs = "tls.rootca: |\n";
      std::string ca = certs_->CaPem();
      for (size_t start = 0; start < ca.size();) {
        size_t end = ca.find('\n', start);
        certs += "  " + ca.substr(start, end - start) + "\n";
        start = end == std::string::npos ? ca.size() : end + 1;
      }
      ASSERT_FALSE(dir_.Write("demo.certs", certs));
    }
  }

  // (Re)starts the bus peer program answering registrations with `status`,
  // or not serving them at all without `registration`.
  void StartPeer(const std::string& status = "accepted", bool registration = true) {
    peer_.Stop();
    const std::string ready = dir_.File("peer.ready");
    std::filesystem::remove(ready);
    std::vector<std::string> args = {TOVU_BUS_PEER_BIN, "--url", server_->Url(), "--ca", certs_->CaFile(),
                                     "--account-id", kAccountID, "--registration", status,
                                     "--actor", std::string(kEmitterID) + ":emitter:emitter", "--actor",
                                     std::string(kWorkerID) + ":worker:worker", "--ready", ready};
    if (registration) args.insert(args.begin() + 5, {"--ca-key", certs_->Ca().key_file});
    auto proc = ChildProcess::Spawn(args, dir_.File("peer.log"));
    ASSERT_TRUE(proc) << proc.error().Message();
    peer_ = std::move(*proc);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, 30s)) << Text(dir_.File("peer.log"));
  }

  RunResult Run(std::vector<std::string> args, std::string stdin_text = "") {
    RunSpec spec;
    spec.args = std::move(args);
    spec.dir = dir_.Path();
    spec.stdin_text = std::move(stdin_text);
    RunResult r = RunBinary(TOVU_CLIENT_BIN, spec);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  static std::string Line(const RunResult& r, const std::string& label, const std::string& msg) {
    return LogLine(r, label, msg);
  }

  // The sentinel messages on exactly `subject`.
  size_t SentinelCount(const std::string& subject) const {
    size_t n = 0;
    for (const ReceivedMsg& m : watcher_->Messages("tovu.default.sentinel.>")) n += m.subject == subject ? 1 : 0;
    return n;
  }

  // The account registered and accepted: its key, request and certificate
  // are in demo.certs.
  void Register() {
    StartPeer("accepted");
    RunResult r = Run({"register"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Waits (at most 10 s) until the watcher has seen `n` outputs end (a last
  // fragment or a close): the watcher gets its copies on a connection of its
  // own, so they may come after the program has its acknowledgement.
  bool WaitForOutputEnds(size_t n) const {
    return WaitUntil(
        [&] {
          size_t ends = 0;
          for (const ReceivedMsg& m : watcher_->Messages("tovu.default.broker.>")) {
            api::OutputRequest req;
            if (nrpc::Decode(EncodingOfSubject(m.subject), m.data.view(), &req)) continue;
            ends += req.Close || (req.Envelope && req.Envelope->Last) ? 1 : 0;
          }
          return ends >= n;
        },
        10s);
  }

  std::vector<api::Envelope> Fragments() const {
    std::vector<api::Envelope> out;
    for (const ReceivedMsg& m : watcher_->Messages("tovu.default.broker.>")) {
      api::OutputRequest req;
      EXPECT_FALSE(nrpc::Decode(EncodingOfSubject(m.subject), m.data.view(), &req));
      if (req.Envelope) out.push_back(*req.Envelope);
    }
    return out;
  }

  std::unique_ptr<TestCerts> certs_;
  std::unique_ptr<NatsServer> server_;
  TempDir dir_;
  std::unique_ptr<BusPeer> watcher_;
  ChildProcess peer_;
};

}  // namespace tovu::testsupport
