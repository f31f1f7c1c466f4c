// The RPC metric vectors of the bus services: four per service, registered
// with the default metrics registry (base/metrics.h) and never exported.
//
//   api::clientCallsForBroker().Inc({"Output", "protobuf", "success"});
//   api::clientRCTForBroker().Observe({"Output"}, api::DurationSeconds(elapsed));
//
// Every vector carries the constant label "service" with the service's name
// as written in the schema. The vectors of all ten services are created and
// registered together, once, by InitRpcMetrics() (the program calls it at
// start and stops when it fails); every accessor below calls it first, so a
// vector is always registered before it is used. The control API reuses
// NewRpcMetricVectors for its own services, which keeps the descriptions of
// both sets identical as the shared registry demands; it registers its
// vectors after InitRpcMetrics().
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/metrics.h"

namespace tovu::api {

// The four metric descriptions.
inline constexpr std::string_view kClientRCTName = "nrpc_client_request_completion_time_seconds";
inline constexpr std::string_view kClientRCTHelp = "The request completion time for calls, measured client-side.";
inline constexpr std::string_view kServerHETName = "nrpc_server_handler_execution_time_seconds";
inline constexpr std::string_view kServerHETHelp = "The handler execution time for calls, measured server-side.";
inline constexpr std::string_view kClientCallsName = "nrpc_client_calls_count";
inline constexpr std::string_view kClientCallsHelp = "The count of calls made by the client.";
inline constexpr std::string_view kServerRequestsName = "nrpc_server_requests_count";
inline constexpr std::string_view kServerRequestsHelp = "The count of requests handled by the server.";
// The summaries' objectives: quantile and allowed error.
inline constexpr std::array<base::QuantileTarget, 3> kRpcObjectives = {
    base::QuantileTarget{0.9, 0.01}, base::QuantileTarget{0.95, 0.01}, base::QuantileTarget{0.99, 0.001}};

// The bus services, in the order their vectors are created and registered.
inline constexpr std::array<std::string_view, 10> kBusServices = {
    "Director", "EnvelopeStorage", "ClientAPI",  "WhoAmI",          "ProcessState",
    "ActorAgent", "Broker",        "CoreEvents", "SvcRegistration", "Sentinel"};

// The label value that stands for any method name or encoding taken from a
// served request's subject that the service does not know, so that a peer
// cannot make new series at will.
inline constexpr std::string_view kUnknownLabelValue = "unknown";

// The four vectors of one service.
struct RpcMetricVectors {
  std::shared_ptr<base::SummaryVec> clientRCT;       // labels: method
  std::shared_ptr<base::SummaryVec> serverHET;       // labels: method
  std::shared_ptr<base::CounterVec> clientCalls;     // labels: method, encoding, result_type
  std::shared_ptr<base::CounterVec> serverRequests;  // labels: method, encoding, result_type
};

// New, unregistered vectors with the constant label service = `service`.
RpcMetricVectors NewRpcMetricVectors(const std::string& service);
// Registers the four in the order client completion time, server execution
// time, client calls, server requests; stops at the first refusal.
base::Error RegisterRpcMetricVectors(base::Registry& registry, const RpcMetricVectors& v);

// Creates the 40 vectors of the bus services and registers them with the
// default registry, the first time it is called; every call returns the
// result of that registration.
base::Error InitRpcMetrics();

// The vectors of the bus service named `service`, or nullptr.
const RpcMetricVectors* BusRpcMetrics(std::string_view service);

// A duration as an observation: seconds, with the nanoseconds as fraction.
double DurationSeconds(std::chrono::nanoseconds d);

// Director
base::SummaryVec& clientRCTForDirector();
base::SummaryVec& serverHETForDirector();
base::CounterVec& clientCallsForDirector();
base::CounterVec& serverRequestsForDirector();
// EnvelopeStorage
base::SummaryVec& clientRCTForEnvelopeStorage();
base::SummaryVec& serverHETForEnvelopeStorage();
base::CounterVec& clientCallsForEnvelopeStorage();
base::CounterVec& serverRequestsForEnvelopeStorage();
// ClientAPI
base::SummaryVec& clientRCTForClientAPI();
base::SummaryVec& serverHETForClientAPI();
base::CounterVec& clientCallsForClientAPI();
base::CounterVec& serverRequestsForClientAPI();
// WhoAmI
base::SummaryVec& clientRCTForWhoAmI();
base::SummaryVec& serverHETForWhoAmI();
base::CounterVec& clientCallsForWhoAmI();
base::CounterVec& serverRequestsForWhoAmI();
// ProcessState
base::SummaryVec& clientRCTForProcessState();
base::SummaryVec& serverHETForProcessState();
base::CounterVec& clientCallsForProcessState();
base::CounterVec& serverRequestsForProcessState();
// ActorAgent
base::SummaryVec& clientRCTForActorAgent();
base::SummaryVec& serverHETForActorAgent();
base::CounterVec& clientCallsForActorAgent();
base::CounterVec& serverRequestsForActorAgent();
// Broker
base::SummaryVec& clientRCTForBroker();
base::SummaryVec& serverHETForBroker();
base::CounterVec& clientCallsForBroker();
base::CounterVec& serverRequestsForBroker();
// CoreEvents
base::SummaryVec& clientRCTForCoreEvents();
base::SummaryVec& serverHETForCoreEvents();
base::CounterVec& clientCallsForCoreEvents();
base::CounterVec& serverRequestsForCoreEvents();
// SvcRegistration
base::SummaryVec& clientRCTForSvcRegistration();
base::SummaryVec& serverHETForSvcRegistration();
base::CounterVec& clientCallsForSvcRegistration();
base::CounterVec& serverRequestsForSvcRegistration();
// Sentinel
base::SummaryVec& clientRCTForSentinel();
base::SummaryVec& serverHETForSentinel();
base::CounterVec& clientCallsForSentinel();
base::CounterVec& serverRequestsForSentinel();

}  // namespace tovu::api
