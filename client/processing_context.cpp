/*
 * Carries one processing request through to its end. Inputs are found by name and become envelope
 * receptions run by the client under Context, while outputs go out through the actor together with
 * processing_, which ties them to this request. GetEnvelope, ReadEnvelope and CompleteEnvelope all
 * build on GetEnvelopeBuilder and pass on its failures. Done, Error and End fill current_ and then
 * report the result, to the reply function or, after Detach, to the actor's ProcessingEnd, so a
 * service must detach before it ends the processing.
 */
#include "client/processing_context.h"

#include <utility>

#include "record/item.h"
#include "base/time.h"
#include "client/client.h"
#include "client/errors.h"
#include "client/send_envelope.h"
#include "envelope/complete.h"

namespace tovu {

api::LogMessage NewLogMessage(api::LogLevel level, std::string text) {
  api::LogMessage m;
  m.Time = base::Time::Now();
  m.Level = level;
  m.Text = std::move(text);
  return m;
}

// Request is declared before processing_ in the class, so it is already filled when its Context is
// copied here; declaring them the other way round would read an unbuilt request.
ActorProcessingContext::ActorProcessingContext(Private, api::ActorProcessRequest req, base::ContextPtr ctx,
                                               Actor* actor, api::ActorProcessReplyFunc send)
    : Request(std::move(req)),
      Context(std::move(ctx)),
      actor(actor),
      LocalLog(actor->GetClient()->Log()),
      processing_(Request.Context.value_or(api::ProcessingContext{})),
      send_(std::move(send)) {
  current_.Context = processing_;
  current_.Status = api::ActorProcessingState_Status::RUNNING;
}

ActorProcessingContextPtr ActorProcessingContext::New(api::ActorProcessRequest req, base::ContextPtr ctx,
                                                      Actor* actor, api::ActorProcessReplyFunc send) {
  // The Private tag lets make_shared reach a public constructor while code outside the class is
  // steered to New.
  return std::make_shared<ActorProcessingContext>(Private{}, std::move(req), std::move(ctx), actor, std::move(send));
}

// ---- Inputs ----

const api::ActorProcessRequest_Input* ActorProcessingContext::GetInput(std::string_view name) const {
  // Of two inputs with the same name the earlier one wins. The pointer leads into Request, so it
  // must not be used after this object is gone.
  for (const auto& in : Request.Inputs) {
    if (in.Name == name) return &in;
  }
  return nullptr;
}

base::Result<std::shared_ptr<envelope::BuilderFromFragment>> ActorProcessingContext::GetEnvelopeBuilder(
    std::string_view input) {
  const api::ActorProcessRequest_Input* in = GetInput(input);
  if (in == nullptr) return base::Fail(ErrNoSuchInput);
  // An input without a first fragment is read from the start of its
  // envelope, which is then not known by ID: the first fragment streamed
  // names it.
  const api::Envelope* first = in->Envelope ? &*in->Envelope : nullptr;
  // The position matters only beside a first fragment that leaves the envelope incomplete:
  // ReceiveEnvelope then fails without one. A complete fragment starts no retrieval, and with no
  // fragment at all the position is not used.
  const api::EnvelopePosition* position = in->Position ? &*in->Position : nullptr;
  record::UUID id = first ? first->ID : record::UUID();
  return actor->GetClient()->ReceiveEnvelope(Context, "actor", actor->ID.String(), id, first, position);
}

base::Result<envelope::EnvelopePtr> ActorProcessingContext::GetEnvelope(std::string_view input) {
  auto builder = GetEnvelopeBuilder(input);
  if (!builder) return base::Fail(builder.error());
  // The envelope may still be filling when it is returned: a task of the client adds the remaining
  // fragments, and a later retrieval error cancels the reassembly instead of showing up in this
  // result.
  return envelope::EnvelopePtr((*builder)->Envelope());
}

base::Result<std::shared_ptr<EnvelopeReceiver>> ActorProcessingContext::ReadEnvelope(std::string_view input) {
  auto builder = GetEnvelopeBuilder(input);
  if (!builder) return base::Fail(builder.error());
  return NewEnvelopeReceiverFromBuilder(std::string(input), std::move(*builder));
}

base::Result<api::Envelope> ActorProcessingContext::CompleteEnvelope(std::string_view input, base::Duration timeout) {
  auto env = GetEnvelope(input);
  if (!env) return base::Fail(env.error());
  return envelope::Complete(**env, timeout);
}

// ---- Outputs ----

base::Error ActorProcessingContext::Send(std::string_view output, envelope::Envelope& env) {
  // The lambda owns its copy of the name but holds this as a bare pointer, so the context must
  // stay alive as long as the lambda can be called.
  std::string out(output);
  SendEnvelopeFunc send = [this, out](const base::ContextPtr& cancel, const api::Envelope* fragment)
      -> base::Result<api::EnvelopeAck_ReceptionStatus> {
    if (fragment == nullptr) return actor->SendFragment(cancel, &processing_, out, nullptr);
    return actor->SendEnvelope(&processing_, out, *fragment, cancel);
  };
  return SendEnvelope(Context, env, record::EnvelopeMaxSize / 3, EnvelopeSenderDefaultDelay, DefaultMaxChunksByFragment,
                      std::move(send), actor->FragmentBound(&processing_, out));
}

std::unique_ptr<EnvelopeSender> ActorProcessingContext::OpenOutput(std::string output,
                                                                   const std::vector<std::string>& eventTypes) {
  return actor->OpenOutput(&processing_, std::move(output), eventTypes);
}

base::Error ActorProcessingContext::CloseOutput(std::string_view output) {
  return base::ErrorOf(actor->CloseOutput(&processing_, output));
}

base::Error ActorProcessingContext::ForwardEnvelope(std::string_view output, const record::UUID& envelopeID) {
  api::Envelope fragment;
  fragment.ID = envelopeID;
  fragment.Last = true;
  return base::ErrorOf(actor->SendEnvelope(&processing_, output, fragment));
}

base::Error ActorProcessingContext::ForwardInput(std::string_view input, std::string_view output) {
  const api::ActorProcessRequest_Input* in = GetInput(input);
  if (in == nullptr) return ErrNoSuchInput;
  // Such an input can still be read from the start of its envelope, but not forwarded, because no
  // envelope ID is known here.
  if (!in->Envelope) return base::Errorf("Input %s carries no envelope", input);
  return ForwardEnvelope(output, in->Envelope->ID);
}

// ---- Processing state ----

void ActorProcessingContext::Finish() {
  // Status and Messages are written before this release store, so a thread that sees IsDone return
  // true also sees them.
  done_.store(true, std::memory_order_release);
  if (IsDetached()) {
    actor->ProcessingEnd(processing_, current_.Status, current_.Messages);
  } else if (send_) {
    send_(current_);
  }
}

void ActorProcessingContext::Done() {
  current_.Status = api::ActorProcessingState_Status::SUCCESS;
  Finish();
}

void ActorProcessingContext::Error(const base::Error& err) {
  current_.Status = api::ActorProcessingState_Status::ERROR;
  current_.Messages = {NewLogMessage(api::LogLevel::ERROR, err.Message())};
  // The detached case bypasses Finish because the two texts differ: current_ keeps the bare
  // message, while the actor is given the error behind "Error processing: ".
  if (IsDetached()) {
    done_.store(true, std::memory_order_release);
    actor->ProcessingEnd(processing_, api::ActorProcessingState_Status::ERROR,
                         {NewLogMessage(api::LogLevel::ERROR, base::Sprintf("Error processing: %s", err))});
    return;
  }
  Finish();
}

void ActorProcessingContext::End(api::ActorProcessingState_Status status, std::vector<api::LogMessage> messages) {
  current_.Status = status;
  current_.Messages = std::move(messages);
  Finish();
}

}  // namespace tovu
