// CounterEmitter ("demo.counter"): emits the numbers from "offset" to
// "limit" (both included), one envelope each, one "interval" in
// milliseconds apart, then stops by itself.
//
// Settings: "interval" (milliseconds, default 1), "offset" (default 0),
// "limit" (default 100). Each envelope holds one message of type
// "demo.count" whose one item is the number in decimal digits; the first
// leaves one interval after Startup. The client's log gets "sent <n>" after
// each envelope that was sent, "send failed: <error>" after one that was
// not (except a send cut short by Shutdown); the loop goes on either way.
//
// Thread safety: Startup and Shutdown are called by the client, one at a
// time; the loop runs on a task of its own, which Shutdown stops and joins
// (cancelling an emission in flight, see emitter.h).
#pragma once

#include <cstdint>

#include "client/actor.h"
#include "client/actor_service.h"
#include "demo/emitter.h"

namespace tovu::demo {

class CounterEmitter final : public StartupShutdown {
 public:
  explicit CounterEmitter(ActorPtr actor);

  // Starts the loop unless the offset is past the limit; no error.
  base::Error Startup() override;
  // Stops the loop; no error.
  base::Error Shutdown() override;

 private:
  void Run(const base::ContextPtr& ctx);

  const ActorPtr actor_;
  const int64_t interval_;  // milliseconds
  const int64_t offset_;
  const int64_t limit_;
  int64_t count_;  // the next number; touched only by the loop once started
  EmitterLoop quit_;
};

ActorServicePtr NewCounterEmitter(const ActorPtr& actor);

}  // namespace tovu::demo
