// Waiting out the timers of a service. A window that checks that a timer's
// callback does NOT run proves it only once the service has reached the
// callback's deadline, which on a loaded machine may be well after the
// deadline itself: a probe due after the deadlines in question says when.
//
//   t.Reset(20ms);
//   ASSERT_TRUE(t.Stop());
//   ASSERT_TRUE(TimersDueWithinHadTheirTurn(40ms));
//   EXPECT_EQ(count.load(), 0);   // it would have run by now
//
// Thread safety: for the test thread.
#pragma once

#include "base/clock.h"
#include "base/signal.h"
#include "base/timer.h"
#include "support/patience.h"

namespace tovu::base {

// Returns once every timer of `service` due within `d` from now has had its
// turn: the service runs its callbacks on one thread in the order of their
// deadlines, and a probe due after them has run. False when the probe did
// not run within the tests' patience.
inline bool TimersDueWithinHadTheirTurn(Duration d, TimerService& service = TimerService::Default()) {
  Signal probed;
  Timer probe([&] { probed.Close(); }, service);
  probe.Reset(d);
  return probed.WaitFor(testsupport::kPatience);
}

}  // namespace tovu::base
