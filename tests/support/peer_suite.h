// PeerSuiteTest: a fixture base with one TLS nats-server on 127.0.0.1 (no
// client certificates asked) and its certificates per test suite, and a bus
// test peer connected to it for each test.
//
//   class MyTest : public testsupport::PeerSuiteTest {
//     void SetUp() override {
//       PeerSuiteTest::SetUp();
//       if (HasFatalFailure()) return;
//       ... peer_->Serve(...) ...
//     }
//   };
//
// Derived fixtures that override TearDown destroy what serves through the
// peer first, then call PeerSuiteTest::TearDown.
//
// Thread safety: used by the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/server_suite.h"
#include "support/test_certs.h"

namespace tovu::testsupport {

class PeerSuiteTest : public ServerSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    auto peer = BusPeer::Connect(PeerOptions(*server_, *certs_));
    ASSERT_TRUE(peer) << peer.error().Message();
    peer_ = std::move(*peer);
  }
  void TearDown() override { peer_.reset(); }

  std::unique_ptr<BusPeer> peer_;
};

}  // namespace tovu::testsupport
