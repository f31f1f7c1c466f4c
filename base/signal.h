// Signal: a one-shot event without a value ("quit", "done", "stop").
//
//   Signal quit;
//   Task worker([quit] { while (!quit.WaitFor(1s)) Work(); });
//   ...
//   quit.Close();           // every waiter wakes; later waits return at once
//
// A Signal is a handle: copies share one event. Close() may be called any
// number of times from any thread; only the first one closes, and it tells
// so by returning true, which is the guard for "close only once". A read-only
// view (ReadOnly(), and the Done() of a context) can wait but never close.
// To wait for the first of several signals and channels, use Select
// (base/select.h).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/waiter.h"

namespace tovu::base {

template <class T>
class Chan;
class Select;

namespace detail {

struct SignalState {
  std::mutex mu;
  std::atomic<bool> closed{false};
  WaiterList waiters;  // guarded by mu

  void Add(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    waiters.Add(w);
  }
  void Remove(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    waiters.Remove(w);
  }
};

}  // namespace detail

class Signal {
 public:
  // A new open signal.
  Signal() : state_(std::make_shared<detail::SignalState>()) {}

  // Closes the signal and wakes every waiter. True when this call closed it;
  // false when it was already closed. Closing through a read-only view is a
  // programming error: it asserts, and does nothing in release builds.
  bool Close() const {
    assert(closable_ && "Close() on a read-only signal");
    if (!closable_) return false;
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed.load(std::memory_order_relaxed)) return false;
    state_->closed.store(true, std::memory_order_release);
    state_->waiters.NotifyAll();
    return true;
  }

  bool IsClosed() const { return state_->closed.load(std::memory_order_acquire); }

  // Blocks until the signal is closed.
  void Wait() const { WaitImpl(std::nullopt); }
  // Blocks until the signal is closed or d has passed; true when closed.
  bool WaitFor(Duration d) const { return WaitImpl(DeadlineAfter(d)); }
  // Blocks until the signal is closed or the deadline; true when closed.
  bool WaitUntil(TimePoint deadline) const { return WaitImpl(deadline); }

  // A handle to the same signal that can wait but not close.
  Signal ReadOnly() const {
    Signal s(*this);
    s.closable_ = false;
    return s;
  }

  // Two handles are equal when they share one signal.
  friend bool operator==(const Signal& a, const Signal& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  template <class T>
  friend class Chan;

  bool WaitImpl(std::optional<TimePoint> deadline) const {
    if (IsClosed()) return true;
    detail::Waiter w;
    state_->Add(&w);
    bool closed = IsClosed();
    while (!closed) {
      bool woken = w.Wait(deadline);
      closed = IsClosed();
      if (!woken) break;
    }
    state_->Remove(&w);
    return closed;
  }

  std::shared_ptr<detail::SignalState> state_;
  bool closable_ = true;
};

}  // namespace tovu::base
