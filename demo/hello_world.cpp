/*
 * Sends a numbered text at each tick of a timer. Startup creates the ticker and passes its channel
 * to the loop task, where Run waits for a tick or the end of the context. Shutdown stops the
 * ticker, then cancels and joins the loop.
 */
#include "demo/hello_world.h"

#include <optional>
#include <ratio>
#include <utility>

#include "base/format.h"
#include "base/select.h"
#include "client/client.h"

namespace tovu::demo {

HelloWorldEmitter::HelloWorldEmitter(ActorPtr actor)
    : actor_(std::move(actor)),
      message_(actor_->MustGetStringSetting("message")),
      interval_(actor_->GetIntSettingD("interval", 1000)) {}

base::Error HelloWorldEmitter::Startup() {
  if (interval_ < 1) return base::Errorf("Invalid interval %d: it must be at least 1 millisecond", interval_);
  ticker_ = std::make_unique<base::Ticker>(SaturatedDuration<std::milli>(interval_));
  base::Chan<base::TimePoint> ticks = ticker_->C();
  quit_.Start(actor_->GetClient()->Context(),
              [this, ticks](const base::ContextPtr& ctx) { Run(ctx, ticks); });
  return nullptr;
}

base::Error HelloWorldEmitter::Shutdown() {
  // Null when Startup refused the interval.
  if (ticker_) ticker_->Stop();
  quit_.Stop();
  return nullptr;
}

void HelloWorldEmitter::Run(const base::ContextPtr& ctx, base::Chan<base::TimePoint> ticks) {
  const auto& log = actor_->GetClient()->Log();
  // n grows after a failed send too: if 2 fails, the next text ends in 3 and 2 is not retried.
  for (int64_t n = 1;; ++n) {
    std::optional<base::TimePoint> tick;
    // Index 0 is the tick; the context is checked again because both cases may be ready at once.
    if (base::Select().Recv(ticks, &tick).Closed(ctx->Done()).Wait() != 0 || !tick || ctx->Err()) return;
    std::string text = base::Sprintf("%s - %d", message_, n);
    actor_->Log().Noticef("Sending message '%s'", text);
    base::Error err = EmitText(*actor_, ctx, "demo.simplemessage", text);
    if (ctx->Err()) return;  // a send cut short by Shutdown is no failure to report
    if (err) log->Errorf("send failed: %s", err);
  }
}

ActorServicePtr NewHelloWorldEmitter(const ActorPtr& actor) { return std::make_shared<HelloWorldEmitter>(actor); }

}  // namespace tovu::demo
