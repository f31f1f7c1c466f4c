// Envelope retrieval: the remaining fragments of an envelope streamed from
// the bus's envelope storage into a reassembly or a receiver, each on a task
// of the client's group. A task stops with the caller's context and with
// the client's own (at Shutdown).
#include <memory>
#include <utility>

#include "base/context.h"
#include "client/client.h"
#include "nrpc/nats_errors.h"

namespace tovu {

namespace {

// A context that ends with `caller` and with `client`; the returned function
// cancels it and unhooks it from the client's context.
std::pair<base::ContextPtr, std::function<void()>> BoundContext(const base::ContextPtr& caller,
                                                               const base::ContextPtr& client) {
  auto [ctx, cancel] = base::WithCancel(caller ? caller : base::Context::Background());
  auto unhook = base::AfterFunc(client, cancel);
  return {ctx, [cancel, unhook] {
            unhook();
            cancel();
          }};
}

}  // namespace

base::Result<std::shared_ptr<envelope::BuilderFromFragment>> Client::ReceiveEnvelope(
    const base::ContextPtr& ctx, std::string_view clientKind, std::string_view clientID, const record::UUID& envelopeID,
    const api::Envelope* fragment, const api::EnvelopePosition* position) {
  auto reassembly = envelope::NewFromFragments(envelopeID);
  api::EnvelopePosition from;
  if (fragment != nullptr) {
    if (base::Error err = reassembly->Add(std::make_shared<const api::Envelope>(*fragment))) return base::Fail(err);
    if (position == nullptr && !reassembly->Complete()) {
      const char* text = "No position passed, cannot retrieve the envelope remainings";
      reassembly->Cancel(base::Error::New(text));
      return base::Fail(base::Error::New(text));
    }
    if (position != nullptr) from = *position;
  } else {
    from.EnvelopeID = envelopeID;
    from.Start = true;
  }
  if (reassembly->Complete()) return reassembly;

  auto [task_ctx, stop] = BoundContext(ctx, ctx_);
  base::Error started = Go([this, reassembly, task_ctx = task_ctx, stop = stop, kind = std::string(clientKind),
                            id = std::string(clientID), from](const base::ContextPtr&) {
    auto [stream_ctx, cancel_stream] = base::WithCancel(task_ctx);
    auto api = API();
    base::Error err = nrpc::ErrConnectionClosed;
    if (api) {
      err = api->EnvelopeStorage->Retrieve(
          stream_ctx, kind, id, from, [&](const base::ContextPtr&, api::EnvelopeFragmentAndPosition&& rep) {
            if (!rep.Fragment) return;
            if (reassembly->Add(std::make_shared<const api::Envelope>(std::move(*rep.Fragment)))) cancel_stream();
          });
    }
    if (err) {
      reassembly->Cancel(err);
    } else if (!reassembly->Complete()) {
      reassembly->Cancel(base::Error::New("Some fragments were not received"));
    }
    cancel_stream();
    stop();
  });
  if (started) {
    reassembly->Cancel(started);
    stop();
  }
  return reassembly;
}

std::shared_ptr<EnvelopeReceiver> Client::RetrieveEnvelope(const base::ContextPtr& ctx, std::string_view clientKind,
                                                           std::string_view clientID, const record::UUID& envelopeID) {
  auto receiver = NewEnvelopeReceiverSimple(envelopeID);
  api::EnvelopePosition from;
  from.EnvelopeID = envelopeID;
  from.Start = true;
  auto [task_ctx, stop] = BoundContext(ctx, ctx_);
  base::Error started = Go([this, receiver, task_ctx = task_ctx, stop = stop, kind = std::string(clientKind),
                            id = std::string(clientID), from](const base::ContextPtr&) {
    auto [stream_ctx, cancel_stream] = base::WithCancel(task_ctx);
    auto api = API();
    base::Error err = nrpc::ErrConnectionClosed;
    if (api) {
      err = api->EnvelopeStorage->Retrieve(
          stream_ctx, kind, id, from, [&](const base::ContextPtr&, api::EnvelopeFragmentAndPosition&& rep) {
            if (!rep.Fragment) return;
            if (base::Error add_err = receiver->AddFragment(*rep.Fragment)) {
              cancel_stream();
              receiver->SetError(add_err);
            }
          });
    }
    if (err) {
      receiver->SetError(err);
    } else if (base::Error fin = receiver->Finalize()) {
      log_->Errorf("Error finalizing the envelope receiver: %s", fin);
    }
    cancel_stream();
    stop();
  });
  if (started) {
    receiver->SetError(started);
    stop();
  }
  return receiver;
}

base::Result<std::shared_ptr<EnvelopeReceiver>> Client::RetrieveEnvelopeFrom(const base::ContextPtr& ctx,
                                                                             std::string_view clientKind,
                                                                             std::string_view clientID,
                                                                             api::Envelope fragment,
                                                                             api::EnvelopePosition position) {
  auto reassembly = ReceiveEnvelope(ctx, clientKind, clientID, fragment.ID, &fragment, &position);
  if (!reassembly) return base::Fail(reassembly.error());
  return NewEnvelopeReceiverFromBuilder(std::string(), std::move(*reassembly));
}

}  // namespace tovu
