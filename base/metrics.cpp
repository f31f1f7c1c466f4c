/*
 * Records counts and observations into labelled series and keeps a registry of the vectors that
 * own them. A recording call checks the number of label values, turns them into a key and looks
 * the series up under a shared lock, taking the exclusive lock only to make a missing one.
 * Counters then add to an atomic. Summaries take the series' own mutex and append to a buffer,
 * which is later sorted and merged into a ring of quantile streams that are reset in turn. Reads
 * use the same lookup but never make a series. Registration validates a description, then compares
 * it with those already held.
 */
#include "base/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/clock.h"
#include "base/format.h"

namespace tovu::base {

// The switch has no default, so the last return serves only a value outside the enumerators.
std::string ToString(MetricKind k) {
  switch (k) {
    case MetricKind::kCounter:
      return "counter";
    case MetricKind::kSummary:
      return "summary";
  }
  return "unknown";
}

namespace {

// A digit may stand anywhere but first: "a1" passes, "1a" does not. Colons are accepted here but
// not in label names.
bool ValidMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Names starting with two underscores are refused; a single leading underscore is accepted.
bool ValidLabelName(std::string_view s) {
  if (s.empty() || s.starts_with("__")) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// A key that tells label value lists apart exactly: each value with its
// length in front, so no choice of separator can make two lists collide.
std::string SeriesKey(LabelValues values) {
  std::string key;
  for (std::string_view v : values) {
    // With the lengths in front, {"ab", "c"} and {"a", "bc"} give different keys although their
    // joined text is the same, and an empty value still leaves its four length bytes. The bytes
    // are in host order, which is enough because keys are only compared inside this process.
    uint32_t n = static_cast<uint32_t>(v.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(v);
  }
  return key;
}

// Runs before a key is built, so a wrong number of values stops the program instead of making or
// missing a series.
void CheckArity(const MetricDesc& d, LabelValues values) {
  if (values.size() != d.variable_labels.size()) {
    std::fprintf(stderr, "metrics: %s %s takes %zu label values, given %zu\n", ToString(d.kind).c_str(),
                 d.name.c_str(), d.variable_labels.size(), values.size());
    std::abort();
  }
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The map iterates in key order, so two results can be compared directly without Sorted.
std::vector<std::string> Names(const std::map<std::string, std::string>& labels) {
  std::vector<std::string> names;
  for (const auto& [k, v] : labels) names.push_back(k);
  return names;
}

// Compares position by position with exact doubles, so both lists must be in the same order; the
// SummaryVec constructor sorts them by quantile.
bool SameObjectives(const std::vector<QuantileTarget>& a, const std::vector<QuantileTarget>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].quantile != b[i].quantile || a[i].error != b[i].error) return false;
  }
  return true;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

Error MetricDesc::Validate() const {
  if (!ValidMetricName(name)) return Errorf("metrics: %q is not a valid metric name", name);
  if (help.empty()) return Errorf("metrics: %s has an empty help text", name);
  // One set covers variable and constant labels, so a name used once in each group is refused as
  // well.
  std::set<std::string> seen;
  for (const std::string& l : variable_labels) {
    if (!ValidLabelName(l)) return Errorf("metrics: %s: %q is not a valid label name", name, l);
    if (!seen.insert(l).second) return Errorf("metrics: %s: label %q given twice", name, l);
  }
  for (const auto& [l, v] : const_labels) {
    if (!ValidLabelName(l)) return Errorf("metrics: %s: %q is not a valid label name", name, l);
    if (!seen.insert(l).second) return Errorf("metrics: %s: label %q given twice", name, l);
  }
  if (kind == MetricKind::kSummary) {
    if (seen.count("quantile") != 0) return Errorf("metrics: %s: a summary cannot have the label \"quantile\"", name);
    for (size_t i = 0; i < objectives.size(); ++i) {
      const QuantileTarget& t = objectives[i];
      // The conditions are written as negated ranges so that NaN, which fails every comparison, is
      // refused too. An error of 0 is allowed; a quantile of 0 or 1 is not.
      if (!(t.quantile > 0 && t.quantile < 1) || !(t.error >= 0 && t.error < 1)) {
        return Errorf("metrics: %s: invalid objective %f with error %f", name, t.quantile, t.error);
      }
      // Looking only at the neighbour finds every repeat because the objectives are sorted by
      // quantile.
      if (i > 0 && objectives[i - 1].quantile == t.quantile) {
        return Errorf("metrics: %s: objective %f given twice", name, t.quantile);
      }
    }
  } else if (!objectives.empty()) {
    return Errorf("metrics: %s: only a summary has objectives", name);
  }
  return nullptr;
}

// Gives, for example, counter calls{service="Broker"}[method,encoding] "Calls made." with a
// summary's objectives placed between the closing bracket and the help text.
std::string MetricDesc::String() const {
  std::string out = ToString(kind) + " " + name + "{";
  bool first = true;
  for (const auto& [k, v] : const_labels) {
    if (!first) out += ",";
    first = false;
    AppendF(out, "%s=%q", k, v);
  }
  out += "}[" + JoinNames(variable_labels) + "]";
  for (const QuantileTarget& t : objectives) AppendF(out, " %v:%v", t.quantile, t.error);
  AppendF(out, " %q", help);
  return out;
}

// ---- CounterVec

CounterVec::CounterVec(MetricOpts opts, std::vector<std::string> label_names) {
  desc_.kind = MetricKind::kCounter;
  desc_.name = std::move(opts.name);
  desc_.help = std::move(opts.help);
  desc_.const_labels = std::move(opts.const_labels);
  desc_.variable_labels = std::move(label_names);
}

// The pointer stays valid after the lock is released: entries are never erased, and a rehash of
// the map moves the owning pointers, not the Series they point to.
CounterVec::Series* CounterVec::Find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? nullptr : it->second.get();
}

CounterVec::Series& CounterVec::Get(LabelValues values) {
  CheckArity(desc_, values);
  std::string key = SeriesKey(values);
  if (Series* s = Find(key)) return *s;
  std::unique_lock lock(mu_);
  // Another thread may have made the series between the shared lookup and this lock. The slot is
  // null only when this call inserted it, so an existing series and its value are kept.
  auto& slot = series_[key];
  if (!slot) slot = std::make_unique<Series>();
  return *slot;
}

void CounterVec::Add(LabelValues values, double v) {
  Series& s = Get(values);
  // The series exists by now even if v is ignored, so Add with 0 makes Value give 0 rather than
  // nullopt. NaN also fails the test. Relaxed order is enough because the atomic publishes no
  // other data.
  if (v > 0) s.value.fetch_add(v, std::memory_order_relaxed);
}

std::optional<double> CounterVec::Value(LabelValues values) const {
  CheckArity(desc_, values);
  Series* s = Find(SeriesKey(values));
  if (s == nullptr) return std::nullopt;
  return s->value.load(std::memory_order_relaxed);
}

size_t CounterVec::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

// ---- SummaryVec

struct SummaryVec::Series {
  // Each stream gets a buffer capacity of 1, since batching is done once for all of them in hot.
  Series(const std::vector<QuantileTarget>& objectives, int buckets, TimePoint now, Duration stream_duration)
      : hot_expires(now + stream_duration), head_expires(now + stream_duration) {
    streams.reserve(static_cast<size_t>(buckets));
    for (int i = 0; i < buckets; ++i) streams.emplace_back(objectives, 1);
  }

