#include "base/quantile_stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovu::base {

QuantileStream::QuantileStream(std::vector<QuantileTarget> targets, size_t buffer_cap)
    : targets_(std::move(targets)), buffer_cap_(std::max<size_t>(buffer_cap, 1)) {
  buffer_.reserve(buffer_cap_);
}

// f(r, n): how many ranks a sample whose minimum rank is r may span (width
// plus delta) among n values, the smallest allowance over all targets.
//
// The original CKMS allowance (2er/q above the target, 2e(n-r)/(1-q) below)
// does not keep its promise when values keep arriving on one side: a sample
// compressed far from a target drifts towards it as ranks shift, and the
// rank error then exceeds e * n (descending input shows it). The allowance
// used here is the largest one that no later insertion can turn into a
// violation: a query for {q, e} goes wrong only through a sample that starts
// below (q - e) n and ends above (q + e) n, and minimising
// (q + e) n' - r' over every future (r', n') that starts below (q - e) n'
// gives 2e r / (q - e) from (q - e) n upwards and 2e (n - r) / (1 - q + e)
// below it. It only grows as values arrive, so a sample that satisfies it
// keeps satisfying it.
double QuantileStream::Invariant(double r, double n) const {
  double f = std::numeric_limits<double>::infinity();
  for (const QuantileTarget& t : targets_) {
    double lo = t.quantile - t.error;
    if (lo <= 0) continue;  // no sample can start below a rank of zero
    double fj = (r >= lo * n) ? 2 * t.error * r / lo : 2 * t.error * (n - r) / (1 - lo);
    f = std::min(f, fj);
  }
  // Without targets every value is kept exactly.
  return std::isinf(f) ? 0 : f;
}

void QuantileStream::Insert(double v) {
  if (std::isnan(v)) return;
  buffer_.push_back(v);
  if (buffer_.size() >= buffer_cap_) Flush();
}

void QuantileStream::InsertSorted(std::span<const double> sorted) {
  Flush();
  if (sorted.empty()) return;
  if (std::any_of(sorted.begin(), sorted.end(), [](double v) { return std::isnan(v); })) {
    std::vector<double> clean;
    for (double v : sorted) {
      if (!std::isnan(v)) clean.push_back(v);
    }
    Merge(clean);
  } else {
    Merge(sorted);
  }
  Compress();
}

void QuantileStream::Flush() {
  if (buffer_.empty()) return;
  std::sort(buffer_.begin(), buffer_.end());
  Merge(buffer_);
  buffer_.clear();
  Compress();
}

// Merges sorted values into the summary as if they were inserted one by one
// in ascending order. A new sample covers one rank; its maximum rank can be
// no higher than its successor's, so its delta is the successor's width plus
// delta less one. Values below the old minimum or above the old maximum have
// exact ranks (delta zero): Compress keeps the minimum exact, and the
// maximum's rank is always n.
void QuantileStream::Merge(std::span<const double> sorted) {
  scratch_.clear();
  scratch_.reserve(samples_.size() + sorted.size());
  size_t i = 0;
  for (double v : sorted) {
    while (i < samples_.size() && samples_[i].value <= v) scratch_.push_back(samples_[i++]);
    ++n_;
    double delta = 0;
    if (i > 0 && i < samples_.size()) delta = samples_[i].width + samples_[i].delta - 1;
    scratch_.push_back(Sample{v, 1, delta});
  }
  while (i < samples_.size()) scratch_.push_back(samples_[i++]);
  samples_.swap(scratch_);
}

// Merges each sample into its successor while the pair still fits the
// invariant at the sample's rank, walking from the top down. The first
// sample, the exact minimum, is never merged away.
void QuantileStream::Compress() {
  if (samples_.size() < 3) return;
  double n = static_cast<double>(n_);
  scratch_.clear();
  Sample x = samples_.back();
  double rx = n - x.width;  // ranks below x
  for (size_t k = samples_.size() - 1; k-- > 1;) {
    const Sample& c = samples_[k];
    double rc = rx - c.width;
    if (c.width + x.width + x.delta <= Invariant(rc, n)) {
      x.width += c.width;
    } else {
      scratch_.push_back(x);
      x = c;
    }
    rx = rc;
  }
  scratch_.push_back(x);
  scratch_.push_back(samples_.front());
  std::reverse(scratch_.begin(), scratch_.end());
  samples_.swap(scratch_);
}

// Returns the last sample whose maximum rank stays within the allowed error
// above the wanted rank R = ceil(q n). For a target {q, e} the invariant
// keeps every sample that starts below (q - e) n from reaching past
// (q + e) n, so the sample found has a rank in [(q - e) n, R + e n].
double QuantileStream::Query(double q) {
  Flush();
  if (samples_.empty()) return std::numeric_limits<double>::quiet_NaN();
  q = std::clamp(q, 0.0, 1.0);
  double n = static_cast<double>(n_);
  double want = std::ceil(q * n);
  double slack = Invariant(want, n) / 2;
  for (const QuantileTarget& t : targets_) {
    if (t.quantile == q) slack = t.error * n;
  }
  double t = want + slack;
  double r = 0;
  for (size_t i = 1; i < samples_.size(); ++i) {
    r += samples_[i - 1].width;
    const Sample& c = samples_[i];
    if (r + c.width + c.delta > t) return samples_[i - 1].value;
  }
  return samples_.back().value;
}

void QuantileStream::Reset() {
  buffer_.clear();
  samples_.clear();
  n_ = 0;
}

size_t QuantileStream::SampleCount() {
  Flush();
  return samples_.size();
}

}  // namespace tovu::base
