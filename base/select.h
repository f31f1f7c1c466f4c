// Select: waits for the first of several channels, signals and a deadline.
//
//   std::optional<Msg> msg;
//   std::optional<bool> retry;
//   switch (Select().Recv(inbox, &msg).Recv(retries, &retry).Closed(quit).Deadline(silence).Wait()) {
//     case 0: ...  // msg holds the value, or std::nullopt when inbox is closed and drained
//     case 1: ...
//     case 2: ...  // quit is closed
//     case Select::kNone: ...  // the deadline passed first
//   }
//
// Cases are numbered in the order they are added. A receive case fires when
// its channel has a value (which is taken and stored in *out) or is closed and
// drained (*out is reset); `out` may be nullptr to drop the value. A signal
// case fires when the signal is closed. When several cases are ready, one of
// them is taken (the checks start at a random case, so no case starves);
// exactly one case fires per Wait, and a value is taken only for the case
// that fires. Poll() is the non-blocking form ("default:" of a select).
//
// There are no send cases: a send that must give up on a signal or deadline
// is Chan::SendUntil.
//
// While it waits, a Select counts as a waiting receiver of each of its
// channels, so a TrySend on a hand-off channel reaches it.
//
// Thread safety: a Select object belongs to one thread; the channels and
// signals it waits for may be used from any thread. The channels and signals
// are held by the Select, so they outlive it.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/waiter.h"

namespace tovu::base {

class Select {
 public:
  // Returned by Wait when the deadline passed, by Poll when nothing is ready.
  static constexpr int kNone = -1;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T>
  Select& Recv(const Chan<T>& ch, std::type_identity_t<std::optional<T>>* out) {
    Case c;
    c.obj = ch.state_;
    c.out = out;
    c.try_fire = [](void* obj, void* out) {
      auto* s = static_cast<detail::ChanState<T>*>(obj);
      std::optional<T> v;
      {
        std::lock_guard<std::mutex> lock(s->mu);
        if (s->TakeLocked(&v) == detail::ChanState<T>::Take::kEmpty) return false;
      }
      if (out) *static_cast<std::optional<T>*>(out) = std::move(v);
      return true;
    };
    c.add = [](void* obj, detail::Waiter* w) { static_cast<detail::ChanState<T>*>(obj)->AddReceiver(w); };
    c.remove = [](void* obj, detail::Waiter* w) { static_cast<detail::ChanState<T>*>(obj)->RemoveReceiver(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& Closed(const Signal& s) {
    Case c;
    c.obj = s.state_;
    c.try_fire = [](void* obj, void*) {
      return static_cast<detail::SignalState*>(obj)->closed.load(std::memory_order_acquire);
    };
    c.add = [](void* obj, detail::Waiter* w) { static_cast<detail::SignalState*>(obj)->Add(w); };
    c.remove = [](void* obj, detail::Waiter* w) { static_cast<detail::SignalState*>(obj)->Remove(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  // Gives up at the deadline; with several deadlines the earliest counts.
  Select& Deadline(TimePoint deadline) {
    if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
    return *this;
  }
  Select& Timeout(Duration d) { return Deadline(DeadlineAfter(d)); }

  // Blocks until a case fires (its index) or the deadline passes (kNone).
  int Wait() {
    assert((!cases_.empty() || deadline_) && "Select::Wait without cases waits forever");
    size_t start = StartIndex();
    int fired = PollFrom(start);
    if (fired != kNone) return fired;
    detail::Waiter w;
    for (auto& c : cases_) c.add(c.obj.get(), &w);
    for (;;) {
      // Checked after registering, so a change between the first check and
      // the registration is seen here, and any later one notifies w.
      fired = PollFrom(start);
      if (fired != kNone) break;
      if (!w.Wait(deadline_)) {
        fired = PollFrom(start);
        break;
      }
    }
    for (auto& c : cases_) c.remove(c.obj.get(), &w);
    return fired;
  }

  // The index of a case that is ready now (and fires), or kNone.
  int Poll() { return PollFrom(StartIndex()); }

 private:
  struct Case {
    std::shared_ptr<void> obj;
    void* out = nullptr;
    bool (*try_fire)(void* obj, void* out) = nullptr;
    void (*add)(void* obj, detail::Waiter* w) = nullptr;
    void (*remove)(void* obj, detail::Waiter* w) = nullptr;
  };

  int PollFrom(size_t start) {
    size_t n = cases_.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (start + k) % n;
      if (cases_[i].try_fire(cases_[i].obj.get(), cases_[i].out)) return static_cast<int>(i);
    }
    return kNone;
  }

  size_t StartIndex() const {
    if (cases_.size() < 2) return 0;
    // A cheap per-thread xorshift; only spreads the first case checked.
    thread_local uint32_t x = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&x) >> 4) | 1u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % cases_.size();
  }

  std::vector<Case> cases_;
  std::optional<TimePoint> deadline_;
};

}  // namespace tovu::base
