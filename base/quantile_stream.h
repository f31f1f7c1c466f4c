// QuantileStream: a streaming estimator of chosen quantiles with bounded
// error, after the "targeted quantiles" algorithm of Cormode, Korn,
// Muthukrishnan and Srivastava (CKMS, 2005), with two corrections that make
// its bound hold for every input order: the allowance of a sample is the one
// that no later insertion can break, and new samples take their rank
// uncertainty from their successor, as in Greenwald-Khanna (details in the
// .cpp).
//
//   QuantileStream s({{0.9, 0.01}, {0.99, 0.001}});
//   for (double v : values) s.Insert(v);
//   double p99 = s.Query(0.99);
//
// For every target {q, e} the value returned by Query(q) has a rank within
// e * n (plus one, for rounding to whole ranks) of q * n among the n values
// inserted since the last Reset. Other quantiles are answered too, without
// that guarantee.
//
// Memory: the stream keeps a compressed summary whose size grows only with
// the logarithm of n (a few hundred samples for the targets of the RPC
// metrics, whether values arrive sorted, reversed or shuffled), plus an
// insertion buffer of a fixed capacity that is merged in
// when it is full or when the stream is queried. Summaries that must stay
// bounded over an unbounded life also reset their streams regularly (see
// SummaryVec in base/metrics.h).
//
// Thread safety: none; the owner serialises all calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovu::base {

struct QuantileTarget {
  double quantile;  // in (0, 1)
  double error;     // allowed rank error, as a fraction of n, in [0, 1)
};

class QuantileStream {
 public:
  static constexpr size_t kDefaultBufferCap = 500;

  explicit QuantileStream(std::vector<QuantileTarget> targets, size_t buffer_cap = kDefaultBufferCap);

  // Adds one value (NaN is ignored: it has no rank).
  void Insert(double v);
  // Adds values that are sorted in ascending order, at once.
  void InsertSorted(std::span<const double> sorted);

  // The estimate of quantile q (clamped to [0, 1]); NaN when empty.
  double Query(double q);

  // Forgets every value.
  void Reset();

  // The number of values inserted since the last Reset.
  uint64_t Count() const { return n_ + buffer_.size(); }
  // The number of samples kept after merging the buffer (for tests of the
  // memory bound).
  size_t SampleCount();

 private:
  struct Sample {
    double value;
    double width;  // g: ranks covered by this sample
    double delta;  // uncertainty of its maximum rank
  };

  // The allowed width of a sample at rank r among n values.
  double Invariant(double r, double n) const;
  void Flush();
  void Merge(std::span<const double> sorted);
  void Compress();

  std::vector<QuantileTarget> targets_;
  size_t buffer_cap_;
  std::vector<double> buffer_;
  std::vector<Sample> samples_;
  std::vector<Sample> scratch_;
  uint64_t n_ = 0;  // values merged into samples_
};

}  // namespace tovu::base
