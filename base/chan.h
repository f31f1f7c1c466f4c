// Chan<T>: a channel that hands values from tasks to tasks.
//
//   Chan<Request> schedule(0);          // capacity 0: a hand-off
//   if (!schedule.SendUntil(req, deadline)) Reply(req, "No worker available");
//   ...
//   while (auto req = schedule.Recv()) Run(*req);   // ends once closed
//
// With capacity N > 0 a send waits only while N values are buffered. With
// capacity 0 every send is a hand-off: it returns once a receiver has taken
// the value. Values are received in the order they were sent (blocked
// senders queue in arrival order).
//
// Close() ends the channel: later sends fail (they return false and drop the
// value), blocked senders fail, and receivers drain what is buffered and then
// get std::nullopt. Sending never aborts or throws on a closed channel.
//
// A value sent while a receiver is blocked in Recv (and nothing is buffered or
// offered ahead of it) is put straight into that receiver's hands: the sender
// returns at once, without waiting for the receiver to wake up.
//
// TrySend never blocks for long: it succeeds when the buffer has room or, with
// capacity 0, when a receiver is waiting right now (in Recv or in a Select);
// only a receiver in a Select can make it wait, the instant that receiver
// takes to pick the value up.
// SendUntil gives up when a signal closes or a deadline passes; a signal that
// is already closed makes it give up at once without sending ("dropped once
// quit is closed"). To wait for the first of several channels and signals,
// use Select (base/select.h); Select has receive cases only, sends that must
// give up go through SendUntil.
//
// A Chan is a handle: copies share one channel. It is compared by identity.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/signal.h"
#include "base/waiter.h"

namespace tovu::base {

class Select;

namespace detail {

template <class T>
struct ChanState {
  // A blocked sender's value, parked in the channel until a receiver takes it.
  struct Offer {
    enum class State { kPending, kTaken, kClosed };
    T* value;
    Waiter* waiter;
    bool try_only;  // TrySend: withdraw once no receiver waits
    State state = State::kPending;
  };
  // A receiver blocked in Recv, to which a sender can hand a value directly.
  struct Direct {
    Waiter* waiter;
    std::optional<T>* out;
    bool given = false;  // a sender put a value into *out (and unregistered it)
  };
  enum class Take { kValue, kClosed, kEmpty };

  explicit ChanState(size_t capacity) : cap(capacity) {}

  // Takes the next value into *out, if there is one. Needs mu.
  // Invariant: offers are parked only while the buffer is full (or cap == 0).
  Take TakeLocked(std::optional<T>* out) {
    if (!buf.empty()) {
      out->emplace(std::move(buf.front()));
      buf.pop_front();
      if (!offers.empty()) buf.push_back(std::move(*AcceptFront()->value));
      return Take::kValue;
    }
    if (!offers.empty()) {
      out->emplace(std::move(*AcceptFront()->value));
      return Take::kValue;
    }
    return closed ? Take::kClosed : Take::kEmpty;
  }

  // Removes the first offer and tells its sender that the value was taken;
  // the caller moves the value out while still holding mu.
  Offer* AcceptFront() {
    Offer* o = offers.front();
    offers.pop_front();
    o->state = Offer::State::kTaken;
    o->waiter->Notify();
    return o;
  }

  void RemoveOffer(Offer* o) {
    for (auto it = offers.begin(); it != offers.end(); ++it) {
      if (*it == o) {
        offers.erase(it);
        return;
      }
    }
  }

  // A receiver that blocks (Recv, Select) registers here. Needs mu.
  void AddReceiverLocked(Waiter* w) {
    waiters.Add(w);
    ++receivers;
    receiver_arrived.notify_all();
  }
  void RemoveReceiverLocked(Waiter* w) {
    waiters.Remove(w);
    --receivers;
    if (receivers == 0) {
      for (Offer* o : offers) {
        if (o->try_only) o->waiter->Notify();
      }
    }
  }
  void AddReceiver(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    AddReceiverLocked(w);
  }
  void RemoveReceiver(Waiter* w) {
    std::lock_guard<std::mutex> lock(mu);
    RemoveReceiverLocked(w);
  }

  std::mutex mu;
  const size_t cap;
  // All guarded by mu.
  std::deque<T> buf;
  std::deque<Offer*> offers;
  std::deque<Direct*> direct;  // receivers blocked in Recv, in arrival order
  size_t receivers = 0;  // receivers blocked now
  std::condition_variable receiver_arrived;  // for WaitReceiver
  bool closed = false;
  WaiterList waiters;  // blocked receivers, woken when a value comes or at close
};

}  // namespace detail

template <class T>
class Chan {
 public:
  // A new channel holding up to `capacity` values (0: hand-off).
  explicit Chan(size_t capacity = 0) : state_(std::make_shared<detail::ChanState<T>>(capacity)) {}

  // Sends v, waiting as long as needed. False when the channel is (or gets)
  // closed before the value was taken; the value is then dropped.
  bool Send(T v) const { return SendImpl(std::move(v), nullptr, std::nullopt, false); }

  // Sends v only when that needs no waiting (see the file comment).
  bool TrySend(T v) const { return SendImpl(std::move(v), nullptr, std::nullopt, true); }

