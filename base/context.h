// Context: cancellation that flows from callers to the work they start.
//
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   ... Select().Recv(replies, &r).Closed(ctx->Done()).Wait() ...
//   if (ctx->Err() == ErrDeadlineExceeded) ...
//   cancel();   // always, once the work is over: frees the timer at once
//
// A context ends once, with an error saying why: ErrCanceled ("context
// canceled") when a cancel function was called, ErrDeadlineExceeded ("context
// deadline exceeded") when its deadline passed. Until then Err() is no error.
// A context made from a parent ends when the parent ends, with the parent's
// error and cause. Background() never ends.
//
// Cancel functions may be called any number of times, from any thread; only
// the first call counts. A context that ends (or is destroyed) removes itself
// from its parent, so a long-lived parent keeps no trace of the children
// that came and went. Deadlines use the timer service (base/timer.h), not a
// thread per context.
//
// Ending a context runs, on the thread that ends it (a caller of a cancel
// function, or the timer thread for a deadline), the endings of its children
// and the functions given to AfterFunc. So: call cancel functions without
// holding a lock that an AfterFunc function takes, and keep AfterFunc
// functions short and non-blocking.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace tovu::base {

inline const Error ErrCanceled = Error::New("context canceled");
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context;
class Timer;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
// Cancels with a cause; no error as the cause means ErrCanceled.
using CancelCauseFunc = std::function<void(Error cause)>;

class Context {
  struct Private {};

 public:
  // The root context: never ends, has no deadline.
  static ContextPtr Background();

  // Closed when the context ends (a read-only view).
  Signal Done() const { return done_.ReadOnly(); }
  // No error while the context runs; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Why the context ended: the cause given to a CancelCauseFunc (of this
  // context or an ancestor), else the same as Err(); no error while running.
  Error Cause() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  Context(Private, ContextPtr parent, std::optional<TimePoint> deadline);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 private:
  friend std::pair<ContextPtr, CancelCauseFunc> WithCancelCause(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
  friend std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn);
  friend class ContextTestPeer;  // counts registrations in tests
  using Hook = std::function<void(const Error& err, const Error& cause)>;

  // A child linked to its parent; before_link (if any) runs on the new
  // context before the parent can reach it.
  static ContextPtr MakeChild(const ContextPtr& parent, std::optional<TimePoint> deadline,
                              std::function<void(const ContextPtr&)> before_link);
  // Runs hook when this context ends (at once, on this thread, when it has
  // ended already). Returns an id for RemoveHook, 0 when there is nothing to
  // remove (ended already, or a context that never ends).
  uint64_t AddHook(Hook hook);
  // True when the hook was removed before it ran.
  bool RemoveHook(uint64_t id);
  void End(Error err, Error cause);

  const bool can_end_;
  const ContextPtr parent_;
  const std::optional<TimePoint> deadline_;
  Signal done_;
  std::unique_ptr<Timer> timer_;  // the deadline's; set before the context is shared

  mutable std::mutex mu_;
  // Guarded by mu_.
  Error err_;
  Error cause_;
  std::map<uint64_t, Hook> hooks_;
  uint64_t next_hook_ = 1;
  uint64_t parent_hook_ = 0;  // this context's hook in its parent
};

// A child that also ends when `cancel` is called.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// The same, with a cause that Cause() reports (Err() is ErrCanceled).
std::pair<ContextPtr, CancelCauseFunc> WithCancelCause(const ContextPtr& parent);
// A child that also ends at `deadline` (with ErrDeadlineExceeded) or when
// `cancel` is called. A parent deadline that is earlier stays in force.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

// Runs fn once when ctx ends (see the file comment for the thread it runs
// on); at once, on this thread, when ctx has ended already. The returned
// function unregisters fn: true when that prevented it from running.
std::function<bool()> AfterFunc(const ContextPtr& ctx, std::function<void()> fn);

}  // namespace tovu::base
