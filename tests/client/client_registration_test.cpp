// Registration through the client, against real TLS nats-servers on
// 127.0.0.1 and the bus test peer playing the registration service (signing
// with the test CA): the anonymous connection of a client without a
// certificate, key and request kept in the client's options, a pending
// reply, a refused reply that changes nothing, an accepted one whose
// certificate then identifies the account on a server that asks for client
// certificates, where registration becomes an update under the account ID.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/control/control.rec.h"
#include "client/actor.h"
#include "client/client.h"
#include "client/errors.h"
#include "client_test_util.h"
#include "support/bus_peer.h"
#include "support/nats_server.h"
#include "support/registration_peer.h"
#include "support/test_certs.h"
#include "tools/pem.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::ActorServiceNames;
using testing::ClientOptionsFor;
using testing::RecordingLogger;
using testsupport::Answer;
using testsupport::BusPeer;
using testsupport::NatsServer;
using testsupport::RegistrationFault;
using testsupport::RegistrationPeer;
using testsupport::RegistrationReply;

ActorOptions Configured(const std::string& name, const std::string& service) {
  ActorOptions a;
  a.Actor.Name = name;
  a.Actor.Kind = api::Actor_Kind::WORKER;
  a.Service.Type = service;
  return a;
}

TEST(ClientRegistrationTest, AnonymousRegistrationThenUpdateWithTheCertificate) {
  auto certs = testsupport::TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto server = NatsServer::Start(**certs);
  ASSERT_TRUE(server) << server.error().Message();
  auto peer = BusPeer::Connect(testsupport::PeerOptions(**server, **certs));
  ASSERT_TRUE(peer) << peer.error().Message();
  auto reg = RegistrationPeer::Start(**peer, **certs);
  ASSERT_TRUE(reg) << reg.error().Message();

  auto log = std::make_shared<RecordingLogger>();
  COptions opts = ClientOptionsFor(**server, **certs, "acct-1");
  opts.NatsTimeout = 5s;
  opts.ActorList = {Configured("a", "demo.a"), Configured("b", "demo.b")};
  auto made = NewClient(opts, log);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<Client> client = std::move(*made);

  auto early = client->Register();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ErrNotConnected);

  ASSERT_FALSE(client->Connect());
  EXPECT_TRUE(log->Has("INF", "Anonymous connection"));
  EXPECT_FALSE(client->Authenticated());
  EXPECT_NE(client->Control(), nullptr);
  const IdentityOutcome identity = client->CreateIdentity(false, "127.0.0.1,node1", "tovu", "tovuctl", false);
  ASSERT_FALSE(identity.key_error);
  ASSERT_FALSE(identity.request_error);
  EXPECT_TRUE(identity.new_key && identity.new_request);
  const IdentityOutcome kept = client->CreateIdentity(false, "node2", "tovu", "tovuctl", false);
  EXPECT_FALSE(kept.key_error || kept.request_error || kept.new_key || kept.new_request);
  const COptions keyed = client->GetOptions();
  ASSERT_TRUE(keyed.TLS.PrivKey);
  ASSERT_FALSE(keyed.TLS.CSR.empty());

  // Pending: the ID is adopted, no material arrives.
  const record::UUID id = *record::UUIDV4();
  (*reg)->SetReply(RegistrationReply::Pending(id));
  auto pending = client->Register();
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(*pending, api::Registration_Status::PENDING);
  EXPECT_EQ(client->ID(), id);
  EXPECT_TRUE(client->GetOptions().TLS.Certificate.empty());
  auto raw = (*reg)->Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].subject, "tovu.default.registration.register");
  EXPECT_TRUE(raw[0].reply.starts_with("_INBOX.anon-")) << raw[0].reply;
  auto sent = (*reg)->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Name, "acct-1");
  EXPECT_EQ(sent[0].Type, api::Account_Type::ACTOR);
  EXPECT_EQ(sent[0].CSR, tools::EncodePEM("CERTIFICATE REQUEST", keyed.TLS.CSR.view()));
  ASSERT_EQ(sent[0].ActorList.size(), 2u);

  // A certificate over another key is refused and nothing is kept.
  RegistrationReply refused = RegistrationReply::Accepted(id);
  refused.fault = RegistrationFault::kCertOtherKey;
  refused.actors = std::vector<api::Actor>{};
  (*reg)->SetReply(refused);
  auto bad = client->Register();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "SignedCertificate does not carry our public key");
  EXPECT_TRUE(client->GetOptions().TLS.Certificate.empty());
  EXPECT_EQ(ActorServiceNames(client->ActorOptions()), (std::vector<std::string>{"a/demo.a", "b/demo.b"}));

  // Accepted: the certificate and the CA are kept, the reply's actors
  // replace the configured ones (b keeps its service, a is gone).
  api::Actor b;
  b.ID = *record::UUIDV4();
  b.Name = "b";
  b.Kind = api::Actor_Kind::WORKER;
  b.Status = api::Actor_Status::ENABLED;
  api::Actor c;
  c.ID = *record::UUIDV4();
  c.Name = "c";
  RegistrationReply accepted = RegistrationReply::Accepted(*record::UUIDV4());  // another ID: ours stays
  accepted.actors = std::vector<api::Actor>{b, c};
  (*reg)->SetReply(accepted);
  auto ok = client->Register();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, api::Registration_Status::ACCEPTED);
  EXPECT_EQ(client->ID(), id);
  const COptions registered = client->GetOptions();
  auto signed_pems = (*reg)->SignedCertificates();
  ASSERT_FALSE(signed_pems.empty());
  EXPECT_EQ(registered.TLS.Certificate.str(), tools::DecodePEM(signed_pems.back())->der.str());
  ASSERT_EQ(registered.TLS.RootCAs.size(), 1u);
  EXPECT_EQ(registered.TLS.RootCAs[0].str(), tools::DecodePEM((*certs)->CaPem())->der.str());
  EXPECT_EQ(ActorServiceNames(client->ActorOptions()), (std::vector<std::string>{"b/demo.b", "c/"}));
  ASSERT_NE(client->GetActorByName("b"), nullptr);
  EXPECT_EQ(client->GetActorByName("b")->ID, b.ID);
  EXPECT_EQ(client->GetActorByName("a"), nullptr);
  client.reset();
  reg->reset();
  peer->reset();

  // The stored certificate identifies the account on a server that asks
  // for client certificates; registration is then an update under the ID.
  auto verifying = NatsServer::Start(**certs, {.verify = true});
  ASSERT_TRUE(verifying) << verifying.error().Message();
  auto peer_cert = (*certs)->MakeClient("bus-peer");
  ASSERT_TRUE(peer_cert);
  auto bus = BusPeer::Connect(testsupport::PeerOptions(**verifying, **certs, &*peer_cert));
  ASSERT_TRUE(bus) << bus.error().Message();
  api::Account account;
  account.ID = id;
  account.Name = "acct-1";
  account.Type = api::Account_Type::ACTOR;
  ASSERT_FALSE((*bus)->Serve("tovu.default.client.whoami.*", {Answer::Record(account)}));
  ASSERT_FALSE((*bus)->Serve("tovu.default.client.*.getactors", {Answer::Record(api::ClientGetActorsReply())}));
  api::control::AccountListReply accounts;
  accounts.AccountList = {account};
  ASSERT_FALSE((*bus)->Serve("tovu.default.control.account.list", {Answer::Record(accounts)}));
  auto update = RegistrationPeer::Start(**bus, **certs);
  ASSERT_TRUE(update) << update.error().Message();

  COptions again = registered;
  again.ConnOptions.url = (*verifying)->Url();
  auto renewed = NewClient(again, log);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  ASSERT_FALSE((*renewed)->Connect());
  EXPECT_TRUE((*renewed)->Authenticated());
  (*update)->SetReply(RegistrationReply::Pending(*record::UUIDV4()));
  auto status = (*renewed)->Register();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, api::Registration_Status::PENDING);
  EXPECT_EQ((*renewed)->ID(), id);
  auto updates = (*update)->Raw();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].subject, "tovu.default.registration.update." + id.String());
  EXPECT_TRUE(updates[0].reply.starts_with("_INBOX." + id.String() + ".in.")) << updates[0].reply;
  auto req = (*update)->Requests()[0];
  EXPECT_EQ(req.Name, "");
  EXPECT_EQ(req.CSR, "");
  EXPECT_EQ(req.ActorList.size(), 2u);

  // The control aggregate of an identified account replies under its ID too.
  auto listed = (*renewed)->AccountList();
  ASSERT_TRUE(listed) << listed.error().Message();
  auto calls = (*bus)->Messages("tovu.default.control.account.list");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].reply.starts_with("_INBOX." + id.String() + ".in.")) << calls[0].reply;
  renewed->reset();
  update->reset();
}

}  // namespace
}  // namespace tovu