  // Guards all the fields below; the vector's mu_ guards only the map, so work on one series does
  // not block another.
  std::mutex mu;
  // The count and sum cover the life of the series and are not touched when streams are reset.
  uint64_t count = 0;
  double sum = 0;
  std::vector<double> hot;  // observations not merged into the streams yet
  // From this time on, the next Observe flushes hot even if it is not full.
  TimePoint hot_expires;
  // Every stream receives the same observations; they differ only in when they were last reset.
  std::vector<QuantileStream> streams;
  size_t head = 0;  // the stream with the longest history
  // When streams[head] is due to be reset and head moves on.
  TimePoint head_expires;
};

// Settings that are zero or negative fall back to the defaults. Sorting the objectives here lets
// callers give them in any order and is what Validate and SameObjectives rely on.
SummaryVec::SummaryVec(SummaryOpts opts, std::vector<std::string> label_names)
    : max_age_(opts.max_age > std::chrono::nanoseconds::zero() ? opts.max_age : std::chrono::minutes(10)),
      age_buckets_(opts.age_buckets > 0 ? opts.age_buckets : 5),
      buffer_cap_(opts.buffer_cap > 0 ? opts.buffer_cap : 500) {
  desc_.kind = MetricKind::kSummary;
  desc_.name = std::move(opts.name);
  desc_.help = std::move(opts.help);
  desc_.const_labels = std::move(opts.const_labels);
  desc_.variable_labels = std::move(label_names);
  desc_.objectives = std::move(opts.objectives);
  std::sort(desc_.objectives.begin(), desc_.objectives.end(),
            [](const QuantileTarget& a, const QuantileTarget& b) { return a.quantile < b.quantile; });
}

// Defined here because destroying the map's unique_ptrs needs the complete Series type.
SummaryVec::~SummaryVec() = default;

namespace {

// 10 minutes over 5 buckets gives 2 minutes. The floor of one tick matters when the division gives
// zero: the whole-window test in FlushSeries would then hold at every flush that reaches
// head_expires, and all streams would be emptied each time.
Duration StreamDuration(std::chrono::nanoseconds max_age, int buckets) {
  return std::max<Duration>(std::chrono::duration_cast<Duration>(max_age / buckets), Duration(1));
}

}  // namespace

SummaryVec::Series* SummaryVec::Find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? nullptr : it->second.get();
}

SummaryVec::Series& SummaryVec::Get(LabelValues values) {
  CheckArity(desc_, values);
  std::string key = SeriesKey(values);
  if (Series* s = Find(key)) return *s;
  std::unique_lock lock(mu_);
  auto& slot = series_[key];
  if (!slot) {
    slot = std::make_unique<Series>(desc_.objectives, age_buckets_, Clock::now(),
                                    StreamDuration(max_age_, age_buckets_));
  }
  return *slot;
}

namespace {

// Merges the buffered observations into every stream, then resets the
// streams whose window has passed, oldest first. Called with the series'
// lock. Merging first means a buffered observation is never kept longer than
// the window allows; at worst it leaves the oldest stream a little early.
template <class S>
void FlushSeries(S& s, TimePoint now, Duration stream_duration) {
  if (!s.hot.empty()) {
    // InsertSorted expects ascending input; sorting once here serves all the streams.
    std::sort(s.hot.begin(), s.hot.end());
    for (QuantileStream& q : s.streams) q.InsertSorted(s.hot);
    s.hot.clear();
  }
  s.hot_expires = now + stream_duration;
  size_t n = s.streams.size();
  if (now < s.head_expires) return;
  // With 5 streams of 2 minutes and head_expires at 12:00, a flush at 12:10 or later ends here.
  // One at 12:03 goes on to the loop below, which resets two streams and leaves head_expires at
  // 12:04.
  if (now - s.head_expires >= stream_duration * static_cast<int64_t>(n)) {
    // Silent for longer than the whole window: every stream is stale.
    for (QuantileStream& q : s.streams) q.Reset();
    s.head = 0;
    s.head_expires = now + stream_duration;
    return;
  }
  while (now >= s.head_expires) {
    s.streams[s.head].Reset();
    // Resets go round the ring in order, so the stream after the one just reset now has the
    // longest history.
    s.head = (s.head + 1) % n;
    s.head_expires += stream_duration;
  }
}

}  // namespace

void SummaryVec::Observe(LabelValues values, double v) {
  Series& s = Get(values);
  // Checked after Get, so a NaN still makes the series, with a count of 0.
  if (std::isnan(v)) return;
  TimePoint now = Clock::now();
  std::lock_guard<std::mutex> lock(s.mu);
  s.count++;
  s.sum += v;
  // Flushing comes before the append: after a long silence the flush resets every stream, and v
  // would be lost if it were already in the buffer. It also keeps hot within buffer_cap_; with
  // 500, the 501st value triggers the merge of the first 500.
  if (s.hot.size() >= buffer_cap_ || now >= s.hot_expires) FlushSeries(s, now, StreamDuration(max_age_, age_buckets_));
  s.hot.push_back(v);
}

std::optional<uint64_t> SummaryVec::Count(LabelValues values) const {
  CheckArity(desc_, values);
  Series* s = Find(SeriesKey(values));
  if (s == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->count;
}

std::optional<double> SummaryVec::Sum(LabelValues values) const {
  CheckArity(desc_, values);
  Series* s = Find(SeriesKey(values));
  if (s == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->sum;
}

std::optional<double> SummaryVec::Quantile(LabelValues values, double q) const {
  CheckArity(desc_, values);
  Series* s = Find(SeriesKey(values));
  if (s == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(s->mu);
  // Brings in buffered values and drops expired history even if nothing was observed lately. This
  // changes the series although the method is const, hence the lock.
  FlushSeries(*s, Clock::now(), StreamDuration(max_age_, age_buckets_));
  return s->streams[s->head].Query(q);
}

size_t SummaryVec::SeriesCount() const {
  std::shared_lock lock(mu_);
  return series_.size();
}

// ---- Registry

Error Registry::Register(std::shared_ptr<Collector> c) {
  if (c == nullptr) return Error::New("metrics: no vector to register");
  const MetricDesc& d = c->Desc();
  if (Error err = d.Validate()) return err;
  std::lock_guard<std::mutex> lock(mu_);
  // Identity is checked before descriptions, because a vector compared with itself would be
  // refused as a duplicate.
  for (const auto& have : collectors_) {
    if (have == c) return nullptr;  // the same vector again
  }
  for (const auto& have : collectors_) {
    const MetricDesc& h = have->Desc();
    if (h.name != d.name) continue;
    const char* what = nullptr;
    if (h.kind != d.kind) {
      what = "kind";
    } else if (h.help != d.help) {
      what = "help text";
    } else if (Sorted(h.variable_labels) != Sorted(d.variable_labels)) {
      what = "label names";
    } else if (Names(h.const_labels) != Names(d.const_labels)) {
      what = "constant label names";
    } else if (!SameObjectives(h.objectives, d.objectives)) {
      what = "objectives";
    }
    if (what != nullptr) {
      return Errorf("metrics: %s: its %s differs from the registered %s", d.String(), what, h.String());
    }
    // The family agrees at this point, so only constant label values can tell the two apart:
    // service=A and service=B may coexist, a second service=A may not.
    if (h.const_labels == d.const_labels) {
      return Errorf("metrics: duplicate metrics collector registration attempted: %s", d.String());
    }
  }
  collectors_.push_back(std::move(c));
  return nullptr;
}

// Returns a copy, so the caller can walk it without the lock while others register, and the shared
// pointers keep the vectors alive.
std::vector<std::shared_ptr<Collector>> Registry::Collectors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return collectors_;
}

std::shared_ptr<Collector> Registry::Find(std::string_view name,
                                          const std::map<std::string, std::string>& const_labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& c : collectors_) {
    // At most one vector can match, since Register refuses a second with the same name and
    // constant labels.
    if (c->Desc().name == name && c->Desc().const_labels == const_labels) return c;
  }
  return nullptr;
}

Registry& DefaultRegistry() {
  // Never destroyed: vectors may be recorded into by threads that outlive
  // static destruction.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace tovu::base
