// The API client aggregate: its slots and defaults, the setters, the clients
// it makes per call, and calls through an aggregate that outlived its
// connection.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "nrpc/nats_errors.h"
#include "service_test_util.h"

namespace tovu::svctest {
namespace {

using rpctest::RpcTest;

// The tests build an aggregate with api::NewClient over a test connection and compare what each
// client in it holds with the values expected. Slots turns the ten members into pairs of name and
// base-class pointer, so that one loop can check them and say by name which one differs. The last
// two tests close the connection first, or pass none, and expect the calls to fail rather than the
// construction.
struct Slot {
  std::string name;
  // Borrowed from the aggregate and null for an empty slot. It must not be used after the
  // aggregate is gone or a setter has replaced the client.
  const api::ServiceClientBase* client;
};

// The pointers are read at the time of the call, so a list taken before a Set...Params call does
// not show the new client. A slot is checked by the loops only if it is listed here by hand.
std::vector<Slot> Slots(const api::Client& c) {
  return {{"Director", c.Director.get()},
          {"EnvelopeStorage", c.EnvelopeStorage.get()},
          {"ClientAPI", c.ClientAPI.get()},
          {"WhoAmI", c.WhoAmI.get()},
          {"ProcessState", c.ProcessState.get()},
          {"ActorAgent", c.ActorAgent.get()},
          {"Broker", c.Broker.get()},
          {"CoreEvents", c.CoreEvents.get()},
          {"SvcRegistration", c.SvcRegistration.get()},
          {"Sentinel", c.Sentinel.get()}};
}

class ApiClientTest : public RpcTest {};

TEST_F(ApiClientTest, NewClientFillsTheSevenServicesWithoutParameters) {
  auto c = api::NewClient(conn_);
  EXPECT_EQ(c->nc(), conn_);
  EXPECT_EQ(c->defaultEncoding(), "protobuf");
  EXPECT_EQ(c->defaultTimeout(), 5s);
  EXPECT_EQ(c->pkgSubject(), "tovu.default");
  // The keys also decide which slots must be filled: a name absent from this map is expected to be
  // null. The subjects are spelled out because they do not follow from the slot names; WhoAmI, for
  // one, uses "client".
  const std::map<std::string, std::string> subjects = {
      {"Director", "director"},         {"EnvelopeStorage", "envelopestorage"}, {"WhoAmI", "client"},
      {"ProcessState", "processstate"}, {"CoreEvents", "core.events"},          {"SvcRegistration", "registration"},
      {"Sentinel", "sentinel"}};
  for (const Slot& s : Slots(*c)) {
    SCOPED_TRACE(s.name);
    auto want = subjects.find(s.name);
    if (want == subjects.end()) {
      EXPECT_EQ(s.client, nullptr);  // ClientAPI, ActorAgent, Broker
      continue;
    }
    // A null client has to end the test here, because the checks after it dereference the pointer.
    ASSERT_NE(s.client, nullptr);
    EXPECT_EQ(s.client->nc(), conn_);
    EXPECT_EQ(s.client->PkgSubject, "tovu.default");
    EXPECT_EQ(s.client->Subject, want->second);
    EXPECT_EQ(s.client->Encoding(), "protobuf");
    EXPECT_EQ(s.client->Timeout, 5s);
  }
}

TEST_F(ApiClientTest, SettersReachTheFilledSlotsAndLaterClientsTakeTheDefaults) {
  auto c = api::NewClient(conn_);
  // Both new values differ from the initial "protobuf" and 5 s, so a setter that changed nothing
  // would be noticed. They are set before the parameterised clients exist, which lets the checks
  // further down show that those start from the changed defaults.
  c->SetEncoding("json");
  c->SetTimeout(10s);
  EXPECT_EQ(c->defaultEncoding(), "json");
  EXPECT_EQ(c->defaultTimeout(), 10s);
  EXPECT_EQ(c->ClientAPI, nullptr);  // empty slots stay empty
  for (const Slot& s : Slots(*c)) {
    if (s.client == nullptr) continue;
    EXPECT_EQ(s.client->Encoding(), "json") << s.name;
    EXPECT_EQ(s.client->Timeout, 10s) << s.name;
  }

  const std::string account = NewID().String(), actor = NewID().String();
  c->SetClientAPIParams(account);
  c->SetActorAgentParams(actor);
  c->SetBrokerParams(actor);
  ASSERT_NE(c->ClientAPI, nullptr);
  ASSERT_NE(c->ActorAgent, nullptr);
  ASSERT_NE(c->Broker, nullptr);
  EXPECT_EQ(c->ClientAPI->SvcParamaccountID, account);
  EXPECT_EQ(c->ActorAgent->SvcParamactorID, actor);
  EXPECT_EQ(c->Broker->SvcParamactorID, actor);
  struct Made {
    std::string name, subject;
    const api::ServiceClientBase* client;
  };
  // The per-call clients are held by value, and the table below points at them, so they must
  // outlive the loop.
  api::ClientAPIClient per_call_api = c->NewClientAPI(account);
  api::BrokerClient per_call_broker = c->NewBroker(actor);
  api::ActorAgentClient per_call_agent = c->NewActorAgent(actor);
  // Kept and per-call clients go through the same checks. The subject is the bare service name,
  // such as "broker"; the actor's identifier is held in a field of its own.
  for (const Made& m : std::vector<Made>{{"ClientAPI", "client", c->ClientAPI.get()},
                                         {"ActorAgent", "actoragent", c->ActorAgent.get()},
                                         {"Broker", "broker", c->Broker.get()},
                                         {"NewClientAPI", "client", &per_call_api},
                                         {"NewActorAgent", "actoragent", &per_call_agent},
                                         {"NewBroker", "broker", &per_call_broker}}) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.client->nc(), conn_);
    EXPECT_EQ(m.client->PkgSubject, "tovu.default");
    EXPECT_EQ(m.client->Subject, m.subject);
    EXPECT_EQ(m.client->Encoding(), "json");
    EXPECT_EQ(m.client->Timeout, 10s);
  }

