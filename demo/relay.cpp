/*
 * Delays an envelope and then hands it on: the constructor fixes the wait from the actor's
 * settings, and each Process call spends it in a select that the request's context can cut short.
 */
#include "demo/relay.h"

#include <memory>
#include <ratio>

#include "base/select.h"
#include "client/actor.h"
#include "client/processing_context.h"
#include "demo/emitter.h"

namespace tovu::demo {

RelayWorker::RelayWorker(const ActorPtr& actor)
    : interval_(SaturatedDuration<std::ratio<1>>(actor->GetIntSettingD("processing-duration", 1))) {}

base::Error RelayWorker::Process(const ActorProcessingContextPtr& apc) {
  // Index 0 is the context's signal, the first case added; a timeout gives another value and goes
  // on to the forward.
  if (base::Select().Closed(apc->Context->Done()).Timeout(interval_).Wait() == 0) return nullptr;
  if (base::Error err = apc->ForwardInput("default", "default")) {
    apc->Errorf("Something wrong happened. err=%s", err);
    return err;
  }
  apc->Noticef("Successfully forwarded the envelope");
  return nullptr;
}

ActorServicePtr NewRelayWorker(const ActorPtr& actor) { return std::make_shared<RelayWorker>(actor); }

}  // namespace tovu::demo
