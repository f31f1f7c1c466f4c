// SendEnvelope: the send pump that carries a streaming envelope to the bus.
//
// It feeds the envelope's messages and items, as they arrive, into a fragment
// cutter (LegacyEnvelopeSender) that cuts and sends fragments on its own
// limits, and closes the cutter (final fragment, acceptance check) once the
// envelope and all its messages have ended. The caller's thread follows the
// message list and declares each event; each message's items go to the
// cutter, each time all those queued so far in one call, then the event is
// closed with the message's checksum. A message followed by another, or
// declared while the list is still open, is handed on at once: every stream
// message goes to the send's one pump task, which each message tells when
// it changed and which then hands over what it holds without waiting for
// more; a message that is complete when it comes (SimpleMessage) is pumped
// on the caller's thread; a message of another type, which cannot tell its
// changes, gets a task of its own. The last message of an ended list is
// pumped on the caller's thread, once the event list was frozen. So a send
// of stream and simple messages runs on at most one thread besides the
// caller's (the cutter's keep-alive aside), whatever its number of events,
// open or not. The cutter cuts while over its
// limits, so a batch is cut as the same items one by one would be. Items of
// different events interleave in fragments in the order they arrive; the
// items of one event keep their order.
//
// `bound` (may be empty: no bound) gives the cutter the largest fragment one
// send carries (LegacyEnvelopeSender::SetFragmentBound).
//
// Returns no error once the bus accepted the envelope; otherwise the first
// error of: the walk, adding or sending an item, closing an event (for
// instance envelope::ErrCheckum), the cutter's Close, or the context's end.
// On an error the cutter is cancelled (nothing more is sent) and the pump
// waits for the producer to end the envelope's messages; when ctx ends the
// envelope is closed with the context's error (on the thread that ends ctx),
// which ends them. Every task the send starts has ended when it returns.
//
// Thread safety: the caller must be the envelope's only consumer, and owns
// the watcher (StreamMessage::SetWatcher) of each stream message: the send
// sets one on each message it hands to its pump, which the producer's
// writes run (it takes the pump's lock for a moment), and removes it once
// the message has been pumped to its end.
#pragma once

#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/send_envelope_func.h"
#include "envelope/envelope.h"

namespace tovu {

base::Error SendEnvelope(const base::ContextPtr& ctx, envelope::Envelope& env, int64_t max_size,
                         base::Duration max_delay, int64_t max_items, SendEnvelopeFunc send,
                         FragmentBoundFunc bound = {});

}  // namespace tovu
