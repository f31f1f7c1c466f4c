// The targeted-quantile estimator: rank error within each target's bound on
// several input orders, and a summary that stays small.

#include "base/quantile_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace tovu::base {
namespace {

const std::vector<QuantileTarget> kTargets = {{0.9, 0.01}, {0.95, 0.01}, {0.99, 0.001}};

// The values 1..n in the named order.
std::vector<double> Values(const std::string& order, int n) {
  std::vector<double> v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), 1.0);
  if (order == "descending") std::reverse(v.begin(), v.end());
  if (order == "shuffled") {
    std::mt19937 rng(12345);
    std::shuffle(v.begin(), v.end(), rng);
  }
  if (order == "sawtooth") {  // ascending runs of 1000, each run from a new range
    std::vector<double> s;
    for (int base = 0; base < 1000; ++base) {
      for (int k = 0; k < n / 1000; ++k) s.push_back(1.0 + base + 1000.0 * k);
    }
    v = s;
  }
  return v;
}

TEST(QuantileStream, RankErrorWithinEachTarget) {
  const int n = 200000;
  for (std::string order : {"ascending", "descending", "shuffled", "sawtooth"}) {
    SCOPED_TRACE(order);
    QuantileStream s(kTargets);
    for (double v : Values(order, n)) s.Insert(v);
    EXPECT_EQ(s.Count(), static_cast<uint64_t>(n));
    // Values are 1..n, so a value is its own rank.
    for (const QuantileTarget& t : kTargets) {
      double got = s.Query(t.quantile);
      EXPECT_LE(std::abs(got - t.quantile * n), t.error * n + 1) << "q=" << t.quantile << " got " << got;
    }
  }
}

TEST(QuantileStream, SummaryStaysSmall) {
  // Whatever the order, a few hundred thousand values are kept in a summary
  // whose size does not follow n.
  for (std::string order : {"ascending", "descending", "shuffled"}) {
    SCOPED_TRACE(order);
    QuantileStream s(kTargets);
    size_t largest = 0;
    int i = 0;
    for (double v : Values(order, 300000)) {
      s.Insert(v);
      if (++i % 30000 == 0) largest = std::max(largest, s.SampleCount());
    }
    EXPECT_LT(largest, 1000u);
    EXPECT_NEAR(s.Query(0.99), 0.99 * 300000, 0.001 * 300000 + 1);
  }
}

TEST(QuantileStream, SmallAndDegenerateInputs) {
  QuantileStream s(kTargets);
  EXPECT_TRUE(std::isnan(s.Query(0.9)));
  s.Insert(42);
  EXPECT_EQ(s.Query(0.5), 42);
  EXPECT_EQ(s.Query(0.99), 42);
  s.Insert(std::nan(""));
  EXPECT_EQ(s.Count(), 1u);

  QuantileStream same(kTargets);
  for (int i = 0; i < 10000; ++i) same.Insert(3.5);
  EXPECT_EQ(same.Query(0.9), 3.5);
  EXPECT_EQ(same.Query(0.99), 3.5);

  same.Reset();
  EXPECT_EQ(same.Count(), 0u);
  EXPECT_TRUE(std::isnan(same.Query(0.9)));
  // Ten values: the quantiles are exact ranks within the error bounds.
  for (int i = 10; i >= 1; --i) same.Insert(i);
  EXPECT_EQ(same.Query(0.9), 9);
  EXPECT_EQ(same.Query(0.99), 10);
}

TEST(QuantileStream, SortedBatchesMatchSingleInsertions) {
  QuantileStream batched(kTargets);
  QuantileStream single(kTargets);
  std::vector<double> all = Values("shuffled", 50000);
  for (size_t i = 0; i < all.size(); i += 700) {
    std::vector<double> batch(all.begin() + static_cast<long>(i),
                              all.begin() + static_cast<long>(std::min(all.size(), i + 700)));
    for (double v : batch) single.Insert(v);
    std::sort(batch.begin(), batch.end());
    batched.InsertSorted(batch);
  }
  for (const QuantileTarget& t : kTargets) {
    EXPECT_LE(std::abs(batched.Query(t.quantile) - t.quantile * 50000), t.error * 50000 + 1);
    EXPECT_LE(std::abs(single.Query(t.quantile) - t.quantile * 50000), t.error * 50000 + 1);
  }
}

}  // namespace
}  // namespace tovu::base
