/*
 * Sends an envelope through an actor in fragments and can wait for the process it starts to end.
 * Emission::New starts a task that runs SendEnvelope and puts its outcome into result_, where Wait
 * picks it up. WaitCompletion then follows the process state until Settle stores a final one in
 * final_state_, from which GetResponse builds the response envelope. All steps share ctx_, which
 * Close cancels. Actor::Emit stops after Wait, while Actor::Request goes through the whole
 * sequence.
 */
#include "client/emission.h"

#include <utility>

#include "base/select.h"
#include "client/actor.h"
#include "client/client.h"
#include "client/send_envelope.h"
#include "client/send_envelope_func.h"
#include "nrpc/nats_errors.h"

namespace tovu {

// ---- ErrProcessFailed ----

ErrProcessFailed::ErrProcessFailed(std::vector<api::LogMessage> errors) : errors_(std::move(errors)) {
  // Texts are joined with "; ": errors "a" and "b" give "Process failed: a; b". An empty list
  // leaves the prefix alone.
  msg_ = "Process failed: ";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) msg_ += "; ";
    msg_ += errors_[i].Text;
  }
}

base::Error NewErrProcessFailed(std::vector<api::LogMessage> errors) {
  return base::Error(std::make_shared<ErrProcessFailed>(std::move(errors)));
}

// ---- Emission ----

Emission::Emission(Private, const base::ContextPtr& ctx, Actor* actor, envelope::EnvelopePtr env, bool request)
    : actor_(actor), envelope_(std::move(env)), output_(request ? "request" : "default") {
  // Deriving an own context lets Close stop this emission without cancelling the caller's context,
  // while a cancelled caller still stops the emission. A null context is replaced by the
  // background one.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx ? ctx : base::Context::Background());
}

// The send task reaches the members through a raw pointer, so they may be destroyed only after it
// has returned.
Emission::~Emission() { send_.Join(); }

std::shared_ptr<Emission> Emission::New(const base::ContextPtr& ctx, Actor* actor, envelope::EnvelopePtr env,
                                        bool request) {
  auto em = std::make_shared<Emission>(Private{}, ctx, actor, std::move(env), request);
  Emission* e = em.get();
  const int64_t max_items = DefaultMaxChunksByFragment;
  const base::Duration max_delay = EnvelopeSenderDefaultDelay;
  // The task takes a raw pointer because the emission itself owns the task through send_; the join
  // in the destructor keeps the pointer valid. The actor is also held by raw pointer and must
  // outlive the sending.
  em->send_ = base::Task([e, max_items, max_delay] {
    base::Error err = SendEnvelope(e->ctx_, *e->envelope_, kEmissionMaxSize, max_delay, max_items,
                                   [e](const base::ContextPtr& cancel, const api::Envelope* fragment) {
                                     return e->actor_->SendFragment(cancel, nullptr, e->output_, fragment);
                                   },
                                   e->actor_->FragmentBound(nullptr, e->output_));
    // The outcome is sent before the channel is closed: Wait reads an empty receive as success, so
    // closing first would lose an error.
    e->result_.Send(err);
    e->result_.Close();
  });
  return em;
}

base::Error Emission::Wait() {
  std::optional<base::Error> result;
  // Cases are numbered in the order they are added: 0 is the outcome of the send, the other the
  // end of ctx_. Only the latter closes the envelope here, with the context's error; a failed send
  // is just returned.
  switch (base::Select().Recv(result_, &result).Closed(ctx_->Done()).Wait()) {
    case 0:
      return result ? *result : base::Error();
    default: {
      base::Error err = ctx_->Err();
      envelope_->CloseWithError(err);
      return err;
    }
  }
}

// A null error alone does not mean the process is over, as it is returned both for DONE and for a
// state that is not final; callers must look at `ended`. DONE and ERROR both store the state,
// which GetResponse needs.
base::Error Emission::Settle(const api::EmitterEnvelopeState& state, bool* ended) {
  *ended = false;
  if (state.Status == api::Process_Status::DONE) {
    final_state_ = state;
    *ended = true;
    return nullptr;
  }
  if (state.Status == api::Process_Status::ERROR) {
    final_state_ = state;
    *ended = true;
    return NewErrProcessFailed(state.Errors);
  }
  return nullptr;
}

