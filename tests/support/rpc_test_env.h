// Shared pieces of the RPC tests: one TLS nats-server on 127.0.0.1 per test
// suite, connections to it, a peer that records what crosses a subject, the
// schema reader of libprotobuf, and the small payloads the tests send.
//
// Thread safety: fixtures are used by one test thread; Peer may be read
// while the connection delivers to it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/tovu.rec.h"
#include "base/chan.h"
#include "nrpc/nats_conn.h"
#include "support/descriptor_set.h"
#include "support/log_test_util.h"
#include "support/nats_server.h"
#include "support/server_suite.h"
#include "support/test_certs.h"

namespace tovu::rpctest {

using namespace std::chrono_literals;

// OpenSSL used in the process before the first NATS connection (tests of
// certificates, random identifiers) would register OpenSSL's own exit
// cleanup, which then runs after the NATS client has torn its TLS state down
// and crashes the exit. Initialised before main, so no cleanup is registered.
inline const bool kOpenSSLWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The bytes of `s`, as a payload to publish.
inline base::ByteView View(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A StringReply holding `v`: the record the call tests send and answer.
inline api::StringReply Str(std::string v) {
  api::StringReply r;
  r.Value = std::move(v);
  return r;
}

// Polls `pred` until it holds or `timeout` passes; its last value.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Every message on a subject, in order.
class Peer {
 public:
  Peer() : ch_(4096) {}
  base::Error Subscribe(nrpc::NatsConn& conn, const std::string& subject) {
    auto sub = conn.ChanSubscribe(subject, ch_);
    if (!sub) return sub.error();
    sub_ = std::move(*sub);
    return conn.Flush(5s);
  }
  // The next message within `timeout`.
  std::optional<nrpc::Msg> Next(std::chrono::milliseconds timeout = 5000ms) { return ch_.RecvFor(timeout); }
  // No message within `timeout`.
  bool Quiet(std::chrono::milliseconds timeout) { return !ch_.RecvFor(timeout).has_value(); }
  void Unsubscribe() {
    if (sub_) sub_->Unsubscribe();
  }

 private:
  base::Chan<nrpc::Msg> ch_;
  nrpc::SubscriptionPtr sub_;
};

class RpcTest : public testsupport::ServerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    pb_ = testsupport::DescriptorSet::Load(TOVU_BINARY_DIR "/gen/tovu.desc");
    ASSERT_NE(pb_, nullptr);
    conn_ = Connect("rpc-test");
    peer_conn_ = Connect("rpc-peer");
    ASSERT_NE(conn_, nullptr);
    ASSERT_NE(peer_conn_, nullptr);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    if (peer_conn_) peer_conn_->Close();
  }

  nrpc::NatsConnPtr Connect(const std::string& name) {
    nrpc::ConnectOptions o;
    o.url = server_->Url();
    o.name = name;
    o.root_ca_pems = {certs_->CaPem()};
    auto c = nrpc::Connect(o);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  std::unique_ptr<testsupport::DescriptorSet> pb_;
  nrpc::NatsConnPtr conn_;       // the side under test
  nrpc::NatsConnPtr peer_conn_;  // the test's peer
};

}  // namespace tovu::rpctest
