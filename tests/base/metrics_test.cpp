// Counter and summary vectors and the registry's rules for sharing a metric
// name.

#include "base/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

// Each entry is a quantile and its permitted rank error as a fraction of the count. With 10000
// observations, 0.01 allows 100 ranks and 0.001 allows 10.
const std::vector<QuantileTarget> kObjectives = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};

// consts are label names with values fixed for the whole vector, while labels are names only,
// whose values come with each recording call in this same order.
std::shared_ptr<CounterVec> Counter(std::string name, std::string help, std::map<std::string, std::string> consts,
                                    std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(MetricOpts{std::move(name), std::move(help), std::move(consts)},
                                      std::move(labels));
}

std::shared_ptr<SummaryVec> Summary(std::string name, std::string help, std::map<std::string, std::string> consts,
                                    std::vector<std::string> labels, std::vector<QuantileTarget> objectives) {
  SummaryOpts o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.const_labels = std::move(consts);
  o.objectives = std::move(objectives);
  return std::make_shared<SummaryVec>(std::move(o), std::move(labels));
}

TEST(Registry, SharesAFamilyOnlyWithIdenticalDescriptions) {
  Registry reg;
  auto first = Counter("calls_count", "The count.", {{"service", "A"}}, {"method", "encoding"});
  // Register returns an Error that is empty on success, so a false result means the vector was
  // accepted.
  ASSERT_FALSE(reg.Register(first));
  // The same vector again, and the same family for another service.
  EXPECT_FALSE(reg.Register(first));
  EXPECT_FALSE(reg.Register(Counter("calls_count", "The count.", {{"service", "B"}}, {"method", "encoding"})));
  // The variable labels are the same names in another order, which still counts as the same
  // description.
  EXPECT_FALSE(reg.Register(Counter("calls_count", "The count.", {{"service", "C"}}, {"encoding", "method"})));

  struct Case {
    const char* what;
    std::shared_ptr<Collector> vec;
  };
  // The early cases each depart from the accepted family in one respect and use service D, so a
  // clash of constant label values cannot be the reason for refusal. The one using A tests exactly
  // that clash. The later cases break rules that hold for a vector on its own, whatever is already
  // registered.
  std::vector<Case> refused = {
      {"other help", Counter("calls_count", "Other.", {{"service", "D"}}, {"method", "encoding"})},
      {"other labels", Counter("calls_count", "The count.", {{"service", "D"}}, {"method"})},
      {"other constant label names",
       Counter("calls_count", "The count.", {{"service", "D"}, {"zone", "z"}}, {"method", "encoding"})},
      {"other kind", Summary("calls_count", "The count.", {{"service", "D"}}, {"method", "encoding"}, kObjectives)},
      {"same constant label values", Counter("calls_count", "The count.", {{"service", "A"}}, {"method", "encoding"})},
      {"invalid metric name", Counter("calls-count", "The count.", {}, {})},
      {"invalid label name", Counter("x_count", "The count.", {}, {"bad-label"})},
      {"reserved label name", Counter("x_count", "The count.", {}, {"__name"})},
      {"label given twice", Counter("x_count", "The count.", {{"method", "m"}}, {"method"})},
      {"empty help", Counter("x_count", "", {}, {})},
      {"summary with label quantile", Summary("x_seconds", "T.", {}, {"quantile"}, kObjectives)},
      {"objective out of range", Summary("x_seconds", "T.", {}, {}, {{1.5, 0.01}})},
  };
  for (const Case& c : refused) {
    EXPECT_TRUE(reg.Register(c.vec)) << c.what;
  }
  // The three are services A, B and C; registering the first vector a second time succeeded
  // without adding another entry.
  EXPECT_EQ(reg.Collectors().size(), 3u);  // the refused ones were not added
  EXPECT_EQ(reg.Find("calls_count", {{"service", "B"}})->Desc().const_labels.at("service"), "B");
  EXPECT_EQ(reg.Find("calls_count", {{"service", "D"}}), nullptr);
}

TEST(Registry, SummariesMustShareObjectives) {
  Registry reg;
  ASSERT_FALSE(reg.Register(Summary("t_seconds", "T.", {{"service", "A"}}, {"method"}, kObjectives)));
  // Objectives are compared after sorting by quantile.
  EXPECT_FALSE(reg.Register(
      Summary("t_seconds", "T.", {{"service", "B"}}, {"method"}, {{0.99, 0.001}, {0.9, 0.01}, {0.95, 0.01}})));
  // This list leaves out 0.95 and also loosens the error for 0.99, so it differs even after
  // sorting.
  Error err = reg.Register(Summary("t_seconds", "T.", {{"service", "C"}}, {"method"}, {{0.9, 0.01}, {0.99, 0.01}}));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("objectives"), std::string::npos) << err.Message();
}