base::Error Emission::WaitCompletion() {
  auto api = actor_->GetClient()->API();
  if (!api) return nrpc::ErrConnectionClosed;
  const std::string emitter = actor_->ID.String();
  const std::string env_id = envelope_->ID().String();
  // Subscribing comes before asking for the current state. In the reverse order, a process ending
  // between the two calls would be missed by both, and the loop would wait for an event already
  // gone.
  auto events = api->ProcessState->EnvelopeStatesSubscribeChan(emitter, env_id);
  if (!events) return events.error();
  auto finish = [&] {
    events->Sub->Unsubscribe();
    events->C.TryRecv();
  };

  api::GetEnvelopeStateRequest req;
  req.ID = envelope_->ID();
  auto current = api::WithContext(*api->ProcessState, ctx_).GetEnvelopeState(emitter, req);
  // A failed query is not reported: the loop below then relies on the events alone. A state that
  // is not final leads there too.
  if (current) {
    bool ended = false;
    base::Error err = Settle(*current, &ended);
    if (ended) {
      finish();
      return err;
    }
  }
  for (;;) {
    std::optional<api::EmitterEnvelopeState> state;
    // A nonzero result means that ctx_ has ended, through Close or the caller's context. As on
    // every exit after subscribing, finish runs before the return.
    if (base::Select().Recv(events->C, &state).Closed(ctx_->Done()).Wait() != 0) {
      finish();
      return ctx_->Err();
    }
    if (!state) continue;
    bool ended = false;
    base::Error err = Settle(*state, &ended);
    if (ended) {
      finish();
      return err;
    }
  }
}

base::Result<envelope::EnvelopePtr> Emission::GetResponse() {
  // final_state_ is set only by Settle, so WaitCompletion has to see the process end first.
  if (!final_state_) return base::Fail(base::Error::New("Process is not terminated"));
  if (!final_state_->Response || !final_state_->Response->Fragment) {
    return base::Fail(base::Error::New("Process has no response attached"));
  }
  const api::EnvelopeFragmentAndPosition& resp = *final_state_->Response;
  const api::EnvelopePosition* position = resp.Position ? &*resp.Position : nullptr;
  // The response is an envelope of its own, received under the ID of its fragment and not that of
  // envelope_. The fragment delivered with the state is handed over directly; the position is null
  // when the state has none.
  auto reassembly = actor_->GetClient()->ReceiveEnvelope(ctx_, "actor", actor_->ID.String(), resp.Fragment->ID,
                                                         &*resp.Fragment, position);
  if (!reassembly) return base::Fail(reassembly.error());
  return envelope::EnvelopePtr((*reassembly)->Envelope());
}

void Emission::Close() {
  // Cancelling first lets the send stop early; joining first would wait for the whole envelope to
  // be sent.
  cancel_();
  send_.Join();
}

// ---- Actor's emissions ----

std::shared_ptr<Emission> Actor::CustomEmission(const base::ContextPtr& ctx, envelope::EnvelopePtr env,
                                                bool request) {
  return Emission::New(ctx, this, std::move(env), request);
}

base::Result<std::shared_ptr<Emission>> Actor::Emit(const base::ContextPtr& ctx, envelope::EnvelopePtr env) {
  auto em = CustomEmission(ctx, std::move(env), false);
  if (base::Error err = em->Wait()) {
    // Wait can return on cancellation while the task is still running, so Close joins it before
    // the error is reported.
    em->Close();
    return base::Fail(err);
  }
  return em;
}

base::Result<envelope::EnvelopePtr> Actor::Request(const base::ContextPtr& ctx, envelope::EnvelopePtr env) {
  auto em = CustomEmission(ctx, std::move(env), true);
  if (base::Error err = em->Wait()) {
    em->Close();
    return base::Fail(err);
  }
  // Wait covers only the sending; the process may still be running or may fail afterwards, which
  // shows up here as ErrProcessFailed.
  if (base::Error err = em->WaitCompletion()) return base::Fail(err);
  // Close is not called on this path: it would cancel ctx_, which GetResponse passes on for
  // receiving the response.
  return em->GetResponse();
}

}  // namespace tovu
