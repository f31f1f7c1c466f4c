// Waiter: the wake-up point of one blocked thread (internal to signals,
// channels and Select; not for direct use).
//
// A thread that must block registers one Waiter on every object it waits for
// (a signal, a channel), checks those objects, and sleeps on the Waiter. An
// object that changes notifies the waiters registered on it while holding its
// own lock, and a waiter is unregistered under that same lock before it goes
// away, so a notification never reaches a dead waiter. A notification is
// remembered until the next Wait, so one that comes between the check and
// the sleep is not lost. Waiters only say "look again": the woken thread
// re-checks the objects themselves.
//
// Lock order: an object's lock, then a waiter's lock. A waiter's lock is a
// leaf: nothing else is taken while it is held.
//
// Thread safety: Notify may be called from any thread; Wait only by the
// thread that owns the waiter.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace tovu::base::detail {

class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_one();
  }

  // Blocks until notified or until the deadline (none: no limit), and
  // consumes the notification. False when the deadline passed first.
  bool Wait(std::optional<TimePoint> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline && *deadline != TimePoint::max()) {
      if (!cv_.wait_until(lock, *deadline, [this] { return notified_; })) return false;
    } else {
      cv_.wait(lock, [this] { return notified_; });
    }
    notified_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

// The waiters registered on one object; guarded by that object's lock.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  void NotifyAll() const {
    for (Waiter* w : waiters_) w->Notify();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace tovu::base::detail