  // Sends v unless `stop` is closed first (or already), the deadline passes
  // first, or the channel is closed. True when the value was delivered.
  bool SendUntil(T v, const Signal& stop) const { return SendImpl(std::move(v), &stop, std::nullopt, false); }
  bool SendUntil(T v, TimePoint deadline) const { return SendImpl(std::move(v), nullptr, deadline, false); }
  bool SendUntil(T v, const Signal& stop, TimePoint deadline) const {
    return SendImpl(std::move(v), &stop, deadline, false);
  }

  // The next value; std::nullopt once the channel is closed and drained.
  std::optional<T> Recv() const { return RecvImpl(std::nullopt); }
  // The next value if one is ready now; otherwise std::nullopt.
  std::optional<T> TryRecv() const { return RecvImpl(TimePoint::min()); }
  // The next value, waiting at most d / until the deadline; std::nullopt when
  // none came in time or the channel is closed and drained.
  std::optional<T> RecvFor(Duration d) const { return RecvImpl(DeadlineAfter(d)); }
  std::optional<T> RecvUntil(TimePoint deadline) const { return RecvImpl(deadline); }

  // Closes the channel; true when this call closed it.
  bool Close() const {
    auto& s = *state_;
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.closed) return false;
    s.closed = true;
    for (auto* o : s.offers) {
      o->state = Offer::State::kClosed;
      o->waiter->Notify();
    }
    s.offers.clear();
    s.waiters.NotifyAll();
    s.receiver_arrived.notify_all();
    return true;
  }

  // Waits until a receiver blocks on the channel (in Recv or a Select) or
  // the channel is closed; true in the first case. A hand-off channel's
  // TrySend succeeds only while a receiver blocks, so whoever starts that
  // receiver can wait here before offering the first value.
  bool WaitReceiver() const {
    auto& s = *state_;
    std::unique_lock<std::mutex> lock(s.mu);
    s.receiver_arrived.wait(lock, [&s] { return s.receivers > 0 || s.closed; });
    return s.receivers > 0;
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->closed;
  }
  // Values buffered now (not counting blocked senders).
  size_t Len() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->buf.size();
  }
  size_t Cap() const { return state_->cap; }

  friend bool operator==(const Chan& a, const Chan& b) { return a.state_ == b.state_; }

 private:
  friend class Select;
  using State = detail::ChanState<T>;
  using Offer = typename State::Offer;

  bool SendImpl(T v, const Signal* stop, std::optional<TimePoint> deadline, bool try_only) const {
    auto& s = *state_;
    if (stop && stop->IsClosed()) return false;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.closed) return false;
    if (s.buf.empty() && s.offers.empty() && !s.direct.empty()) {
      // Nothing is ahead of this value: the first receiver blocked in Recv
      // takes it now. It is woken while mu is held, so it cannot return (and
      // drop its waiter) before the notification is done.
      typename State::Direct* d = s.direct.front();
      s.direct.pop_front();
      d->out->emplace(std::move(v));
      d->given = true;
      s.RemoveReceiverLocked(d->waiter);
      d->waiter->Notify();
      return true;
    }
    if (s.cap > 0 && s.buf.size() < s.cap && s.offers.empty()) {
      s.buf.push_back(std::move(v));
      s.waiters.NotifyAll();
      return true;
    }
    if (try_only && (s.cap > 0 || s.receivers == 0)) return false;
    if (deadline && Clock::now() >= *deadline) return false;

    detail::Waiter w;
    Offer offer{&v, &w, try_only};
    s.offers.push_back(&offer);
    s.waiters.NotifyAll();
    lock.unlock();
    if (stop) stop->state_->Add(&w);

    bool sent = false;
    lock.lock();
    for (;;) {
      if (offer.state == Offer::State::kTaken) {
        sent = true;
        break;
      }
      if (offer.state == Offer::State::kClosed) break;  // Close() already dropped the offer
      bool give_up = (try_only && s.receivers == 0) || (stop && stop->IsClosed()) ||
                     (deadline && Clock::now() >= *deadline);
      if (give_up) {
        s.RemoveOffer(&offer);
        break;
      }
      lock.unlock();
      w.Wait(deadline);
      lock.lock();
    }
    lock.unlock();
    if (stop) stop->state_->Remove(&w);
    return sent;
  }

  std::optional<T> RecvImpl(std::optional<TimePoint> deadline) const {
    auto& s = *state_;
    std::optional<T> out;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.TakeLocked(&out) != State::Take::kEmpty) return out;
    if (deadline && Clock::now() >= *deadline) return out;
    detail::Waiter w;
    typename State::Direct d{&w, &out};
    s.AddReceiverLocked(&w);
    s.direct.push_back(&d);
    for (;;) {
      lock.unlock();
      bool woken = w.Wait(deadline);
      lock.lock();
      if (d.given) return out;  // the sender unregistered this receiver
      if (s.TakeLocked(&out) != State::Take::kEmpty || !woken) break;
    }
    std::erase(s.direct, &d);
    s.RemoveReceiverLocked(&w);
    return out;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tovu::base
