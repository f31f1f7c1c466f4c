// HelloWorldEmitter ("demo.helloworld"): emits "<message> - <n>" (n = 1, 2,
// ...) once every "interval" milliseconds until it is shut down.
//
// Settings: "message" (text, required: a missing or empty one is fatal,
// "Missing setting: message"), "interval" (milliseconds, default 1000; below
// 1 Startup fails and starts nothing). Each tick logs "Sending message
// '<text>'" through the actor's own log (local, prefixed, and to the
// director), then emits one envelope holding one message of type
// "demo.simplemessage" with the text as its one item; a failed send is
// logged "send failed: <error>" on the client's log (except one cut short
// by Shutdown) and the loop goes on.
//
// Thread safety: Startup and Shutdown are called by the client, one at a
// time; the loop runs on a task of its own, which Shutdown stops and joins
// (cancelling an emission in flight, see emitter.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/timer.h"
#include "client/actor.h"
#include "client/actor_service.h"
#include "demo/emitter.h"

namespace tovu::demo {

class HelloWorldEmitter final : public StartupShutdown {
 public:
  explicit HelloWorldEmitter(ActorPtr actor);

  // Starts the periodic timer and the loop; fails for an interval below
  // 1 millisecond.
  base::Error Startup() override;
  // Stops the timer and the loop; no error.
  base::Error Shutdown() override;

 private:
  void Run(const base::ContextPtr& ctx, base::Chan<base::TimePoint> ticks);

  const ActorPtr actor_;
  const std::string message_;
  const int64_t interval_;  // milliseconds
  std::unique_ptr<base::Ticker> ticker_;
  EmitterLoop quit_;  // after ticker_: joined before the ticker goes
};

ActorServicePtr NewHelloWorldEmitter(const ActorPtr& actor);

}  // namespace tovu::demo
