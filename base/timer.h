// Timers: callbacks run once after a delay, on one owned service thread.
//
//   Timer keepalive([this](uint64_t gen) { OnKeepAlive(gen); });
//   keepalive.Reset(10s);              // arm (or re-arm) for 10 s from now
//   ...
//   void Cutter::OnKeepAlive(uint64_t gen) {
//     std::lock_guard<std::mutex> lock(mu_);
//     if (!keepalive_.Fired(gen)) return;   // re-armed or stopped meanwhile
//     FlushLocked();
//   }
//
// A TimerService owns one thread, started by the first arming, that runs the
// callbacks of its timers one at a time. TimerService::Default() is the
// process-wide service; it is shut down and joined at process exit (waiting a
// bounded time for a running callback, so a callback stuck at exit cannot
// hang the exit). Code that wants its own thread makes a TimerService and
// passes it to its timers.
//
// Rules of use:
// - Callbacks must be short and must not block: they share one thread with
//   every other timer. They only decide; I/O that may wait (a publish on a
//   connection, an unsubscribe, a file write) goes to an owned task. To hand
//   something to a task, close a Signal, TrySend on a channel with room
//   (capacity >= 1), start a Task, or re-check state under a lock; never
//   Send/SendUntil on a hand-off channel or wait for another task.
// - Stop() and Reset() never wait. A callback may already be running, or be
//   about to run, when they return. Each arming has a generation number that
//   the callback receives; Stop() and Reset() move the timer to a new one.
//   A callback that takes its owner's lock checks Fired(gen) under that lock:
//   false means the owner stopped or re-armed the timer after this firing was
//   due, and the callback does nothing. Owners call Stop()/Reset() under the
//   same lock. This is how a timer that fires under contention stays correct.
// - StopAndWait() also waits until a running callback of this timer has
//   returned. While it waits the timer cannot be armed: Reset/ResetAt
//   meanwhile (from the running callback re-arming itself, say) do nothing
//   and return false. So once it returns the callback neither runs nor is
//   due, until the timer is armed again. Never call it (nor destroy a Timer,
//   which does the same) while holding a lock that the callback takes: that
//   deadlocks. From inside the timer's own callback it does not wait.
// - Destroying a Timer stops it and waits for a running callback, which
//   cannot re-arm it meanwhile, so the callback never runs after the
//   destructor returned and objects that it uses may be destroyed right
//   after the Timer (declare the Timer after them in a class).
// - An exception that a callback lets out is written to standard error and
//   goes no further: the service goes on with its other timers.
// - After its service shut down, a timer never fires again; Reset does
//   nothing and returns false.
//
// Ticker: sends the current time on a channel of capacity 1 once per period;
// a tick that finds the previous one untaken is dropped. For use in Select.
//
// Thread safety: Timer, Ticker and TimerService operations may be called from
// any thread, including from timer callbacks (except destroying the service
// from its own thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/clock.h"

namespace tovu::base {

namespace detail {
struct TimerCore;
struct TimerState;
}  // namespace detail

class TimerService {
 public:
  TimerService();
  // Stops the thread and joins it; pending timers never fire. Must not be
  // called from one of its callbacks.
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // The process-wide service.
  static TimerService& Default();

 private:
  friend class Timer;
  struct DefaultTag {};
  explicit TimerService(DefaultTag);

  std::shared_ptr<detail::TimerCore> core_;
};

class Timer {
 public:
  // The callback receives the generation of the arming that fired.
  using Callback = std::function<void(uint64_t generation)>;

  // A stopped timer; Reset arms it.
  explicit Timer(Callback fn, TimerService& service = TimerService::Default());
  explicit Timer(std::function<void()> fn, TimerService& service = TimerService::Default());
  // StopAndWait().
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire after d (at `when`), replacing a pending arming.
  // True when an arming was pending and is replaced. Does nothing (false)
  // while StopAndWait waits for a running callback, and after the service
  // shut down.
  bool Reset(Duration d);
  bool ResetAt(TimePoint when);

  // Disarms the timer. True when this prevented a pending firing; false when
  // it was not armed, or its callback already started (or finished).
  bool Stop();

  // Stop(), then wait until a running callback of this timer has returned
  // (not when called from that callback), ignoring armings meanwhile. See
  // the rules above.
  bool StopAndWait();

  // True when the firing of generation `gen` is the timer's latest arming and
  // it was neither stopped nor re-armed since. Meant for callbacks, under the
  // owner's lock.
  bool Fired(uint64_t gen) const;

 private:
  std::shared_ptr<detail::TimerCore> core_;
  std::shared_ptr<detail::TimerState> state_;
};

class Ticker {
 public:
  // Ticks every `period` (> 0) from now on.
  explicit Ticker(Duration period, TimerService& service = TimerService::Default());
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // The ticks: the time of each tick, at most one buffered.
  const Chan<TimePoint>& C() const { return ticks_; }

  // No more ticks after Stop returns (one already buffered stays in C()).
  void Stop();
  // Restarts ticking with a new period, counted from now.
  void Reset(Duration period);

 private:
  void OnTick(uint64_t gen);

  std::mutex mu_;
  Duration period_;  // guarded by mu_
  TimePoint next_;   // guarded by mu_
  bool stopped_ = false;
  Chan<TimePoint> ticks_{1};
  Timer timer_;  // last: destroyed first, while the members its callback uses still live
};

}  // namespace tovu::base
