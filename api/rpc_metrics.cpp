/*
 * Builds the metric vectors of the bus services and hands them out by service name or through
 * fixed accessors. Everything goes through Bus(), whose first call creates and registers the whole
 * set and keeps the outcome; later calls read the same object. The accessors address a service by
 * its position in kBusServices, so that list and the indices here must change together.
 */
#include "api/rpc_metrics.h"

#include <mutex>
#include <vector>

namespace tovu::api {

// The services share the same four metric names; only the constant label "service" keeps their
// series apart.
RpcMetricVectors NewRpcMetricVectors(const std::string& service) {
  std::vector<base::QuantileTarget> objectives(kRpcObjectives.begin(), kRpcObjectives.end());
  std::map<std::string, std::string> const_labels = {{"service", service}};
  auto summary = [&](std::string_view name, std::string_view help) {
    base::SummaryOpts o;
    o.name = std::string(name);
    o.help = std::string(help);
    o.const_labels = const_labels;
    o.objectives = objectives;
    return std::make_shared<base::SummaryVec>(std::move(o), std::vector<std::string>{"method"});
  };
  auto counter = [&](std::string_view name, std::string_view help) {
    base::MetricOpts o;
    o.name = std::string(name);
    o.help = std::string(help);
    o.const_labels = const_labels;
    // Label values are passed by position, so this order must match the calls to Inc, as in
    // {"Output", "protobuf", "success"}.
    return std::make_shared<base::CounterVec>(std::move(o),
                                              std::vector<std::string>{"method", "encoding", "result_type"});
  };
  RpcMetricVectors v;
  v.clientRCT = summary(kClientRCTName, kClientRCTHelp);
  v.serverHET = summary(kServerHETName, kServerHETHelp);
  v.clientCalls = counter(kClientCallsName, kClientCallsHelp);
  v.serverRequests = counter(kServerRequestsName, kServerRequestsHelp);
  return v;
}

// Vectors accepted before a refusal stay registered: if clientCalls is refused, clientRCT and
// serverHET remain in the registry.
base::Error RegisterRpcMetricVectors(base::Registry& registry, const RpcMetricVectors& v) {
  if (base::Error err = registry.Register(v.clientRCT)) return err;
  if (base::Error err = registry.Register(v.serverHET)) return err;
  if (base::Error err = registry.Register(v.clientCalls)) return err;
  return registry.Register(v.serverRequests);
}

namespace {

// Entry i belongs to kBusServices[i]; err is empty when every registration succeeded.
struct BusVectors {
  std::array<RpcMetricVectors, kBusServices.size()> vectors;
  base::Error err;
};

// Made once and never destroyed: recording may happen on threads that run
// during static destruction.
const BusVectors& Bus() {
  static std::once_flag once;
  static BusVectors* bus = nullptr;
  // Threads arriving during the first call wait here, so none sees a half-filled set.
  std::call_once(once, [] {
    auto* b = new BusVectors();
    // All vectors are made before any is registered, so even after a refusal the accessors find no
    // null pointer.
    for (size_t i = 0; i < kBusServices.size(); ++i) b->vectors[i] = NewRpcMetricVectors(std::string(kBusServices[i]));
    for (const RpcMetricVectors& v : b->vectors) {
      // Leaving at the first error keeps it in err; another round would overwrite it.
      if ((b->err = RegisterRpcMetricVectors(base::DefaultRegistry(), v))) break;
    }
    bus = b;
  });
  return *bus;
}

const std::array<RpcMetricVectors, kBusServices.size()>& Vectors() { return Bus().vectors; }

}  // namespace

// A failed registration is not tried again; each call returns the stored error.
base::Error InitRpcMetrics() { return Bus().err; }

// The comparison is exact, so "broker" finds nothing. A pointer that is returned stays valid until
// the process ends, as the vectors are never freed.
const RpcMetricVectors* BusRpcMetrics(std::string_view service) {
  for (size_t i = 0; i < kBusServices.size(); ++i) {
    if (kBusServices[i] == service) return &Vectors()[i];
  }
  return nullptr;
}

double DurationSeconds(std::chrono::nanoseconds d) {
  // Whole seconds are split off first so that they convert without rounding in with the
  // nanoseconds: 1,500,000,000 ns gives 1 and 500,000,000, hence 1.5.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  return static_cast<double>(secs.count()) + static_cast<double>(rest.count()) / 1e9;
}

// The indices from here on are written by hand in the order of kBusServices, from 0 for Director
// to 9 for Sentinel. Inserting a service in the middle of the list shifts every later index.
base::SummaryVec& clientRCTForDirector() { return *Vectors()[0].clientRCT; }
base::SummaryVec& serverHETForDirector() { return *Vectors()[0].serverHET; }
base::CounterVec& clientCallsForDirector() { return *Vectors()[0].clientCalls; }
base::CounterVec& serverRequestsForDirector() { return *Vectors()[0].serverRequests; }
base::SummaryVec& clientRCTForEnvelopeStorage() { return *Vectors()[1].clientRCT; }
base::SummaryVec& serverHETForEnvelopeStorage() { return *Vectors()[1].serverHET; }
base::CounterVec& clientCallsForEnvelopeStorage() { return *Vectors()[1].clientCalls; }
base::CounterVec& serverRequestsForEnvelopeStorage() { return *Vectors()[1].serverRequests; }
base::SummaryVec& clientRCTForClientAPI() { return *Vectors()[2].clientRCT; }
base::SummaryVec& serverHETForClientAPI() { return *Vectors()[2].serverHET; }
base::CounterVec& clientCallsForClientAPI() { return *Vectors()[2].clientCalls; }
base::CounterVec& serverRequestsForClientAPI() { return *Vectors()[2].serverRequests; }
base::SummaryVec& clientRCTForWhoAmI() { return *Vectors()[3].clientRCT; }
base::SummaryVec& serverHETForWhoAmI() { return *Vectors()[3].serverHET; }
base::CounterVec& clientCallsForWhoAmI() { return *Vectors()[3].clientCalls; }
base::CounterVec& serverRequestsForWhoAmI() { return *Vectors()[3].serverRequests; }
// Index 4 is the entry that BusRpcMetrics("ProcessState") finds for ProcessStateClient.
base::SummaryVec& clientRCTForProcessState() { return *Vectors()[4].clientRCT; }
base::SummaryVec& serverHETForProcessState() { return *Vectors()[4].serverHET; }
base::CounterVec& clientCallsForProcessState() { return *Vectors()[4].clientCalls; }
base::CounterVec& serverRequestsForProcessState() { return *Vectors()[4].serverRequests; }
base::SummaryVec& clientRCTForActorAgent() { return *Vectors()[5].clientRCT; }
base::SummaryVec& serverHETForActorAgent() { return *Vectors()[5].serverHET; }
base::CounterVec& clientCallsForActorAgent() { return *Vectors()[5].clientCalls; }
base::CounterVec& serverRequestsForActorAgent() { return *Vectors()[5].serverRequests; }
base::SummaryVec& clientRCTForBroker() { return *Vectors()[6].clientRCT; }
base::SummaryVec& serverHETForBroker() { return *Vectors()[6].serverHET; }
base::CounterVec& clientCallsForBroker() { return *Vectors()[6].clientCalls; }
base::CounterVec& serverRequestsForBroker() { return *Vectors()[6].serverRequests; }
base::SummaryVec& clientRCTForCoreEvents() { return *Vectors()[7].clientRCT; }
base::SummaryVec& serverHETForCoreEvents() { return *Vectors()[7].serverHET; }
base::CounterVec& clientCallsForCoreEvents() { return *Vectors()[7].clientCalls; }
base::CounterVec& serverRequestsForCoreEvents() { return *Vectors()[7].serverRequests; }
base::SummaryVec& clientRCTForSvcRegistration() { return *Vectors()[8].clientRCT; }
base::SummaryVec& serverHETForSvcRegistration() { return *Vectors()[8].serverHET; }
base::CounterVec& clientCallsForSvcRegistration() { return *Vectors()[8].clientCalls; }
base::CounterVec& serverRequestsForSvcRegistration() { return *Vectors()[8].serverRequests; }
// The last valid index, as the array holds ten entries and operator[] does not check its bounds.
base::SummaryVec& clientRCTForSentinel() { return *Vectors()[9].clientRCT; }
base::SummaryVec& serverHETForSentinel() { return *Vectors()[9].serverHET; }
base::CounterVec& clientCallsForSentinel() { return *Vectors()[9].clientCalls; }
base::CounterVec& serverRequestsForSentinel() { return *Vectors()[9].serverRequests; }

}  // namespace tovu::api
