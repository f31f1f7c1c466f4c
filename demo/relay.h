// RelayWorker ("demo.relay"): after "processing-duration" seconds (default
// 1) forwards its input "default" to its output "default" by the envelope's
// identifier, without reading it.
//
// A request whose context ends before the duration has passed is not
// forwarded and ends without error. The forward's outcome goes to the
// request's log (locally and to the director): "Successfully forwarded the
// envelope", or "Something wrong happened. err=<error>", in which case the
// request ends with that error.
//
// Thread safety: Process runs once per request, one request at a time.
#pragma once

#include "base/clock.h"
#include "client/actor_service.h"

namespace tovu::demo {

class RelayWorker final : public ActorProcessService {
 public:
  explicit RelayWorker(const ActorPtr& actor);

  base::Error Process(const ActorProcessingContextPtr& apc) override;

 private:
  const base::Duration interval_;  // the processing duration
};

ActorServicePtr NewRelayWorker(const ActorPtr& actor);

}  // namespace tovu::demo
