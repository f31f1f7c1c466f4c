// TimedWork: work that a timer decides and a task of its own performs. For
// work that may wait on a connection (a publish, an unsubscribe, the send of
// an envelope fragment), which must never run on the process-wide timer
// thread: a blocked write there would hold up every timer of the process.
//
//   KeepAlive::KeepAlive()
//       : work_([this] { return Due(); },              // the timer's thread: decides
//               [this] { PublishKeepAlive(); },        // a task: may wait
//               "keep-alive") {
//     std::lock_guard<std::mutex> lock(mu_);
//     work_.ArmAt(first_look);
//   }
//   bool KeepAlive::Due() {
//     std::lock_guard<std::mutex> lock(mu_);        // never held across I/O
//     if (finished_) return false;
//     work_.ArmAt(next_look);                         // look again then
//     return now >= next_tick_;
//   }
//   ...
//   work_.Stop();                                     // nothing runs any more
//
// When the timer fires, `decide` runs on the timer's thread. It looks at its
// owner's state, arms the timer again (ArmAt) when it wants to look again,
// and returns true when the work is due. The work then runs on a task of its
// own. A work found due again while it runs runs once more right after it
// (dues beyond that one are not counted). Work that is never due starts no
// thread.
//
// When no task can be started (no thread can be made), the failure is logged
// ("nrpc: cannot start the <what> task: ...") and the work is not run; unless
// `decide` armed the timer again, it looks again after kStartRetry. Nothing
// is thrown and the timer's thread goes on.
//
// Stop ends it all: it waits for a running decision and for a running work
// (a work blocked on a connection holds Stop up until it returns); once it
// returns, neither runs again and armings are ignored. The destructor stops.
//
// Locks: `decide` and the work may take their owner's lock and call ArmAt
// and Disarm under it; so may every other code of the owner. Stop must be
// called without a lock that `decide` or the work takes, and never from
// either of them (it would wait for itself).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "base/timer.h"

namespace tovu::nrpc {

class TimedWork {
 public:
  // On the timer's thread when the timer fires: true when the work is due.
  // Must not wait (no I/O, no lock held across I/O).
  using Decide = std::function<bool()>;
  // On a task of its own; may wait.
  using Work = std::function<void()>;

  // How soon a decision whose work could not be started is made again, when
  // the decision did not arm the timer itself.
  static constexpr base::Duration kStartRetry = std::chrono::seconds(1);

  // Not armed. `what` names the work in the log line of a failed start.
  TimedWork(Decide decide, Work work, std::string what,
            base::TimerService& service = base::TimerService::Default());
  // Stop().
  ~TimedWork();
  TimedWork(const TimedWork&) = delete;
  TimedWork& operator=(const TimedWork&) = delete;

  // Arms (or re-arms) the timer for `when`; the decision is made then. Does
  // nothing once stopped.
  void ArmAt(base::TimePoint when);
  // Disarms the timer; a decision or a work under way goes on. Never waits.
  void Disarm();

  // Disarms, waits for a running decision and work, and ends it all (see
  // above). Idempotent.
  void Stop();

 private:
  // The timer's callback.
  void OnTimer(uint64_t generation);
  // The task: the work, and again while it was found due meanwhile.
  void RunWork();

  const Decide decide_;
  const Work work_;
  const std::string what_;

  std::mutex mu_;
  // Guarded by mu_.
  bool stopped_ = false;
  bool armed_ = false;    // an arming is pending (set by ArmAt, cleared by its firing)
  bool working_ = false;  // the task runs the work
  bool again_ = false;    // found due while working: run once more
  base::Task task_;       // started by a firing; joined by the next task and by Stop

  base::Timer timer_;  // last: destroyed first, while what its callback uses lives
};

}  // namespace tovu::nrpc
