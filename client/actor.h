// Actor: one running actor of the account: the bus's Actor record of that
// name, its service options and its logger, bound to the Client that made it
// (the client's actor directory makes each actor once and keeps it as long
// as the client lives).
//
// What an actor service can ask of its actor: its settings, its outputs
// (OpenOutput, SendEnvelope, CloseOutput), its log (ActorLogger: each line
// goes to the local log with the prefix "[actor/<name>] " and to the bus's
// director), emissions (emission.h), and the reports of processing results
// (ProcessingEnd and its two shorthands). Subscribe attaches an actor that
// processes requests to the bus: a queue subscription on
// "tovu.default.actoragent.<actor ID>.>" served by a worker pool of one
// worker (one request at a time, one more waiting at most 1 s), the survey
// broadcast answered with ActorReady, and ActorReady announced at once.
//
// Settings of the wrong kind, and a missing required setting, are
// configuration errors that end the program: the client's logger logs them
// at fatal level.
//
// Thread safety: an Actor's fields never change after it is made; every
// operation may be called from any task. Each call takes the client's
// current API aggregate once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/item.h"
#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "client/actor_options.h"
#include "client/actor_service.h"
#include "client/envelope_sender.h"
#include "client/logger.h"
#include "envelope/envelope.h"
#include "nrpc/nats_conn.h"
#include "nrpc/worker_pool.h"

namespace tovu {

class Client;
class Actor;
class Emission;

// The log of an actor: lines go to the local log (notice and warning at
// notice level, error at error level) and to the bus's director as one
// LogMessage, with the processing context and the envelope when given.
class ActorLogger {
 public:
  ActorLogger(std::shared_ptr<Logger> log, Actor* actor) : log_(std::move(log)), actor_(actor) {}

