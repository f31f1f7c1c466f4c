// The bus peer program: started as its own process against a TLS
// nats-server, it acknowledges envelope fragments, comes back with the
// server after a restart, as the agent does, and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "api/tovu.rec.h"
#include "cmd/run_binary.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

#ifndef TOVU_BUS_PEER_BIN
#error "TOVU_BUS_PEER_BIN must name the built peer program"
#endif

namespace tovu::testsupport {
namespace {

using namespace std::chrono_literals;

// The requests come from a connection of the test's own, so the replies show that the spawned
// process serves the subject. The subject is then looked for in the peer's log once it has exited.
TEST(BusPeerProgramTest, AcknowledgesFragmentsAndStopsOnSigterm) {
  auto certs = TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto server = NatsServer::Start(**certs);
  ASSERT_TRUE(server) << server.error().Message();
  auto dir = TempDir::Make("tovu-peer");
  ASSERT_TRUE(dir);
  const std::string ready = dir->File("ready");
  auto proc = ChildProcess::Spawn(
      {TOVU_BUS_PEER_BIN, "--url", (*server)->Url(), "--ca", (*certs)->CaFile(), "--ready", ready}, dir->File("log"));
  ASSERT_TRUE(proc) << proc.error().Message();
  // The ready file is the sign that the peer can be asked; a request sent sooner could find nobody
  // subscribed. If it does not appear within 30 seconds, the peer's log becomes the failure text.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, 30s)) << ReadFile(dir->File("log")).value_or("");

  auto conn = nrpc::Connect(PeerOptions(**server, **certs));
  ASSERT_TRUE(conn) << conn.error().Message();
  struct Case {
    bool last;
    api::EnvelopeAck_ReceptionStatus status;
  };
  // A fragment with Last false must be answered RECEIVING and one with Last true ACCEPTED, in that
  // order on one connection.
  for (const Case& c : {Case{false, api::EnvelopeAck_ReceptionStatus::RECEIVING},
                        Case{true, api::EnvelopeAck_ReceptionStatus::ACCEPTED}}) {
    api::OutputRequest req;
    req.Output = "default";
    req.Envelope.emplace();
    req.Envelope->Last = c.last;
    auto payload = req.Marshal();
    ASSERT_TRUE(payload);
    auto reply = (*conn)->Request("tovu.default.broker.A.output", payload->view(), 10s);
    ASSERT_TRUE(reply) << reply.error().Message();
    api::EnvelopeAck ack;
    // Unmarshal returns an error that tests true on failure, so false means the reply was decoded.
    ASSERT_FALSE(ack.Unmarshal(reply->data.view()));
    EXPECT_EQ(ack.Status, c.status);
  }

  ASSERT_EQ(kill(proc->Pid(), SIGTERM), 0);
  ASSERT_TRUE(proc->WaitFor(30s));
  // A process killed by SIGTERM itself would not count as exited, so this holds only if the peer
  // handles the signal and ends by itself. The exit status below has a meaning only in that case.
  EXPECT_TRUE(WIFEXITED(proc->Status()));
  EXPECT_EQ(WEXITSTATUS(proc->Status()), 0);
  std::string log = ReadFile(dir->File("log")).value_or("");
  EXPECT_NE(log.find("tovu.default.broker.A.output"), std::string::npos) << log;
}

constexpr const char kPeerAccount[] = "3f6c2a1e-7b5d-4e9a-8c1f-2d3e4f5a6b7c";

TEST(BusPeerProgramTest, ServesAgainAfterTheServerRestarts) {
  std::unique_ptr<TestCerts> certs;
  std::unique_ptr<NatsServer> server;
  // Both pointers are null until this call fills them, and the code below dereferences them, so a
  // failure has to end the test here.
  base::Error started = StartWithNewCerts(certs, server);
  ASSERT_FALSE(started) << started.Message();
  auto dir = TempDir::Make("tovu-peer");
  ASSERT_TRUE(dir);
  const std::string ready = dir->File("ready");
  const std::string log = dir->File("log");
  auto proc = ChildProcess::Spawn({TOVU_BUS_PEER_BIN, "--url", server->Url(), "--ca", certs->CaFile(),
                                   "--account-id", kPeerAccount, "--ready", ready},
                                  log);
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready); }, 30s)) << ReadFile(log).value_or("");
  // Each call opens a new connection, so the call after the restart depends on the peer coming
  // back and not on a client of the test reconnecting. Connect, request and decode failures all
  // end up in the one Result.
  auto whoami = [&]() -> base::Result<api::Account> {
    auto conn = nrpc::Connect(PeerOptions(*server, *certs));
    if (!conn) return base::Fail(conn.error());
    auto reply = (*conn)->Request("tovu.default.client.whoami.demo", base::ByteView(), 10s);
    if (!reply) return base::Fail(reply.error());
    api::Account account;
    if (base::Error err = account.Unmarshal(reply->data.view())) return base::Fail(err);
    return account;
  };
  auto before = whoami();
  ASSERT_TRUE(before) << before.error().Message();

  server->Stop();
  ASSERT_FALSE(server->Restart());
  const std::string again = "tovu-bus-peer: serving again on " + server->Url() + "\n";
  // The ready file cannot be used a second time, since it exists from the first start; the log
  // line tells instead when the peer can be asked again.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).value_or("").find(again) != std::string::npos; }, 30s))
      << ReadFile(log).value_or("");
  auto after = whoami();
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->Name, "demo");
  EXPECT_EQ(after->ID.String(), kPeerAccount);

  ASSERT_EQ(kill(proc->Pid(), SIGTERM), 0);
  ASSERT_TRUE(proc->WaitFor(30s));
  EXPECT_TRUE(WIFEXITED(proc->Status()));
  EXPECT_EQ(WEXITSTATUS(proc->Status()), 0);
  // Its report holds what came on either connection.
  const std::string text = ReadFile(log).value_or("");
  // Two separate hits are needed, one for each whoami call. The second search starts at first + 1,
  // so it cannot find the same entry again.
  size_t first = text.find("tovu.default.client.whoami.demo ");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("tovu.default.client.whoami.demo ", first + 1), std::string::npos) << text;
}

TEST(BusPeerProgramTest, RefusesABadCommandLine) {
  auto dir = TempDir::Make("tovu-peer");
  ASSERT_TRUE(dir);
  // The flag lacks its value, and no server is started: the peer has to give up on its arguments
  // alone, with a status other than the 0 of a normal stop.
  auto proc = ChildProcess::Spawn({TOVU_BUS_PEER_BIN, "--url"}, dir->File("log"));
  ASSERT_TRUE(proc);
  ASSERT_TRUE(proc->WaitFor(30s));
  EXPECT_EQ(WEXITSTATUS(proc->Status()), 2);
}

}  // namespace
}  // namespace tovu::testsupport
