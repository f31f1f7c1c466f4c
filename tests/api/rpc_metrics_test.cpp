// The RPC metric vectors of the bus services: created and registered once,
// with exact descriptions, and sharing the default registry only with
// identical descriptions.

#include "api/rpc_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/metrics.h"

namespace tovu::api {
namespace {

using namespace std::chrono_literals;

// The tests read the default metric registry after InitRpcMetrics and compare its collectors with
// tables of expected descriptions. Order is part of the check: family k of service s must be found
// at s * 4 + k among the collectors with these names. The registry and its counts live on from
// test to test, so counts are compared with an earlier reading, and added vectors use service
// names of their own. Each objective pairs a quantile with its permitted error.
const std::vector<base::QuantileTarget> kObjectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};

// The part of a description that is the same for every service; the service name comes in
// separately as a constant label.
struct Family {
  base::MetricKind kind;
  const char* name;
  const char* help;
  std::vector<std::string> labels;
};

// The four families in their order of creation and registration.
const std::vector<Family> kFamilies = {
    {base::MetricKind::kSummary, "nrpc_client_request_completion_time_seconds",
     "The request completion time for calls, measured client-side.", {"method"}},
    {base::MetricKind::kSummary, "nrpc_server_handler_execution_time_seconds",
     "The handler execution time for calls, measured server-side.", {"method"}},
    {base::MetricKind::kCounter, "nrpc_client_calls_count", "The count of calls made by the client.",
     {"method", "encoding", "result_type"}},
    {base::MetricKind::kCounter, "nrpc_server_requests_count", "The count of requests handled by the server.",
     {"method", "encoding", "result_type"}},
};

const std::vector<std::string> kServices = {"Director",   "EnvelopeStorage", "ClientAPI",  "WhoAmI",
                                            "ProcessState", "ActorAgent",    "Broker",     "CoreEvents",
                                            "SvcRegistration", "Sentinel"};

// Only summaries have objectives, so a counter that carries any is a failure too.
void ExpectDescription(const base::MetricDesc& d, const Family& f, const std::string& service) {
  EXPECT_EQ(d.kind, f.kind);
  EXPECT_EQ(d.name, f.name);
  EXPECT_EQ(d.help, f.help);
  EXPECT_EQ(d.variable_labels, f.labels);
  EXPECT_EQ(d.const_labels, (std::map<std::string, std::string>{{"service", service}}));
  if (f.kind == base::MetricKind::kSummary) {
    // Fatal, because the loop indexes both lists by the same counter. It leaves only this helper,
    // and the calling test goes on.
    ASSERT_EQ(d.objectives.size(), kObjectives.size());
    for (size_t i = 0; i < kObjectives.size(); ++i) {
      EXPECT_EQ(d.objectives[i].quantile, kObjectives[i].quantile);
      EXPECT_EQ(d.objectives[i].error, kObjectives[i].error);
    }
  } else {
    EXPECT_TRUE(d.objectives.empty());
  }
}

TEST(RpcMetrics, FortyVectorsRegisteredInOrderWithExactDescriptions) {
  ASSERT_FALSE(InitRpcMetrics());
  ASSERT_FALSE(InitRpcMetrics());  // once only: the same result, nothing added

  std::set<std::string> names;
  for (const Family& f : kFamilies) names.insert(f.name);
  std::vector<std::shared_ptr<base::Collector>> ours;
  for (const auto& c : base::DefaultRegistry().Collectors()) {
    // The registry may hold collectors of other parts of the program, so only those with one of
    // the four names are kept, in registration order.
    if (names.count(c->Desc().name) != 0) ours.push_back(c);
  }
  // Not an exact count, since other services may join the same families. The 40 from 10 services
  // and 4 families must come first.
  ASSERT_GE(ours.size(), 40u);
  for (size_t s = 0; s < kServices.size(); ++s) {
    for (size_t k = 0; k < kFamilies.size(); ++k) {
      SCOPED_TRACE(kServices[s] + " " + kFamilies[k].name);
      ExpectDescription(ours[s * 4 + k]->Desc(), kFamilies[k], kServices[s]);
    }
  }
  // The accessors give the registered vectors.
  EXPECT_EQ(ours[6 * 4 + 2].get(), &clientCallsForBroker());
  // ActorAgent has index 5 and the server's request counter index 3, so it is collector 23.
  // Addresses are compared, which shows that the accessor gives the registered object and not an
  // equal one.
  EXPECT_EQ(ours[5 * 4 + 3].get(), &serverRequestsForActorAgent());
  EXPECT_EQ(ours[0].get(), &clientRCTForDirector());
  EXPECT_EQ(ours[9 * 4 + 1].get(), &serverHETForSentinel());
  ASSERT_NE(BusRpcMetrics("WhoAmI"), nullptr);
  EXPECT_EQ(BusRpcMetrics("WhoAmI")->clientCalls.get(), &clientCallsForWhoAmI());
  // A name that is not a bus service gives null.
  EXPECT_EQ(BusRpcMetrics("Account"), nullptr);
}

TEST(RpcMetrics, AnotherServiceSharesTheRegistryOnlyWithIdenticalDescriptions) {
  ASSERT_FALSE(InitRpcMetrics());
  // A set made like the control API's joins the families.
  RpcMetricVectors other = NewRpcMetricVectors("MetricsTestService");
  EXPECT_FALSE(RegisterRpcMetricVectors(base::DefaultRegistry(), other));
  EXPECT_FALSE(RegisterRpcMetricVectors(base::DefaultRegistry(), other));  // again: no change

  // A service that is already there, and descriptions that differ, are refused.
  EXPECT_TRUE(RegisterRpcMetricVectors(base::DefaultRegistry(), NewRpcMetricVectors("Broker")));
  // Name and labels agree with the family and only the help text differs, which is enough for a
  // refusal.
  base::MetricOpts calls{"nrpc_client_calls_count", "Calls.", {{"service", "MetricsTestOther"}}};
  EXPECT_TRUE(base::DefaultRegistry().Register(std::make_shared<base::CounterVec>(
      calls, std::vector<std::string>{"method", "encoding", "result_type"})));
  base::SummaryOpts rct;
  rct.name = "nrpc_client_request_completion_time_seconds";
  rct.help = "The request completion time for calls, measured client-side.";
  rct.const_labels = {{"service", "MetricsTestOther"}};
  // Everything but the objectives matches here: 0.5 with error 0.05 stands where the family has
  // 0.95 with 0.01.
  rct.objectives = {{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}};
  EXPECT_TRUE(base::DefaultRegistry().Register(
      std::make_shared<base::SummaryVec>(rct, std::vector<std::string>{"method"})));
  // A refused vector must leave nothing behind in the registry.
  EXPECT_EQ(base::DefaultRegistry().Find("nrpc_client_calls_count", {{"service", "MetricsTestOther"}}), nullptr);
}

TEST(RpcMetrics, RecordingAndDurations) {
  // A label combination that has not been used yet may have no value, so it counts as 0. Comparing
  // with before + 1 keeps the test valid when it is repeated in the same process.
  double before = clientCallsForBroker().Value({"Output", "protobuf", "success"}).value_or(0);
  clientCallsForBroker().Inc({"Output", "protobuf", "success"});
  EXPECT_EQ(clientCallsForBroker().Value({"Output", "protobuf", "success"}), before + 1);
  uint64_t n = clientRCTForBroker().Count({"Output"}).value_or(0);
  clientRCTForBroker().Observe({"Output"}, DurationSeconds(1500ms));
  EXPECT_EQ(clientRCTForBroker().Count({"Output"}), n + 1);

  EXPECT_EQ(DurationSeconds(1500ms), 1.5);
  EXPECT_EQ(DurationSeconds(0ns), 0.0);
  // 2.000000001 has no exact binary form, so this comparison allows for rounding; 1.5 and 0 are
  // exact and are compared directly.
  EXPECT_DOUBLE_EQ(DurationSeconds(2s + 1ns), 2.000000001);
  EXPECT_DOUBLE_EQ(DurationSeconds(3600s + 250us), 3600.00025);
}

}  // namespace
}  // namespace tovu::api
