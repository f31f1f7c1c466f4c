/*
 * Builds one broker request from a fragment, or a close request from null, and repeats it while
 * the broker reports itself too busy. Failed calls and refusing acknowledgements both come out as
 * errors, so the status form only has to unwrap the result of the full one.
 */
#include "client/send_envelope_fragment.h"

#include <string>

#include "client/busy_backoff.h"
#include "client/send_envelope_func.h"
#include "nrpc/errors.h"

namespace tovu {

namespace {

// An error with no RPC record in it counts as not busy, which ends the retries at once.
bool TooBusy(const base::Error& err) {
  const nrpc::Error* rec = nrpc::AsRPCError(err);
  return rec != nullptr && rec->Type == nrpc::Error_Type::SERVERTOOBUSY;
}

}  // namespace

base::Result<api::EnvelopeAck> SendEnvelopeFragmentVia(const base::ContextPtr& ctx, const api::BrokerClient& broker,
                                                       Logger* log, const api::ProcessingContext* processing,
                                                       std::string_view output, const api::Envelope* fragment) {
  api::OutputRequest req;
  if (processing != nullptr) req.Context = *processing;
  req.Output = std::string(output);
  req.Close = fragment == nullptr;
  if (fragment != nullptr) req.Envelope = *fragment;

  // Kept outside the retry loop to tell who failed: if the context ends in a pause after a busy
  // reply, this still holds the busy error, the result holds the context's, and nothing is logged.
  base::Error call_error;  // of the last call
  base::Result<api::EnvelopeAck> ack = RetryWhileBusy<api::EnvelopeAck>(
      ctx,
      [&]() -> base::Result<api::EnvelopeAck> {
        base::Result<api::EnvelopeAck> r = broker.Output(req);
        call_error = base::ErrorOf(r);
        return r;
      },
      TooBusy);
  if (!ack) {
    // A send cancelled before or between the calls is no failed call.
    if (ack.error() == call_error && log != nullptr) log->Errorf("Error sending envelope: %s", ack.error());
    return ack;
  }
  if (ack->Status == api::EnvelopeAck_ReceptionStatus::ERROR) return base::Fail(NewEnvelopeRefusal(ack->Reason));
  return ack;
}

base::Result<api::EnvelopeAck_ReceptionStatus> SendEnvelopeFragmentStatusVia(
    const base::ContextPtr& ctx, const api::BrokerClient& broker, Logger* log,
    const api::ProcessingContext* processing, std::string_view output, const api::Envelope* fragment) {
  base::Result<api::EnvelopeAck> ack = SendEnvelopeFragmentVia(ctx, broker, log, processing, output, fragment);
  if (!ack) return base::Fail(ack.error());
  // Never ERROR here, since that status was already turned into a failure.
  return ack->Status;
}

}  // namespace tovu
