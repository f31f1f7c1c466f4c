#include "client/send_envelope.h"

#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "client/legacy_envelope_sender.h"
#include "envelope/iterate.h"

namespace tovu {

namespace {

// Follows the message list, declaring each event on the cutter and starting
// its message task; every error is posted to `errors` (a hand-off the pump
// drains to the end). Closes `errors` once every message task has ended.
void Walk(envelope::Envelope& env, LegacyEnvelopeSender& cutter, base::Chan<base::Error> errors) {
  base::TaskGroup messages;
  base::Error err = envelope::ForEachMessage(env, [&](const envelope::MessagePtr& m) -> base::Error {
    record::UUID id = m->ID();
    if (base::Error err = cutter.AddEventWithID(id, m->MsgType())) return err;
    messages.Start([m, id, &cutter, errors]() mutable {
      // Whatever the producer queued since the last call goes to the
      // cutter at once: one lock and one limit check per batch, not per item.
      base::Error err = envelope::ForEachChunkBatch(
          *m, [&](std::vector<base::Bytes>&& items) { return cutter.AddEventItems(id, items); });
      if (err) errors.Send(err);
      if (base::Error close_err = cutter.CloseEvent(id, m->Checksum())) errors.Send(close_err);
    });
    return nullptr;
  });
  if (err) errors.Send(err);
  cutter.FreezeEventList();
  messages.JoinAll();
  errors.Close();
}

}  // namespace

base::Error SendEnvelope(const base::ContextPtr& ctx, envelope::Envelope& env, int64_t max_size,
                         base::Duration max_delay, int64_t max_items, SendEnvelopeFunc send) {
  base::Chan<base::Error> errors(0);
  auto cutter = NewLegacyEnvelopeSenderWithIDs(env.ID(), {}, {}, max_size, std::move(send), ctx);
  cutter->SetMaxDelay(max_delay);
  cutter->SetMaxItems(max_items);

  base::Task walker([&env, &cutter, errors] { Walk(env, *cutter, errors); });

  base::Error result;
  std::optional<base::Error> posted;
  switch (base::Select().Recv(errors, &posted).Closed(ctx->Done()).Wait()) {
    case 0:
      if (posted) {
        cutter->Cancel();
        result = *posted;
      } else {
        result = cutter->Close();
      }
      break;
    default:
      result = ctx->Err();
      env.CloseWithError(result);
      cutter->Cancel();
      break;
  }
  // Release every other poster; the walker closes the queue once all
  // message tasks have ended.
  while (errors.Recv()) {
  }
  walker.Join();
  return result;
}

}  // namespace tovu