  // A new Set...Params replaces the client; a New... client is not kept.
  const api::BrokerClient* first = c->Broker.get();
  const std::string other = NewID().String();
  c->SetBrokerParams(other);
  EXPECT_EQ(c->Broker->SvcParamactorID, other);
  // Only the addresses are compared. The client that first pointed to may already be gone, so it
  // must not be dereferenced.
  EXPECT_NE(c->Broker.get(), first);
  // The identifier is a fresh one, so if this call stored its client in the slot, the next check
  // would no longer find other there.
  c->NewBroker(NewID().String());
  EXPECT_EQ(c->Broker->SvcParamactorID, other);

  // A per-call client's settings are its own.
  per_call_broker.SetEncoding("protobuf");
  // If the two clients shared their settings, this would now read "protobuf".
  EXPECT_EQ(c->Broker->Encoding(), "json");
}

// The aggregate holds its connection by a shared owner: once the connection
// is closed (and the caller has dropped it), every kind of call fails with
// the closed-connection error instead of touching a freed connection.
TEST_F(ApiClientTest, CallsThroughAnAggregateThatOutlivedItsConnectionFail) {
  // The test opens a connection of its own because it closes it, which leaves the fixture's conn_
  // alone.
  nrpc::NatsConnPtr conn = Connect("short-lived");
  ASSERT_NE(conn, nullptr);
  auto c = api::NewClient(conn);
  const std::string id = NewID().String();
  // The close needs the local pointer, so it comes before the reset. Dropping the pointer alone
  // would leave the connection open in the aggregate's hands.
  conn->Close();
  conn.reset();

  EXPECT_EQ(ErrOf(c->NewBroker(id).Output({})), nrpc::ErrConnectionClosed);
  EXPECT_EQ(c->Director->ProcessingEnd(id, {}), nrpc::ErrConnectionClosed);
  EXPECT_EQ(c->Sentinel->ActorReady(id), nrpc::ErrConnectionClosed);
  // The null arguments do not matter here, since the call is expected to fail on the closed
  // connection first.
  EXPECT_EQ(c->EnvelopeStorage->Retrieve(nullptr, "actor", id, {}, nullptr), nrpc::ErrConnectionClosed);
  EXPECT_EQ(ErrOf(c->Sentinel->SurveySubscribe(nullptr)), nrpc::ErrConnectionClosed);
  EXPECT_EQ(ErrOf(c->Sentinel->SurveySubscribeSync()), nrpc::ErrConnectionClosed);
}

// A client made over no connection at all fails its calls the same way.
TEST(ApiClientNoConnTest, ClientsWithoutAConnectionFailAsClosed) {
  // Slots without parameters are filled even with a null connection, which is why Sentinel and
  // CoreEvents can be dereferenced below.
  auto c = api::NewClient(nullptr);
  const std::string id = "3c1e6a2e-8d55-4d8e-9a43-2f4c6a0b9d11";
  EXPECT_EQ(ErrOf(c->NewBroker(id).Output({})), nrpc::ErrConnectionClosed);
  EXPECT_EQ(c->Sentinel->ListActors(nullptr, nullptr), nrpc::ErrConnectionClosed);
  EXPECT_EQ(ErrOf(c->CoreEvents->ActorSubscribeChan()), nrpc::ErrConnectionClosed);
}

}  // namespace
}  // namespace tovu::svctest
