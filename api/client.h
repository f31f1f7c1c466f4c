// Client: the API client aggregate: one client per bus service over one
// connection, with the default encoding and call time-out they share.
//
//   auto api = api::NewClient(conn);                 // seven services filled
//   api->SetTimeout(10s);
//   api->SetClientAPIParams(account_id.String());   // after identification
//   auto actors = api->NewClientAPI(account_id.String()).GetActors();
//   auto ack = api->NewBroker(actor_id.String()).Output(req);
//
// NewClient fills Director, EnvelopeStorage, WhoAmI, ProcessState,
// CoreEvents, SvcRegistration and Sentinel; ClientAPI, ActorAgent and Broker
// need a parameter in their subjects and stay empty until their Set...Params
// fills them. An aggregate is made for one connection and replaced, never
// repaired, when the program reconnects; it holds the connection by a shared
// owner, so calls through an aggregate whose connection was closed fail with
// the closed-connection error.
//
// Thread safety: the setters write without a lock and are meant for a new
// aggregate before it is shared; after that any number of threads may use
// the aggregate and its clients at once.
#pragma once

#include <memory>
#include <string>

#include "api/actor_agent_client.h"
#include "api/broker_client.h"
#include "api/client_api_client.h"
#include "api/core_events_client.h"
#include "api/director_client.h"
#include "api/envelope_storage_client.h"
#include "api/process_state_client.h"
#include "api/sentinel_client.h"
#include "api/service_core.h"
#include "api/svc_registration_client.h"
#include "api/who_am_i_client.h"
#include "base/clock.h"
#include "nrpc/nats_conn.h"

namespace tovu::api {

class Client {
 public:
  explicit Client(nrpc::NatsConnPtr nc)
      : nc_(std::move(nc)),
        Director(std::make_unique<DirectorClient>(nc_, pkgSubject_)),
        EnvelopeStorage(std::make_unique<EnvelopeStorageClient>(nc_, pkgSubject_)),
        WhoAmI(std::make_unique<WhoAmIClient>(nc_, pkgSubject_)),
        ProcessState(std::make_unique<ProcessStateClient>(nc_, pkgSubject_)),
        CoreEvents(std::make_unique<CoreEventsClient>(nc_, pkgSubject_)),
        SvcRegistration(std::make_unique<SvcRegistrationClient>(nc_, pkgSubject_)),
        Sentinel(std::make_unique<SentinelClient>(nc_, pkgSubject_)) {}

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the default encoding and the encoding of every filled slot. The
  // value is not checked (a call with an unknown one fails).
  void SetEncoding(const std::string& encoding) {
    defaultEncoding_ = encoding;
    ForEachSlot([&](ServiceClientBase& c) { c.SetEncoding(encoding); });
  }

  // Sets the default time-out and the time-out of every filled slot.
  void SetTimeout(base::Duration timeout) {
    defaultTimeout_ = timeout;
    ForEachSlot([&](ServiceClientBase& c) { c.Timeout = timeout; });
  }

  // Fill (or replace) the slot of a service whose subjects take a parameter,
  // with the current defaults.
  void SetClientAPIParams(std::string accountID) {
    ClientAPI = std::make_unique<ClientAPIClient>(NewClientAPI(std::move(accountID)));
  }
  void SetActorAgentParams(std::string actorID) {
    ActorAgent = std::make_unique<ActorAgentClient>(NewActorAgent(std::move(actorID)));
  }
  void SetBrokerParams(std::string actorID) { Broker = std::make_unique<BrokerClient>(NewBroker(std::move(actorID))); }

  // New clients made the same way, not kept in the aggregate (one per call
  // or per fragment).
  ClientAPIClient NewClientAPI(std::string accountID) const {
    return WithDefaults(ClientAPIClient(nc_, std::move(accountID), pkgSubject_));
  }
  ActorAgentClient NewActorAgent(std::string actorID) const {
    return WithDefaults(ActorAgentClient(nc_, std::move(actorID), pkgSubject_));
  }
  BrokerClient NewBroker(std::string actorID) const {
    return WithDefaults(BrokerClient(nc_, std::move(actorID), pkgSubject_));
  }

  const nrpc::NatsConnPtr& nc() const { return nc_; }
  const std::string& defaultEncoding() const { return defaultEncoding_; }
  base::Duration defaultTimeout() const { return defaultTimeout_; }
  const std::string& pkgSubject() const { return pkgSubject_; }

 private:
  nrpc::NatsConnPtr nc_;
  std::string defaultEncoding_{kDefaultEncoding};
  base::Duration defaultTimeout_ = kDefaultTimeout;
  std::string pkgSubject_{kBusPkgSubject};

 public:
  // One slot per bus service; empty or owning its client.
  std::unique_ptr<DirectorClient> Director;
  std::unique_ptr<EnvelopeStorageClient> EnvelopeStorage;
  std::unique_ptr<ClientAPIClient> ClientAPI;
  std::unique_ptr<WhoAmIClient> WhoAmI;
  std::unique_ptr<ProcessStateClient> ProcessState;
  std::unique_ptr<ActorAgentClient> ActorAgent;
  std::unique_ptr<BrokerClient> Broker;
  std::unique_ptr<CoreEventsClient> CoreEvents;
  std::unique_ptr<SvcRegistrationClient> SvcRegistration;
  std::unique_ptr<SentinelClient> Sentinel;

 private:
  template <class C>
  C WithDefaults(C c) const {
    c.SetEncoding(defaultEncoding_);
    c.Timeout = defaultTimeout_;
    return c;
  }

  template <class F>
  void ForEachSlot(F&& f) {
    ServiceClientBase* slots[] = {Director.get(),        EnvelopeStorage.get(), ClientAPI.get(), WhoAmI.get(),
                                  ProcessState.get(),    ActorAgent.get(),      Broker.get(),    CoreEvents.get(),
                                  SvcRegistration.get(), Sentinel.get()};
    for (ServiceClientBase* c : slots) {
      if (c != nullptr) f(*c);
    }
  }
};

// A new aggregate over the connection: "protobuf", 5 s, "tovu.default", and
// the seven services without parameters filled.
inline std::unique_ptr<Client> NewClient(nrpc::NatsConnPtr nc) { return std::make_unique<Client>(std::move(nc)); }

}  // namespace tovu::api
