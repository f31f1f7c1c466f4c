// ActorProcessingContext: one Process request of the actor-agent service as
// an actor service sees it: the request with its processing context and named
// inputs, the reading of each input as an envelope, the writing of
// envelopes to named outputs, a log against the processing, and the end of
// the processing, on the streamed reply of the request or, once detached,
// later through the bus's director (journalled, redelivered after
// connection losses).
//
//   base::Error Process(const ActorProcessingContextPtr& apc) override {
//     auto in = apc->GetEnvelope("default");
//     if (!in) return in.error();
//     return apc->Send("default", *in);
//   }
//
// The actor runtime makes one context per request and ends it when the
// service returns without having ended it: Done for no error, Error for an
// error (an RPC error record is returned to the RPC layer as it is). A
// service that detaches (Detach) may return and end the processing later
// from a task of its own (Client::Go), once: Context, the inputs, the
// outputs and Log keep working after Process returned, until the
// processing ends or the actor's worker pool closes.
//
// Thread safety: the done and detached flags are atomic; the current state
// is changed only by the one task that ends the processing. Inputs, outputs
// and Log may be used from any task of the processing.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/actor_agent_handler.h"
#include "api/tovu.rec.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "client/actor.h"
#include "client/envelope_receiver.h"
#include "client/envelope_sender.h"
#include "client/logger.h"
#include "envelope/builder_from_fragment.h"
#include "envelope/envelope.h"

namespace tovu {

class ActorProcessingContext {
  struct Private {};

 public:
  ActorProcessingContext(Private, api::ActorProcessRequest req, base::ContextPtr ctx, Actor* actor,
                         api::ActorProcessReplyFunc send);
  static ActorProcessingContextPtr New(api::ActorProcessRequest req, base::ContextPtr ctx, Actor* actor,
                                       api::ActorProcessReplyFunc send);

  const api::ActorProcessRequest Request;
  // While the service's Process runs, ends when the streamed request is
  // abandoned (the caller's last heartbeat, five ticks without one, a reply
  // that could not be published). Ends when Process returns, unless the
  // processing detached: then it lives on until the actor's worker pool
  // closes (the actor unsubscribes at shutdown or on a lost connection).
  const base::ContextPtr Context;
  Actor* const actor;
  // The client's logger, unprefixed, local only.
  const std::shared_ptr<Logger> LocalLog;

  // The request's processing context (empty when the request has none).
  const api::ProcessingContext& ProcessingCtx() const { return processing_; }

  // ---- Inputs ----
  // The first input of that name, or nullptr.
  const api::ActorProcessRequest_Input* GetInput(std::string_view name) const;
  // ErrNoSuchInput for a missing input; otherwise the reception of the
  // input's envelope (a new reception each call).
  base::Result<std::shared_ptr<envelope::BuilderFromFragment>> GetEnvelopeBuilder(std::string_view input);
  base::Result<envelope::EnvelopePtr> GetEnvelope(std::string_view input);
  base::Result<std::shared_ptr<EnvelopeReceiver>> ReadEnvelope(std::string_view input);
  base::Result<api::Envelope> CompleteEnvelope(std::string_view input, base::Duration timeout);

  // ---- Outputs ----
  // Sends the whole envelope: 256000 bytes per fragment, the default delay
  // and item limit; cancelled with Context.
  base::Error Send(std::string_view output, envelope::Envelope& env);
  std::unique_ptr<EnvelopeSender> OpenOutput(std::string output, const std::vector<std::string>& eventTypes);
  base::Error CloseOutput(std::string_view output);
  // A fragment holding only the envelope ID, Last set.
  base::Error ForwardEnvelope(std::string_view output, const record::UUID& envelopeID);
  base::Error ForwardInput(std::string_view input, std::string_view output);

  // ---- Processing state ----
  bool IsDone() const { return done_.load(std::memory_order_acquire); }
  bool IsDetached() const { return detached_.load(std::memory_order_acquire); }
  void Detach() { detached_.store(true, std::memory_order_release); }
  void ActorLeaving() { current_.ActorLeaving = true; }
  void Done();
  void Error(const base::Error& err);
  void End(api::ActorProcessingState_Status status, std::vector<api::LogMessage> messages);
  // A copy of the state sent (or to send).
  api::ActorProcessingState CurrentState() const { return current_; }

  // ---- Log: each line to the local log and to the director ----
  template <class... A>
  void Noticef(base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, nullptr, api::LogLevel::NOTICE, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void Warningf(base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, nullptr, api::LogLevel::WARNING, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void Errorf(base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, nullptr, api::LogLevel::ERROR, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvNoticef(const api::Envelope* env, base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, env, api::LogLevel::NOTICE, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvWarningf(const api::Envelope* env, base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, env, api::LogLevel::WARNING, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvErrorf(const api::Envelope* env, base::FormatStr<A...> format, const A&... args) {
    actor->Log().AddLogMessage(&processing_, env, api::LogLevel::ERROR, base::Sprintf<A...>(format, args...));
  }

 private:
  void Finish();

  const api::ProcessingContext processing_;
  const api::ActorProcessReplyFunc send_;
  api::ActorProcessingState current_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> done_{false};
};

// A LogMessage of now.
api::LogMessage NewLogMessage(api::LogLevel level, std::string text);

}  // namespace tovu
