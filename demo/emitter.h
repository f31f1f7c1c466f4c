// What the two demonstration emitters share: the loop task that Shutdown
// stops, the emission of one text, and settings counted in time units.
//
//   EmitterLoop loop;
//   loop.Start(actor->GetClient()->Context(), [](const base::ContextPtr& ctx) {
//     while (!ctx->Err()) EmitText(*actor, ctx, "demo.count", "1");
//   });
//   ...
//   loop.Stop();   // cancels ctx, then joins the task
//
// The loop's context derives from the one given to Start (the client's, so
// a client that shuts down ends it too). Stop cancels it, which also ends
// an emission in flight, the broker call in progress included: a stop does
// not wait for the broker's answer or the RPC time-out.
//
// Thread safety: Start and Stop are called by the service's owner (the
// client's start and stop of services), one at a time; the loop runs on its
// own task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "client/actor.h"

namespace tovu::demo {

class EmitterLoop {
 public:
  EmitterLoop() = default;
  EmitterLoop(const EmitterLoop&) = delete;
  EmitterLoop& operator=(const EmitterLoop&) = delete;
  ~EmitterLoop() { Stop(); }

  // Runs fn on a task of its own with a new context derived from parent.
  void Start(const base::ContextPtr& parent, std::function<void(const base::ContextPtr& ctx)> fn);
  // Cancels the loop's context and waits until fn has returned; nothing
  // when no loop was started (or it was stopped already).
  void Stop();
  bool Started() const { return task_.Joinable(); }

 private:
  base::CancelFunc cancel_;
  base::Task task_;
};

// One envelope holding one message of `type` whose one item is `text`, sent
// on the actor's output "default"; returns once it is sent, or with the
// error (the context's when it ends first).
base::Error EmitText(Actor& actor, const base::ContextPtr& ctx, std::string type, std::string_view text);

// n units of Period as a Duration, saturated at the ends of its range.
template <class Period>
base::Duration SaturatedDuration(int64_t n) {
  using Unit = std::chrono::duration<int64_t, Period>;
  constexpr int64_t kMax = std::chrono::duration_cast<Unit>(base::Duration::max()).count();
  constexpr int64_t kMin = std::chrono::duration_cast<Unit>(base::Duration::min()).count();
  if (n >= kMax) return base::Duration::max();
  if (n <= kMin) return base::Duration::min();
  return std::chrono::duration_cast<base::Duration>(Unit(n));
}

}  // namespace tovu::demo
