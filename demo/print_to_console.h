// PrintToConsoleConsumer ("demo.print-to-console"): logs every item of every
// message of every input, "print-to-console - <type>: <item>", on the
// client's log (unprefixed, local only).
//
// Inputs are read in the request's order, each message as it arrives. The
// messages are printed by a few printer tasks (at most kMaxPrinters at once;
// more messages wait for a free printer), one message per printer at a time,
// so the lines of one message keep their order while those of different
// messages may interleave. Process returns only after every printer has
// ended: with the error of an input that cannot be read or of its message
// loop, else with the first error met while reading the items of a message,
// else with none.
//
// Thread safety: Process runs once per request, one request at a time; it
// joins its printers before it returns.
#pragma once

#include <cstddef>

#include "client/actor_service.h"

namespace tovu::demo {

class PrintToConsoleConsumer final : public ActorProcessService {
 public:
  static constexpr size_t kMaxPrinters = 8;

  base::Error Process(const ActorProcessingContextPtr& apc) override;
};

ActorServicePtr NewPrintToConsoleConsumer(const ActorPtr& actor);

}  // namespace tovu::demo
