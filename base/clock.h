// The monotonic clock used by signals, channels, timers and contexts.
//
// Every wait, deadline and timer of the concurrency helpers counts on the
// steady clock, so that changes of the wall clock never shorten or stretch
// them. DeadlineAfter() turns a duration into a point in time without
// overflowing for very long (or "infinite") durations.
//
// Thread safety: all functions are pure.
#pragma once

#include <chrono>

namespace tovu::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// Now + d, saturated at TimePoint::max(); a negative d gives a point in the past.
inline TimePoint DeadlineAfter(Duration d) {
  TimePoint now = Clock::now();
  if (d > Duration::zero() && now.time_since_epoch() > Duration::max() - d) return TimePoint::max();
  return now + d;
}

}  // namespace tovu::base
