// HelloWorker ("demo.hello"): answers each message of its input "default"
// with a message of the same type on its output "default", each item
// "<item>" becoming "Hello <item>".
//
// The output streams while it is being filled: a send task sends it as it
// grows, and each output message is added before its items are written. A
// missing input ("No such input"), a failure to read the input or to fill
// the output ends the request with that error; a failed send with "could not
// send the envelope: <error>".
//
// Thread safety: Process runs once per request, one request at a time; it
// joins its send task before it returns.
#pragma once

#include "client/actor_service.h"

namespace tovu::demo {

class HelloWorker final : public ActorProcessService {
 public:
  base::Error Process(const ActorProcessingContextPtr& apc) override;
};

ActorServicePtr NewHelloWorker(const ActorPtr& actor);

}  // namespace tovu::demo
