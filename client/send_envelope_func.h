// What every send path of an envelope shares: the function that hands one
// fragment to the bus, the refusal it may report, and the default limits.
//
// A SendEnvelopeFunc sends one fragment (nullptr asks the broker to close the
// output without an envelope) and returns the acknowledged status. `ctx`
// ends when the send is no longer wanted (the envelope was cancelled, or the
// pump's context ended): a function that waits, for instance out a busy
// broker, stops waiting then and fails with the context's error. The owner
// of a fragment cutter supplies it; the cutter calls it under its own lock,
// so the calls for one envelope never overlap.
//
// When the bus refuses the envelope (an acknowledgement with status ERROR)
// the function fails with a refusal error: its text is the bus's reason, and
// IsEnvelopeRefusal tells it from a transport failure.
//
// A FragmentBoundFunc goes with a send function: the largest fragment, in
// encoded bytes of the record Envelope, that one send can carry now (the
// request that carries it must fit the connection's maximum payload); 0 or
// less when no bound is known. A cutter asks it at every cut, under its own
// lock, so it must be cheap and must not wait.
//
// Thread safety: the variables are plain; set them before any send starts
// (start-up, or a test's set-up). The functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu {

using SendEnvelopeFunc = std::function<base::Result<api::EnvelopeAck_ReceptionStatus>(
    const base::ContextPtr& ctx, const api::Envelope* fragment)>;

using FragmentBoundFunc = std::function<int64_t()>;

// The largest encoded fragment that one OutputRequest with this processing
// context (nullptr: none) and output name carries within max_payload bytes;
// 0 when max_payload is 0 or less (not known).
int64_t FragmentBoundWithin(int64_t max_payload, const api::ProcessingContext* processing, std::string_view output);

// Item limit per event entry of a fragment, handed to cutters by the senders.
inline int64_t DefaultMaxChunksByFragment = 1000;
// Keep-alive delay handed to cutters by the senders: a fragment goes out
// when nothing was sent for this long.
inline base::Duration EnvelopeSenderDefaultDelay = std::chrono::seconds(10);

// The bus refused the envelope; the error's text is the reason.
struct EnvelopeRefusal {
  static constexpr std::string_view kTypeName = "tovu.EnvelopeRefusal";
  std::string Reason;
  std::string ErrorText() const { return Reason; }
};

base::Error NewEnvelopeRefusal(std::string reason);
bool IsEnvelopeRefusal(const base::Error& err);

}  // namespace tovu
