/*
 * Builds one set of metric vectors for each control service on first use and hands them out by
 * service name or through named accessors. The set-up in Control() runs once, registers the
 * vectors and keeps the first error. InitControlRpcMetrics() alone reports that error; the
 * accessors return their vectors regardless.
 */
#include "api/control/rpc_metrics.h"

#include <mutex>
#include <string>

namespace tovu::api::control {
namespace {

// vectors[i] belongs to kControlServices[i], and err is empty only when the bus set-up and all
// registrations here succeeded.
struct ControlVectors {
  std::array<RpcMetricVectors, kControlServices.size()> vectors;
  base::Error err;
};

// Made once and never destroyed: recording may happen on threads that run
// during static destruction.
const ControlVectors& Control() {
  static std::once_flag once;
  static ControlVectors* control = nullptr;
  std::call_once(once, [] {
    auto* c = new ControlVectors();
    for (size_t i = 0; i < kControlServices.size(); ++i) {
      c->vectors[i] = NewRpcMetricVectors(std::string(kControlServices[i]));
    }
    // The bus services' vectors come first in the registry.
    c->err = InitRpcMetrics();
    // The error is tested before each registration, so a bus failure registers nothing here, and a
    // failure at index 2 leaves 0 and 1 registered and 3 to 6 not.
    for (const RpcMetricVectors& v : c->vectors) {
      if (c->err) break;
      c->err = RegisterRpcMetricVectors(base::DefaultRegistry(), v);
    }
    // Set last, so the pointer refers to a finished object; call_once makes concurrent callers
    // wait and then see it.
    control = c;
  });
  return *control;
}

const std::array<RpcMetricVectors, kControlServices.size()>& Vectors() { return Control().vectors; }

}  // namespace

base::Error InitControlRpcMetrics() { return Control().err; }

// A linear, case-sensitive search: "Logs" is found at index 4. An unknown name returns nullptr
// without creating the vectors, since Vectors() runs only on a match. A pointer returned for a
// match stays valid until the process ends.
const RpcMetricVectors* ControlRpcMetrics(std::string_view service) {
  for (size_t i = 0; i < kControlServices.size(); ++i) {
    if (kControlServices[i] == service) return &Vectors()[i];
  }
  return nullptr;
}

// The numbers in these accessors are positions in kControlServices, from 0 for Account to 6 for
// Process. Reordering that array without changing them would count one service's calls under
// another's label.
base::SummaryVec& clientRCTForAccount() { return *Vectors()[0].clientRCT; }
base::SummaryVec& serverHETForAccount() { return *Vectors()[0].serverHET; }
base::CounterVec& clientCallsForAccount() { return *Vectors()[0].clientCalls; }
base::CounterVec& serverRequestsForAccount() { return *Vectors()[0].serverRequests; }
base::SummaryVec& clientRCTForActor() { return *Vectors()[1].clientRCT; }
base::SummaryVec& serverHETForActor() { return *Vectors()[1].serverHET; }
base::CounterVec& clientCallsForActor() { return *Vectors()[1].clientCalls; }
base::CounterVec& serverRequestsForActor() { return *Vectors()[1].serverRequests; }
base::SummaryVec& clientRCTForEnvelope() { return *Vectors()[2].clientRCT; }
base::SummaryVec& serverHETForEnvelope() { return *Vectors()[2].serverHET; }
base::CounterVec& clientCallsForEnvelope() { return *Vectors()[2].clientCalls; }
base::CounterVec& serverRequestsForEnvelope() { return *Vectors()[2].serverRequests; }
base::SummaryVec& clientRCTForPipeline() { return *Vectors()[3].clientRCT; }
base::SummaryVec& serverHETForPipeline() { return *Vectors()[3].serverHET; }
base::CounterVec& clientCallsForPipeline() { return *Vectors()[3].clientCalls; }
base::CounterVec& serverRequestsForPipeline() { return *Vectors()[3].serverRequests; }
base::SummaryVec& clientRCTForLogs() { return *Vectors()[4].clientRCT; }
base::SummaryVec& serverHETForLogs() { return *Vectors()[4].serverHET; }
base::CounterVec& clientCallsForLogs() { return *Vectors()[4].clientCalls; }
base::CounterVec& serverRequestsForLogs() { return *Vectors()[4].serverRequests; }
base::SummaryVec& clientRCTForPMProcess() { return *Vectors()[5].clientRCT; }
base::SummaryVec& serverHETForPMProcess() { return *Vectors()[5].serverHET; }
base::CounterVec& clientCallsForPMProcess() { return *Vectors()[5].clientCalls; }
base::CounterVec& serverRequestsForPMProcess() { return *Vectors()[5].serverRequests; }
base::SummaryVec& clientRCTForProcess() { return *Vectors()[6].clientRCT; }
base::SummaryVec& serverHETForProcess() { return *Vectors()[6].serverHET; }
base::CounterVec& clientCallsForProcess() { return *Vectors()[6].clientCalls; }
base::CounterVec& serverRequestsForProcess() { return *Vectors()[6].serverRequests; }

}  // namespace tovu::api::control
