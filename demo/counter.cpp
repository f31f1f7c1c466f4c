#include "demo/counter.h"

#include <ratio>
#include <utility>

#include "base/format.h"
#include "base/select.h"
#include "client/client.h"

namespace tovu::demo {

CounterEmitter::CounterEmitter(ActorPtr actor)
    : actor_(std::move(actor)),
      interval_(actor_->GetIntSettingD("interval", 1)),
      offset_(actor_->GetIntSettingD("offset", 0)),
      limit_(actor_->GetIntSettingD("limit", 100)),
      count_(offset_) {}

base::Error CounterEmitter::Startup() {
  if (count_ > limit_) return nullptr;
  quit_.Start(actor_->GetClient()->Context(), [this](const base::ContextPtr& ctx) { Run(ctx); });
  return nullptr;
}

base::Error CounterEmitter::Shutdown() {
  quit_.Stop();
  return nullptr;
}

void CounterEmitter::Run(const base::ContextPtr& ctx) {
  const base::Duration interval = SaturatedDuration<std::milli>(interval_);
  const auto& log = actor_->GetClient()->Log();
  for (;;) {
    // A fresh wait each round: the interval counts from the end of the
    // previous send.
    if (base::Select().Closed(ctx->Done()).Timeout(interval).Wait() == 0 || ctx->Err()) return;
    base::Error err = EmitText(*actor_, ctx, "demo.count", base::Sprintf("%d", count_));
    if (!err) {
      log->Noticef("sent %d", count_);
    } else if (!ctx->Err()) {  // a send cut short by Shutdown is no failure to report
      log->Errorf("send failed: %s", err);
    }
    if (count_ >= limit_ || ctx->Err()) return;
    ++count_;
  }
}

ActorServicePtr NewCounterEmitter(const ActorPtr& actor) { return std::make_shared<CounterEmitter>(actor); }

}  // namespace tovu::demo
