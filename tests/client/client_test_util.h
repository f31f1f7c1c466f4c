// Helpers of the client tests: a logger that keeps its lines, a persistent
// store in memory that keeps its journal, the options of a client of a test
// server, a fixture with a client connected to the suite's server, the
// polling of a condition, and small readers of files, certificates and
// actor lists.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "client/actor_options.h"
#include "client/client.h"
#include "client/coptions.h"
#include "client/logger.h"
#include "client/persistent_store.h"
#include "support/nats_server.h"
#include "support/peer_suite.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "tools/pem.h"

namespace tovu::testing {

// Polls `cond` every 20 ms for up to `timeout`; its last value.
inline bool Eventually(const std::function<bool()>& cond, base::Duration timeout = std::chrono::seconds(20)) {
  auto deadline = base::DeadlineAfter(timeout);
  while (base::Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// The contents of the file at `path`, or "<missing>" when it cannot be read.
inline std::string ReadOrMissing(const std::string& path) {
  auto r = testsupport::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

// The DER bytes of the first PEM block of `pem`; empty when there is none.
inline std::string DerOfPem(const std::string& pem) {
  auto b = tools::DecodePEM(pem);
  return b ? b->der.ToString() : std::string();
}

// "<actor name>/<service type>" of each actor, in order.
inline std::vector<std::string> ActorServiceNames(const std::vector<ActorOptions>& actors) {
  std::vector<std::string> out;
  for (const auto& a : actors) out.push_back(a.Actor.Name + "/" + a.Service.Type);
  return out;
}

class RecordingLogger final : public Logger {
 public:
  void Debug(std::string_view msg) override { Add("DBG", msg); }
  void Error(std::string_view msg) override { Add("ERR", msg); }
  void Fatal(std::string_view msg) override { Add("FTL", msg); }
  void Notice(std::string_view msg) override { Add("INF", msg); }
  void Trace(std::string_view) override {}

  // Lines of one level ("ERR", "INF", ...), in order.
  std::vector<std::string> Lines(std::string_view level) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> Errors() const { return Lines("ERR"); }
  // Every line so far, one per line with its level: what a failing test
  // shows of the client's side.
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& [l, m] : lines_) out += l + " " + m + "\n";
    return out;
  }
  bool Has(std::string_view level, std::string_view text) const {
    for (const auto& l : Lines(level)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Waits until a line of that level holds `text`.
  bool WaitFor(std::string_view level, std::string_view text, std::chrono::seconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& [l, m] : lines_) {
        if (l == level && m.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  void Add(std::string_view level, std::string_view msg) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(std::string(level), std::string(msg));
    }
    changed_.notify_all();
  }
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// A store that keeps its journal lines ("put:<key>:<value>", "del:<key>").
class MemoryStore final : public PersistentStore {
 public:
  base::Error Del(std::string_view key) override {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back("del:" + std::string(key));
    return nullptr;
  }
  base::Result<std::string> Get(std::string_view) override { return std::string(); }
  base::Error Put(std::string_view key, std::string_view value) override {
    if (key.find(':') != std::string_view::npos) return ErrInvalidKey;
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back("put:" + std::string(key) + ":" + std::string(value));
    return nullptr;
  }
  std::vector<std::string> Journal() const {
    std::lock_guard<std::mutex> lock(mu_);
    return journal_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> journal_;
};

// Options of a client of `server` named `name`, trusting the test CA, with
// a store in memory.
inline COptions ClientOptionsFor(const testsupport::NatsServer& server, const testsupport::TestCerts& certs,
                                 std::string name) {
  COptions opts;
  opts.Name = std::move(name);
  opts.Type = api::Account_Type::ACTOR;
  opts.ConnOptions.url = server.Url();
  opts.ConnOptions.connect_timeout = std::chrono::seconds(10);  // a TLS handshake on a starved machine
  if (auto ca = tools::DecodePEM(certs.CaPem())) opts.TLS.RootCAs.push_back(ca->der);
  opts.PersistentStore = std::make_shared<MemoryStore>();
  return opts;
}

// A PeerSuiteTest whose tests start with a client of the suite's server,
// connected anonymously (no certificate), logging to log_.
class ConnectedClientTest : public testsupport::PeerSuiteTest {
 protected:
  // The call time-out of the client made by SetUp: far more than a call
  // takes even in a sanitizer build on a loaded machine (a fragment of
  // 768000 bytes answered by the peer once took over 5 s there). Tests of
  // time-outs start a client of their own with a short one.
  static constexpr std::chrono::seconds kCallTimeout{30};

  void SetUp() override {
    PeerSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    StartClient(kCallTimeout);
  }
  void TearDown() override {
    client_.reset();
    PeerSuiteTest::TearDown();
  }

  // Replaces the client by a new connected one with that call time-out.
  void StartClient(std::chrono::nanoseconds nats_timeout, std::string name = "client-under-test") {
    client_.reset();
    COptions opts = ClientOptionsFor(*server_, *certs_, std::move(name));
    opts.NatsTimeout = nats_timeout;
    auto client = NewClient(std::move(opts), log_);
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    ASSERT_FALSE(client_->Connect());
  }

  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<Client> client_;
};

}  // namespace tovu::testing