TEST(CounterVec, SeriesPerLabelValues) {
  auto c = Counter("c_count", "C.", {}, {"a", "b"});
  // Reading an unknown series gives nullopt rather than zero and does not create it, which the
  // series count at the end relies on.
  EXPECT_EQ(c->Value({"x", "y"}), std::nullopt);
  c->Inc({"x", "y"});
  c->Inc({"x", "y"});
  c->Add(std::vector<std::string_view>{"x", "z"}, 2.5);
  c->Add(std::vector<std::string_view>{"x", "z"}, -1);  // a counter never goes down
  EXPECT_EQ(c->Value({"x", "y"}), 2.0);
  EXPECT_EQ(c->Value({"x", "z"}), 2.5);
  // Values that would join to the same text are still different series.
  c->Inc({"ab", "c"});
  // Both {"ab", "c"} and {"a", "bc"} join to "abc", so a key built by plain joining would wrongly
  // find a value here.
  EXPECT_EQ(c->Value({"a", "bc"}), std::nullopt);
  EXPECT_EQ(c->Value({"", ""}), std::nullopt);
  c->Inc({"", ""});
  EXPECT_EQ(c->Value({"", ""}), 1.0);
  // The four are x/y, x/z, ab/c and the pair of empty strings.
  EXPECT_EQ(c->SeriesCount(), 4u);
}

TEST(CounterVecDeathTest, WrongNumberOfLabelValuesAborts) {
  // Passing the wrong number of values ends the process instead of returning an error, so callers
  // must match the label list. EXPECT_DEATH runs the call in a child process, and the test itself
  // survives.
  auto c = Counter("c_count", "C.", {}, {"a", "b"});
  EXPECT_DEATH(c->Inc({"only-one"}), "takes 2 label values, given 1");
}

TEST(SummaryVec, QuantilesCountAndSumOnKnownData) {
  auto s = Summary("s_seconds", "S.", {}, {"method"}, kObjectives);
  EXPECT_EQ(s->Count({"m"}), std::nullopt);
  // 1..10000 in an order that is neither ascending nor descending.
  for (int i = 0; i < 10000; ++i) s->Observe({"m"}, static_cast<double>((i * 7919) % 10000 + 1));
  EXPECT_EQ(s->Count({"m"}), 10000u);
  EXPECT_DOUBLE_EQ(*s->Sum({"m"}), 10000.0 * 10001 / 2);
  // The tolerance is the target's rank error plus one for rounding to a whole rank: 0.01 * 10000 +
  // 1 = 101.
  EXPECT_NEAR(*s->Quantile({"m"}, 0.9), 9000, 0.01 * 10000 + 1);
  EXPECT_NEAR(*s->Quantile({"m"}, 0.95), 9500, 0.01 * 10000 + 1);
  EXPECT_NEAR(*s->Quantile({"m"}, 0.99), 9900, 0.001 * 10000 + 1);
  // Another series is independent.
  s->Observe({"n"}, 0.25);
  EXPECT_EQ(*s->Quantile({"n"}, 0.99), 0.25);
  EXPECT_EQ(s->Count({"m"}), 10000u);
}

TEST(SummaryVec, OldObservationsLeaveTheWindow) {
  SummaryOpts o;
  o.name = "w_seconds";
  o.help = "W.";
  o.objectives = kObjectives;
  o.max_age = 200ms;
  o.age_buckets = 2;
  auto s = std::make_shared<SummaryVec>(o, std::vector<std::string>{"method"});
  for (int i = 0; i < 100; ++i) s->Observe({"m"}, 10);
  EXPECT_EQ(*s->Quantile({"m"}, 0.9), 10);
  std::this_thread::sleep_for(450ms);  // more than the whole window
  for (int i = 0; i < 100; ++i) s->Observe({"m"}, 1);
  // If the hundred old values were still in the window, rank 198 of 200 would be a 10, so a result
  // of 1 shows that they are gone.
  EXPECT_EQ(*s->Quantile({"m"}, 0.99), 1);
  EXPECT_EQ(s->Count({"m"}), 200u);  // count and sum keep everything
  EXPECT_DOUBLE_EQ(*s->Sum({"m"}), 1100);
  std::this_thread::sleep_for(450ms);
  // The series still exists, so the optional holds a value and can be dereferenced; that value is
  // NaN because the window is empty.
  EXPECT_TRUE(std::isnan(*s->Quantile({"m"}, 0.9)));
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  auto c = Counter("cc_count", "C.", {}, {"t"});
  auto s = Summary("cs_seconds", "S.", {}, {"t"}, kObjectives);
  const int kThreads = 8, kEach = 5000;
  {
    // The inner block ends the group's lifetime before the totals are read; the exact checks below
    // depend on the tasks having finished by then.
    TaskGroup g;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while earlier tasks run.
      g.Start([&, t] {
        for (int i = 0; i < kEach; ++i) {
          c->Inc({"shared"});
          c->Inc({t % 2 == 0 ? "even" : "odd"});
          s->Observe({"shared"}, i);
          // Reading a quantile now and then mixes queries with concurrent recording, and must not
          // disturb the totals.
          if (i % 1000 == 0) (void)s->Quantile({"shared"}, 0.9);
        }
      });
    }
  }
  EXPECT_EQ(c->Value({"shared"}), double(kThreads * kEach));
  EXPECT_EQ(c->Value({"even"}), double(kThreads / 2 * kEach));
  EXPECT_EQ(s->Count({"shared"}), uint64_t(kThreads * kEach));
  // Each value from 0 to 4999 is recorded eight times. One percent of 40000 observations is 400
  // ranks, which spans 50 distinct values, hence 0.01 * kEach.
  EXPECT_NEAR(*s->Quantile({"shared"}, 0.9), 0.9 * kEach, 0.01 * kEach + 1);
}

}  // namespace
}  // namespace tovu::base
