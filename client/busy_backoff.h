// Waiting out a broker that answers "too busy".
//
// BusyBackoff gives the pauses between the calls of one request: the first is
// 50 ms; after each pause that is below 10 s the next one is 1.5 times as
// long, counted in whole nanoseconds and rounded down: 50 ms, 75 ms,
// 112.5 ms, 168.75 ms, ... 9.730975338 s, then 14.596463007 s for every
// further retry. There is no limit on the number of pauses.
//
// RetryWhileBusy repeats a call while it fails with a busy answer, pausing by
// BusyBackoff between calls. A pause ends early when ctx ends (the send was
// cancelled), and so does the whole retry, with the context's error; a
// context that has ended before the first call makes no call at all.
//
// Thread safety: BusyBackoff is a plain value; RetryWhileBusy runs on the
// caller's task.
#pragma once

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu {

class BusyBackoff {
 public:
  // The pause to make now; the following call gives the next one.
  base::Duration Next() {
    base::Duration pause = next_;
    if (next_ < std::chrono::seconds(10)) next_ = base::Duration(next_.count() * 3 / 2);
    return pause;
  }

 private:
  base::Duration next_ = std::chrono::milliseconds(50);
};

// `pause` makes one pause and tells whether it ran to its end (false: stop
// retrying); by default it waits the pause out unless ctx ends first.
template <class T>
base::Result<T> RetryWhileBusy(const base::ContextPtr& ctx, const std::function<base::Result<T>()>& call,
                               const std::function<bool(const base::Error&)>& is_busy,
                               const std::function<bool(base::Duration)>& pause = nullptr) {
  BusyBackoff backoff;
  for (;;) {
    if (base::Error err = ctx->Err()) return base::Fail(err);
    base::Result<T> r = call();
    if (r || !is_busy(r.error())) return r;
    base::Duration d = backoff.Next();
    bool waited = pause ? pause(d) : !ctx->Done().WaitFor(d);
    if (!waited) return base::Fail(ctx->Err() ? ctx->Err() : r.error());
  }
}

}  // namespace tovu
