// The RPC metric vectors of the control services: four per service, 28 in
// all, in the same default metrics registry as the bus services' vectors and
// with the same names, help texts and labels (api/rpc_metrics.h); the
// constant label "service" ("Account", "Actor", "Envelope", "Pipeline",
// "Logs", "PMProcess", "Process") keeps them apart.
//
//   control::clientCallsForPMProcess().Inc({"Query", "protobuf", "success"});
//
// InitControlRpcMetrics() makes and registers the 28 once, after the bus
// services' vectors (it calls api::InitRpcMetrics() first); every accessor
// calls it, so a vector is registered before it is used. The schema start-up
// (api/control/schema.h) calls it before it registers the control records.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <string_view>

#include "api/rpc_metrics.h"
#include "base/error.h"
#include "base/metrics.h"

namespace tovu::api::control {

// The control services, in the order their vectors are made and registered.
inline constexpr std::array<std::string_view, 7> kControlServices = {"Account", "Actor",     "Envelope", "Pipeline",
                                                                     "Logs",    "PMProcess", "Process"};

// Makes the 28 vectors and registers them with the default registry the first
// time it is called (after the bus services' vectors); every call returns the
// result of that registration, or the bus vectors' failure.
base::Error InitControlRpcMetrics();

// The vectors of the control service named `service`, or nullptr.
const RpcMetricVectors* ControlRpcMetrics(std::string_view service);

// Account
base::SummaryVec& clientRCTForAccount();
base::SummaryVec& serverHETForAccount();
base::CounterVec& clientCallsForAccount();
base::CounterVec& serverRequestsForAccount();
// Actor
base::SummaryVec& clientRCTForActor();
base::SummaryVec& serverHETForActor();
base::CounterVec& clientCallsForActor();
base::CounterVec& serverRequestsForActor();
// Envelope
base::SummaryVec& clientRCTForEnvelope();
base::SummaryVec& serverHETForEnvelope();
base::CounterVec& clientCallsForEnvelope();
base::CounterVec& serverRequestsForEnvelope();
// Pipeline
base::SummaryVec& clientRCTForPipeline();
base::SummaryVec& serverHETForPipeline();
base::CounterVec& clientCallsForPipeline();
base::CounterVec& serverRequestsForPipeline();
// Logs
base::SummaryVec& clientRCTForLogs();
base::SummaryVec& serverHETForLogs();
base::CounterVec& clientCallsForLogs();
base::CounterVec& serverRequestsForLogs();
// PMProcess
base::SummaryVec& clientRCTForPMProcess();
base::SummaryVec& serverHETForPMProcess();
base::CounterVec& clientCallsForPMProcess();
base::CounterVec& serverRequestsForPMProcess();
// Process
base::SummaryVec& clientRCTForProcess();
base::SummaryVec& serverHETForProcess();
base::CounterVec& clientCallsForProcess();
base::CounterVec& serverRequestsForProcess();

}  // namespace tovu::api::control
