// ServerSuite: the base of a test fixture whose tests share one TLS
// nats-server on 127.0.0.1 (no client certificates asked) and its test
// certificates, started before the suite's first test and stopped, with its
// folders removed, after its last.
//
//   class MyTest : public testsupport::ServerSuite {
//     void SetUp() override { ASSERT_NE(server_, nullptr); ... server_->Url() ... }
//   };
//
// Thread safety: gtest's main thread only.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "support/nats_server.h"
#include "support/test_certs.h"

namespace tovu::testsupport {

class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto certs = TestCerts::Make();
    ASSERT_TRUE(certs) << certs.error().Message();
    certs_ = std::move(*certs).release();
    auto server = NatsServer::Start(*certs_);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete certs_;
    certs_ = nullptr;
  }

  // Null when the suite's set-up failed.
  static inline TestCerts* certs_ = nullptr;
  static inline NatsServer* server_ = nullptr;
};

}  // namespace tovu::testsupport
