// SendEnvelopeFragmentVia: one envelope fragment, or the close request of an
// output, to the broker's Output call of an actor.
//
// The request carries the processing context when one is given, the output
// name, Close exactly when no fragment is given, and the fragment (a copy
// that shares its items' bytes). While the broker answers with an RPC error
// of type SERVERTOOBUSY the same request is sent again after the pauses of
// BusyBackoff, without limit; the pauses end early, and the send fails with
// the context's error, when `ctx` ends (the send was cancelled). Any other
// failed call is logged on `log` with "Error sending envelope: %s" and
// returned. An acknowledgement with status ERROR fails with a refusal error
// (IsEnvelopeRefusal) whose text is the acknowledgement's reason; it is not
// logged.
//
// Thread safety: holds no lock of its own and runs on the caller's task;
// callers serialise the fragments of one envelope (the cutter's lock does).
#pragma once

#include <string_view>

#include "api/broker_client.h"
#include "api/tovu.rec.h"
#include "base/context.h"
#include "base/result.h"
#include "client/logger.h"

namespace tovu {

base::Result<api::EnvelopeAck> SendEnvelopeFragmentVia(const base::ContextPtr& ctx, const api::BrokerClient& broker,
                                                       Logger* log, const api::ProcessingContext* processing,
                                                       std::string_view output, const api::Envelope* fragment);

// The same, giving the acknowledged status: the form a SendEnvelopeFunc
// returns.
base::Result<api::EnvelopeAck_ReceptionStatus> SendEnvelopeFragmentStatusVia(
    const base::ContextPtr& ctx, const api::BrokerClient& broker, Logger* log,
    const api::ProcessingContext* processing, std::string_view output, const api::Envelope* fragment);

}  // namespace tovu
