// Turning a whole streaming envelope into one bus record.
//
// CompleteWithContext reads every message to its end, one reader task per
// message, and returns the record (Last set, EventIDs in message order,
// events in the order their readers finished, Index 1, items shared). When
// the context ends first the envelope is closed with the context's error,
// which ends every unfinished message; the call then fails with it unless
// everything had already arrived. The first read error closes the envelope
// and is returned. Every task the call starts has ended when it returns.
//
// Thread safety: the caller must be the envelope's only consumer.
#pragma once

#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "envelope/envelope.h"

namespace tovu::envelope {

base::Result<api::Envelope> CompleteWithContext(const base::ContextPtr& ctx, Envelope& env);
// CompleteWithContext under a deadline d after the call.
base::Result<api::Envelope> Complete(Envelope& env, base::Duration d);

}  // namespace tovu::envelope
