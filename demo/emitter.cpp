/*
 * Runs one cancellable loop task at a time and sends single texts as envelopes, handing failures
 * back as errors.
 */
#include "demo/emitter.h"

#include <utility>

#include "client/emission.h"
#include "envelope/builder.h"
#include "envelope/messages.h"

namespace tovu::demo {

void EmitterLoop::Start(const base::ContextPtr& parent, std::function<void(const base::ContextPtr& ctx)> fn) {
  // Ends and joins an earlier loop first, so a second Start never leaves two running.
  Stop();
  auto [ctx, cancel] = base::WithCancel(parent ? parent : base::Context::Background());
  cancel_ = std::move(cancel);
  task_ = base::Task([ctx, fn = std::move(fn)] { fn(ctx); });
}

void EmitterLoop::Stop() {
  // Cancel before joining: fn may return only once its context ends.
  if (cancel_) cancel_();
  task_.Join();
  cancel_ = nullptr;
}

base::Error EmitText(Actor& actor, const base::ContextPtr& ctx, std::string type, std::string_view text) {
  auto env = envelope::NewEnvelope({envelope::MustNewTextMessage(std::move(type), text)});
  if (!env) return env.error();
  return base::ErrorOf(actor.Emit(ctx, std::move(*env)));
}

}  // namespace tovu::demo