  template <class... A>
  void Noticef(base::FormatStr<A...> format, const A&... args) {
    AddLogMessage(nullptr, nullptr, api::LogLevel::NOTICE, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void Warningf(base::FormatStr<A...> format, const A&... args) {
    AddLogMessage(nullptr, nullptr, api::LogLevel::WARNING, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void Errorf(base::FormatStr<A...> format, const A&... args) {
    AddLogMessage(nullptr, nullptr, api::LogLevel::ERROR, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvNoticef(const api::ProcessingContext* ctx, const api::Envelope* env, base::FormatStr<A...> format,
                  const A&... args) {
    AddLogMessage(ctx, env, api::LogLevel::NOTICE, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvWarningf(const api::ProcessingContext* ctx, const api::Envelope* env, base::FormatStr<A...> format,
                   const A&... args) {
    AddLogMessage(ctx, env, api::LogLevel::WARNING, base::Sprintf<A...>(format, args...));
  }
  template <class... A>
  void EnvErrorf(const api::ProcessingContext* ctx, const api::Envelope* env, base::FormatStr<A...> format,
                 const A&... args) {
    AddLogMessage(ctx, env, api::LogLevel::ERROR, base::Sprintf<A...>(format, args...));
  }

  // One finished line: local log first (as plain text), then the director;
  // a failed send is logged "Could not send the logs to tovu. Got '%s'".
  void AddLogMessage(const api::ProcessingContext* ctx, const api::Envelope* env, api::LogLevel level,
                     const std::string& text);

  // The prefixed local logger.
  const std::shared_ptr<Logger>& Local() const { return log_; }

 private:
  const std::shared_ptr<Logger> log_;
  Actor* const actor_;
};

// The attachment of an actor to its requests; made by Actor::Subscribe.
class Subscription {
 public:
  // `conn`: the connection on which the requests are answered.
  Subscription(nrpc::SubscriptionPtr process_sub, nrpc::SubscriptionPtr survey_sub, Actor* actor,
               std::shared_ptr<nrpc::WorkerPool> workers, nrpc::NatsConnPtr conn)
      : processSub_(std::move(process_sub)),
        surveySub_(std::move(survey_sub)),
        actor_(actor),
        workers_(std::move(workers)),
        conn_(std::move(conn)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Tells the bus the actor leaves ("Error calling 'ActorLeaving': %s" is
  // logged on failure, then the notice "ActorLeaving called"), removes both
  // subscriptions and closes the worker pool with the pool's grace
  // (nrpc::WorkerPool::kCloseGrace, 20 s): the request in progress is
  // waited for and answers; if it still runs once the grace has passed
  // since the close began, its Context is cancelled, so a service that
  // watches its Context returns then; one that ignores it holds the close
  // (and the client's shutdown) until it returns. The Context of detached
  // processings ends with the pool. Then a round trip with the server (at
  // most the call time-out) makes sure that it has read the last answers
  // before the client closes the connection: a close that finds unread data
  // resets the connection, and the server drops what it had not read yet.
  // The request subscription's failure, else the survey's, else none.
  base::Error Unsubscribe();

  // Without Unsubscribe, the pool is closed here with a grace of 0 (its
  // request in progress is cut): the pool receives the requests itself and
  // holds their handler, so nothing else would end it.
  ~Subscription();

 private:
  nrpc::SubscriptionPtr processSub_;
  nrpc::SubscriptionPtr surveySub_;
  Actor* const actor_;
  std::shared_ptr<nrpc::WorkerPool> workers_;
  const nrpc::NatsConnPtr conn_;
};

class Actor : public std::enable_shared_from_this<Actor> {
  struct Private {};

 public:
  // Made by the client's directory.
  Actor(Private, tovu::ActorOptions opts, Client* client);
  static std::shared_ptr<Actor> New(tovu::ActorOptions opts, Client* client);

  const record::UUID ID;
  const std::string Name;
  const api::Actor_Kind Kind;
  const tovu::ActorOptions Options;

  Client* GetClient() const { return client_; }
  ActorLogger& Log() { return *log_; }

  // ---- Settings (see the file comment for the fatal errors) ----
  std::string GetStringSetting(std::string_view name) const;
  std::string MustGetStringSetting(std::string_view name) const;
  int64_t GetIntSettingD(std::string_view name, int64_t def) const;
  bool GetBoolSettingD(std::string_view name, bool def) const;
  std::vector<std::string> GetStringSliceSetting(std::string_view name) const;

  // ---- Processing results ----
  // Reports the end of a processing to the director, journalled and
  // redelivered after a connection failure; the first attempt's error.
  base::Error ProcessingEnd(const api::ProcessingContext& ctx, api::ActorProcessingState_Status status,
                            std::vector<api::LogMessage> messages);
  base::Error ProcessingSuccess(const api::ProcessingContext& ctx);
  template <class... A>
  base::Error ProcessingError(const api::ProcessingContext& ctx, base::FormatStr<A...> format, const A&... args) {
    return ProcessingErrorText(ctx, base::Sprintf<A...>(format, args...));
  }
  base::Error ProcessingErrorText(const api::ProcessingContext& ctx, const std::string& text);

  // ---- Outputs ----
  // One fragment to the output; a CONSUMER gets ERROR and "A 'Consumer'
  // actor cannot emit to outputs", and nothing is sent. A busy broker is
  // waited out while `cancel` runs (by default the client's context).
  base::Result<api::EnvelopeAck_ReceptionStatus> SendEnvelope(const api::ProcessingContext* ctx,
                                                              std::string_view output, const api::Envelope& fragment,
                                                              const base::ContextPtr& cancel = nullptr);
  base::Result<api::EnvelopeAck_ReceptionStatus> SendItems(const api::ProcessingContext* ctx, std::string_view output,
                                                           std::string_view eventType,
                                                           const std::vector<record::Item>& items);
  // A sender for a new envelope on the output: one event per type, 768000
  // bytes and DefaultMaxChunksByFragment items per fragment, flushed after
  // EnvelopeSenderDefaultDelay, event list frozen.
  std::unique_ptr<EnvelopeSender> OpenOutput(const api::ProcessingContext* ctx, std::string output,
                                             const std::vector<std::string>& eventTypes);
  // The close request of the output.
  base::Result<api::EnvelopeAck> CloseOutput(const api::ProcessingContext* ctx, std::string_view output);
  // The fragment sender of emissions and outputs: one fragment (nullptr: a
  // close request) through the client's broker call, with no consumer check.
  base::Result<api::EnvelopeAck_ReceptionStatus> SendFragment(const base::ContextPtr& cancel,
                                                              const api::ProcessingContext* ctx,
                                                              std::string_view output, const api::Envelope* fragment);
  // The bound of SendFragment's fragments to the output, for cutters: the
  // largest fragment whose Output request fits the maximum payload of the
  // connection held when it is asked (0 when none is held).
  FragmentBoundFunc FragmentBound(const api::ProcessingContext* ctx, std::string output);
  // Log lines to the director.
  base::Error SendLogs(const api::ProcessingContext* ctx, const api::Envelope* env,
                       std::vector<api::LogMessage> messages);

  // ---- Emissions (emission.cpp) ----
  // Sends the envelope to "default" and waits for the send.
  base::Result<std::shared_ptr<Emission>> Emit(const base::ContextPtr& ctx, envelope::EnvelopePtr env);
  // Sends it to "request", waits for the process it triggers and returns the
  // process's response envelope.
  base::Result<envelope::EnvelopePtr> Request(const base::ContextPtr& ctx, envelope::EnvelopePtr env);
  // Starts either kind and returns at once.
  std::shared_ptr<Emission> CustomEmission(const base::ContextPtr& ctx, envelope::EnvelopePtr env, bool request);

  // ---- Requests ----
  // Attaches the actor to its requests (see the file comment); every step
  // done is undone when a later one fails (the worker pool is then closed
  // without grace). A worker pool that cannot start its tasks (no thread
  // can be made) fails it with the pool's error, before anything is
  // subscribed.
  base::Result<std::shared_ptr<Subscription>> Subscribe(ActorProcessHandler handler);

 private:
  friend class Subscription;
  void HandleSurvey(const api::SurveyRequest& req);
  // Logs the configuration error at fatal level.
  void SettingFailed(const base::Error& err) const;

  Client* const client_;
  std::unique_ptr<ActorLogger> log_;
};

// A fragment holding one event, under a new random envelope ID; not last.
api::Envelope ForgeEnvelopeFromEvent(api::Event event);
// One event of the items (new random ID, Index 1, ItemCount and checksum),
// in a fragment made by ForgeEnvelopeFromEvent.
api::Envelope ForgeEnvelopeFromItems(std::string eventType, std::vector<record::Item> items);

}  // namespace tovu
