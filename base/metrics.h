// Metrics: labelled counter and summary vectors and the registry that holds
// them.
//
//   auto calls = std::make_shared<CounterVec>(MetricOpts{
//       .name = "nrpc_client_calls_count", .help = "The count of calls made by the client.",
//       .const_labels = {{"service", "Broker"}}},
//       std::vector<std::string>{"method", "encoding", "result_type"});
//   if (Error err = DefaultRegistry().Register(calls)) { ... }
//   calls->Inc({"Output", "protobuf", "success"});
//
// A vector has a description (kind, name, help text, variable label names,
// constant labels and, for a summary, its quantile objectives) and one
// series per combination of variable label values, made on first use and
// kept for the life of the vector. The program only records into its
// vectors; Value(), Count(), Sum() and Quantile() read a series back (tests
// use them).
//
// Recording (Inc, Add, Observe) is cheap, safe from any thread and never
// fails. Giving a number of label values that differs from the vector's
// label names is a programming error and aborts with a fixed message.
//
// Registry. Vectors sharing a metric name form one family and must describe
// it identically: same kind, help text, variable label names, constant label
// names and objectives; they differ in the values of their constant labels.
// Register() refuses a vector whose description is invalid, conflicts with
// the family, or repeats the constant label values of another vector of the
// family (their series would collide). Registering the same vector again is
// accepted and changes nothing.
//
// Summaries estimate their quantiles with a CKMS targeted-quantile stream
// (base/quantile_stream.h), which bounds the rank error of each objective,
// over a sliding age window: each series keeps `age_buckets` streams, the
// oldest of which is reset every max_age / age_buckets, and answers from the
// one that has the longest history (between max_age * (1 - 1/age_buckets)
// and max_age). Observations are first collected in a buffer of
// `buffer_cap` values, merged into the streams when it fills, when its age
// passes max_age / age_buckets, or when a quantile is read. Defaults:
// 10 minutes, 5 buckets, 500 values. Count and Sum cover every observation
// since the series was made. NaN observations are ignored.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/quantile_stream.h"

namespace tovu::base {

enum class MetricKind { kCounter, kSummary };
std::string ToString(MetricKind k);

// The description of a vector.
struct MetricDesc {
  MetricKind kind = MetricKind::kCounter;
  std::string name;
  std::string help;
  std::vector<std::string> variable_labels;         // in the order of label values
  std::map<std::string, std::string> const_labels;  // name -> value
  std::vector<QuantileTarget> objectives;           // summaries only, sorted by quantile

  // Why the description cannot be registered, or no error.
  Error Validate() const;
  // "kind name{const labels}[variable labels] help" for messages.
  std::string String() const;
};

struct MetricOpts {
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
};

struct SummaryOpts {
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
  std::vector<QuantileTarget> objectives;
  std::chrono::nanoseconds max_age = std::chrono::minutes(10);
  int age_buckets = 5;
  size_t buffer_cap = 500;
};

// Label values of one series, in the order of the vector's label names.
using LabelValues = std::span<const std::string_view>;

// What every vector offers the registry.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual const MetricDesc& Desc() const = 0;
};

class CounterVec final : public Collector {
 public:
  CounterVec(MetricOpts opts, std::vector<std::string> label_names);

  const MetricDesc& Desc() const override { return desc_; }

  // Adds 1 to the series.
  void Inc(std::initializer_list<std::string_view> values) { Add(LabelValues(values.begin(), values.size()), 1); }
  void Inc(LabelValues values) { Add(values, 1); }
  // Adds v (ignored unless v > 0: a counter never goes down).
  void Add(LabelValues values, double v);

  // The series' value; nullopt when the series was never made.
  std::optional<double> Value(std::initializer_list<std::string_view> values) const {
    return Value(LabelValues(values.begin(), values.size()));
  }
  std::optional<double> Value(LabelValues values) const;
  // The number of series made so far.
  size_t SeriesCount() const;

 private:
  struct Series {
    std::atomic<double> value{0};
  };
  Series* Find(const std::string& key) const;
  Series& Get(LabelValues values);

  MetricDesc desc_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>> series_;
};

class SummaryVec final : public Collector {
 public:
  SummaryVec(SummaryOpts opts, std::vector<std::string> label_names);
  ~SummaryVec() override;

  const MetricDesc& Desc() const override { return desc_; }

  // Adds one observation to the series.
  void Observe(std::initializer_list<std::string_view> values, double v) {
    Observe(LabelValues(values.begin(), values.size()), v);
  }
  void Observe(LabelValues values, double v);

  // The number and sum of the series' observations; nullopt when the series
  // was never made.
  std::optional<uint64_t> Count(std::initializer_list<std::string_view> values) const {
    return Count(LabelValues(values.begin(), values.size()));
  }
  std::optional<uint64_t> Count(LabelValues values) const;
  std::optional<double> Sum(std::initializer_list<std::string_view> values) const {
    return Sum(LabelValues(values.begin(), values.size()));
  }
  std::optional<double> Sum(LabelValues values) const;
  // The estimate of quantile q over the age window (NaN when the window
  // holds no observation); nullopt when the series was never made.
  std::optional<double> Quantile(std::initializer_list<std::string_view> values, double q) const {
    return Quantile(LabelValues(values.begin(), values.size()), q);
  }
  std::optional<double> Quantile(LabelValues values, double q) const;
  size_t SeriesCount() const;

 private:
  struct Series;
  Series* Find(const std::string& key) const;
  Series& Get(LabelValues values);

  MetricDesc desc_;
  std::chrono::nanoseconds max_age_;
  int age_buckets_;
  size_t buffer_cap_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Series>> series_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Adds a vector (see the header comment); a refused vector is not added.
  Error Register(std::shared_ptr<Collector> c);

  // The registered vectors, in the order of registration.
  std::vector<std::shared_ptr<Collector>> Collectors() const;
  // The registered vector with that name and those constant labels, or
  // nullptr.
  std::shared_ptr<Collector> Find(std::string_view name, const std::map<std::string, std::string>& const_labels) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The process-wide registry that the program's vectors are registered in.
Registry& DefaultRegistry();

}  // namespace tovu::base
