/*
 * Collects a streaming envelope into one api::Envelope in memory. The calling task takes the
 * messages in turn and starts a reader task for each, which gathers the chunks and appends an
 * event under mu. A watcher task fails the envelope when the context ends first. The tasks are
 * joined before the function returns, since they refer to its locals.
 */
#include "envelope/complete.h"

#include <mutex>

#include "base/select.h"
#include "base/signal.h"
#include "base/task.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"

namespace tovu::envelope {

base::Result<api::Envelope> CompleteWithContext(const base::ContextPtr& ctx, Envelope& env) {
  base::Signal returned;
  base::Task watcher([&ctx, &env, returned] {
    int fired = base::Select().Closed(ctx->Done()).Closed(returned).Wait();
    // Both signals may be closed when the select wakes; the second check then leaves a finished
    // envelope alone.
    if (fired == 0 && !returned.IsClosed()) env.CloseWithError(ctx->Err());
  });

  api::Envelope result;
  result.ID = env.ID();
  result.Last = true;
  std::mutex mu;          // guards result and first_err
  base::Error first_err;  // the first reader's error
  base::Error list_err;   // the message list's error
  base::TaskGroup readers;
  for (;;) {
    auto next = env.NextMessage(true);
    if (!next) {
      if (next.error() != ErrEOF) list_err = next.error();
      break;
    }
    MessagePtr m = *next;
    if (!m) continue;
    {
      std::lock_guard<std::mutex> lock(mu);
      // EventIDs follows the list order, while Events follows the order in which readers finish:
      // messages A and B give IDs A, B but events B, A when B ends first.
      result.EventIDs.push_back(m->ID());
    }
    base::Error started = readers.Start([m, &mu, &first_err, &result, &env] {
      auto r = m->ChunkReader();
      auto chunks = ReadAllChunks(*r);
      record::Checksum checksum = m->Checksum();
      // Locked only after the reading, so a slow message does not hold up the others.
      std::lock_guard<std::mutex> lock(mu);
      if (!chunks) {
        // Only the first error is kept, as failing the envelope can make other readers fail in
        // turn.
        if (!first_err) {
          first_err = chunks.error();
          env.CloseWithError(first_err);
        }
        return;
      }
      api::Event ev;
      ev.ID = m->ID();
      ev.Type = m->MsgType();
      ev.Index = 1;
      ev.ItemCount = chunks->size();
      ev.Checksum = checksum;
      ev.Items = std::move(*chunks);
      result.Events.push_back(std::move(ev));
    });
    if (started) {
      // No reader for this message: the envelope cannot be completed.
      std::lock_guard<std::mutex> lock(mu);
      if (!first_err) {
        first_err = started;
        env.CloseWithError(first_err);
      }
      break;
    }
  }
  // The order matters: the watcher stays active while readers may still be waiting, and it is
  // released before its Join, which would otherwise last until the context ends.
  readers.JoinAll();
  returned.Close();
  watcher.Join();
  // A reader's error comes first because it was also used to fail the envelope, so the list's
  // error may be just its echo.
  if (first_err) return base::Fail(first_err);
  if (list_err) return base::Fail(list_err);
  return result;
}

base::Result<api::Envelope> Complete(Envelope& env, base::Duration d) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  auto result = CompleteWithContext(ctx, env);
  cancel();
  return result;
}

}  // namespace tovu::envelope
