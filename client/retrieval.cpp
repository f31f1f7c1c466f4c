// Envelope retrieval: the remaining fragments of an envelope streamed from
// the bus's envelope storage into a reassembly or a receiver, each on a task
// of the client's group. A task stops with the caller's context and with
// the client's own (at Shutdown).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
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

// Streams an envelope from `from` out of the envelope storage, on a task of
// `client` that ends with the caller's context and with the client's. The
// sink is the only thing that differs between the retrievals:
// take(fragment, stop) gets each fragment in the order the storage sends it,
// on the task (stop() ends the stream, for a fragment the sink refused);
// end(err) gets, after the stream, its error or nullptr when it ended
// normally, and is also told when no task could be started (on the calling
// thread then).
template <class Take, class End>
void StartRetrieval(Client& client, const base::ContextPtr& ctx, std::string_view kind, std::string_view id,
                    const api::EnvelopePosition& from, Take take, End end) {
  auto [task_ctx, stop] = BoundContext(ctx, client.Context());
  base::Error started = client.Go([&client, task_ctx = task_ctx, stop = stop, kind = std::string(kind),
                                   id = std::string(id), from, take, end](const base::ContextPtr&) {
    auto [stream_ctx, cancel_stream] = base::WithCancel(task_ctx);
    auto api = client.API();
    base::Error err = nrpc::ErrConnectionClosed;
    if (api) {
      err = api->EnvelopeStorage->Retrieve(
          stream_ctx, kind, id, from, [&](const base::ContextPtr&, api::EnvelopeFragmentAndPosition&& rep) {
            if (rep.Fragment) take(std::move(*rep.Fragment), cancel_stream);
          });
    }
    end(err);
    cancel_stream();
    stop();
  });
  if (started) {
    end(started);
    stop();
  }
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

  StartRetrieval(
      *this, ctx, clientKind, clientID, from,
      // A fragment that fails has cancelled the reassembly with its error,
      // which is the one its readers get.
      [reassembly](api::Envelope&& frag, const std::function<void()>& stop) {
        if (reassembly->Add(std::make_shared<const api::Envelope>(std::move(frag)))) stop();
      },
      [reassembly](const base::Error& err) {
        if (err) {
          reassembly->Cancel(err);
        } else if (!reassembly->Complete()) {
          reassembly->Cancel(base::Error::New("Some fragments were not received"));
        }
      });
  return reassembly;
}

std::shared_ptr<EnvelopeReceiver> Client::RetrieveEnvelope(const base::ContextPtr& ctx, std::string_view clientKind,
                                                           std::string_view clientID, const record::UUID& envelopeID) {
  auto receiver = NewEnvelopeReceiverSimple(envelopeID);
  api::EnvelopePosition from;
  from.EnvelopeID = envelopeID;
  from.Start = true;
  StartRetrieval(
      *this, ctx, clientKind, clientID, from,
      [receiver](api::Envelope&& frag, const std::function<void()>& stop) {
        if (base::Error err = receiver->AddFragment(std::move(frag))) {
          stop();
          receiver->SetError(err);
        }
      },
      [this, receiver](const base::Error& err) {
        if (err) {
          receiver->SetError(err);
        } else if (base::Error fin = receiver->Finalize()) {
          log_->Errorf("Error finalizing the envelope receiver: %s", fin);
        }
      });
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
