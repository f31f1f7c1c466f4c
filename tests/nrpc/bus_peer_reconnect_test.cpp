// The bus test peer across a restart of its NATS server: with reconnection
// on it serves and watches its subjects again on a new connection, keeping
// what it received and its count of answers; it stops on Stop and when it is
// destroyed while the server is away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "api/tovu.rec.h"
#include "base/signal.h"
#include "nrpc/call.h"
#include "nrpc/nats_errors.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/test_certs.h"

namespace tovu::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(BusPeerReconnectTest, ServesAgainAfterTheServerRestarts) {
  std::unique_ptr<TestCerts> certs;
  std::unique_ptr<NatsServer> server;
  base::Error started = StartWithNewCerts(certs, server);
  ASSERT_FALSE(started) << started.Message();

  base::Signal back;
  std::atomic<int> connections{0};
  PeerReconnect reconnect;
  reconnect.enabled = true;
  reconnect.on_reconnected = [back, &connections](int n) {
    connections = n;
    back.Close();
  };
  auto peer = BusPeer::Connect(PeerOptions(*server, *certs), reconnect);
  ASSERT_TRUE(peer) << peer.error().Message();
  const std::string subject = "tovu.default.director.x.processingend";
  ASSERT_FALSE((*peer)->Serve(subject, {BrokerOutput::Receiving(), BrokerOutput::Accepted()}));
  ASSERT_FALSE((*peer)->Watch("tovu.default.sentinel.>"));
  const api::ProcessingContext req;
  api::EnvelopeAck ack;
  {
    auto conn = nrpc::Connect(PeerOptions(*server, *certs));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_FALSE(nrpc::Call(req, &ack, **conn, subject, "protobuf", 10s));
    EXPECT_EQ(ack.Status, api::EnvelopeAck_ReceptionStatus::RECEIVING);
  }

  server->Stop();
  ASSERT_FALSE(server->Restart());
  ASSERT_TRUE(back.WaitFor(30s)) << "the peer did not come back";
  EXPECT_EQ(connections.load(), 2);

  auto conn = nrpc::Connect(PeerOptions(*server, *certs));
  ASSERT_TRUE(conn) << conn.error().Message();
  // The answers go on in turn from where they were.
  ASSERT_FALSE(nrpc::Call(req, &ack, **conn, subject, "protobuf", 10s));
  EXPECT_EQ(ack.Status, api::EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_EQ((*peer)->Messages(subject).size(), 2u);
  ASSERT_FALSE((*conn)->Publish("tovu.default.sentinel.actorleaving.a", base::ByteView()));
  EXPECT_TRUE((*peer)->WaitForMessages("tovu.default.sentinel.>", 1, 10s));
  // Publishing goes out on the new connection.
  ASSERT_FALSE((*peer)->Publish(subject, base::ByteView()));
  EXPECT_TRUE((*peer)->WaitForMessages(subject, 3, 10s));

  // A subject stopped after the reconnection is served no more.
  ASSERT_FALSE((*peer)->Stop(subject));
  EXPECT_EQ(nrpc::Call(req, &ack, **conn, subject, "protobuf", 300ms), nrpc::ErrTimeout);
  (*conn)->Close();

  // Destroyed while it waits for the server to come back, it ends.
  server->Stop();
  peer->reset();
}

}  // namespace
}  // namespace tovu::testsupport
