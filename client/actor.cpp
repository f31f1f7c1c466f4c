/*
 * Runs one actor on the bus: it takes in requests, hands them to the service's handler and sends
 * envelopes, results and logs back through the client. Subscribe builds the chain of worker pool,
 * ActorAgentServerImpl and subscriptions; a request then passes through Process, which makes its
 * context, and RunHandler, which turns the handler's outcome into a final state. Output calls end
 * in the client's SendEnvelopeFragment or SendEnvelopeFragmentAck, where a null fragment stands
 * for a close request. Log lines go to the local logger first and then through SendLogs.
 * Subscription::Unsubscribe takes the chain down in a fixed order, and its destructor covers the
 * case where nobody called it.
 */
#include "client/actor.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <utility>

#include "api/actor_agent_handler.h"
#include "record/message.h"
#include "base/time.h"
#include "client/client.h"
#include "client/emission.h"
#include "client/prefixed_logger.h"
#include "client/processing_context.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"

namespace tovu {

using namespace std::chrono_literals;

namespace {

// The stack of the calling thread, one frame a line.
std::string StackTrace() {
  // At most 64 frames are kept; a deeper stack loses its outermost callers.
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // backtrace_symbols returns null when it cannot allocate, and the trace is then an empty string.
  for (int i = 0; names != nullptr && i < n; ++i) {
    out += names[i];
    out += '\n';
  }
  // The names live in the same block as the array, so this one free releases both; free accepts
  // null.
  std::free(names);
  return out;
}

// Runs fn; a fault it throws stops here and is logged.
template <class F>
void CatchErrors(Logger& log, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // The handler runs after the stack has unwound, so the trace shows who called CatchErrors, not
    // the frame that threw.
    log.Errorf("Caught error: %s\n%s", std::string(e.what()), StackTrace());
  } catch (...) {
    log.Errorf("Caught error: %s\n%s", std::string("unknown fault"), StackTrace());
  }
}

// The server side of the actor-agent service for one actor.
class ActorAgentServerImpl final : public api::ActorAgentServer {
 public:
  // `pool_ctx`: the context of the actor's worker pool, which ends when the
  // pool closes.
  ActorAgentServerImpl(Actor* actor, ActorProcessHandler handle, base::ContextPtr pool_ctx)
      : actor_(actor), handle_(std::move(handle)), pool_ctx_(std::move(pool_ctx)) {}

  // Returns an error only when the handler gave back an RPC error record; every other outcome
  // reaches the caller through the processing context and its reply function.
  base::Error Process(const base::ContextPtr& ctx, const api::ActorProcessRequest& req,
                      const api::ActorProcessReplyFunc& reply) override {
    // The processing's own context: while the service's Process runs it
    // ends with the stream (`ctx`: the caller abandoned the request, or a
    // reply could not be published); it always ends with the pool. A
    // processing that detached goes on after Process returns, in the
    // service's own tasks, so its context is then let go of the stream and
    // ends only with the pool; any other ends here.
    auto [processing_ctx, cancel] = base::WithCancel(pool_ctx_);
    std::function<bool()> unlink = base::AfterFunc(ctx, cancel);
    api::ActorProcessRequest request;
    // The fields are copied into a request that the processing owns, because a detached processing
    // may still read them after Process has returned.
    request.Context = req.Context;
    request.Inputs = req.Inputs;
    ActorProcessingContextPtr apc = ActorProcessingContext::New(std::move(request), processing_ctx, actor_, reply);
    base::Error err = RunHandler(apc);
    // Must come before Process returns: from here on, the end of the stream no longer cancels a
    // detached processing.
    unlink();
    if (!apc->IsDetached()) cancel();
    return err;
  }

 private:
  // Calls the service and applies the end rules; the error for the RPC
  // layer (an RPC error record the service returned), else none.
  base::Error RunHandler(const ActorProcessingContextPtr& apc) {
    base::Error err;
    bool faulted = false;
    Logger& log = *actor_->GetClient()->Log();
    CatchErrors(log, [&] {
      // Set before the call and cleared only after a normal return, so an exception that
      // CatchErrors swallows leaves it true.
      faulted = true;
      err = handle_(apc);
      faulted = false;
    });
    // The caller gets this general text; the exception's own message and the stack are only in the
    // client's log. From here a fault takes the same path as a returned error.
    if (faulted) err = base::Error::New("The handler failed");
    if (err) {
      // Tested before IsDetached, so a processing that detached and then finished is reported as
      // done. Its final state has already been sent, so the late error is only logged.
      if (apc->IsDone()) {
        const std::string state = apc->CurrentState().String();
        actor_->Log().Errorf(
            "the handler returned an error after calling Error() or Done(), which is a forbidden behavior. Please "
            "check the handler implementation. The state that was sent is: %v, and the returned error is '%s'",
            state, err);
      } else if (apc->IsDetached()) {
        actor_->Log().Errorf(
            "the handler returned an error after calling Detached(), which is a forbidden behavior. Please check "
            "the handler implementation. The returned error is '%s'",
            err);
      } else if (nrpc::AsRPCError(err) != nullptr) {
        // Handed to the RPC layer as it is, without apc->Error.
        return err;
      } else {
        // An ordinary error becomes the final state of the processing, so the RPC call itself
        // still succeeds.
        apc->Error(err);
      }
    } else if (!apc->IsDetached() && !apc->IsDone()) {
      // A handler that returns without error, and neither finished nor detached, counts as done; a
      // detached one must end its processing itself.
      apc->Done();
    }
    return nullptr;
  }

  Actor* const actor_;
  const ActorProcessHandler handle_;
  const base::ContextPtr pool_ctx_;
};

}  // namespace

// ---- ActorLogger ----

void ActorLogger::AddLogMessage(const api::ProcessingContext* ctx, const api::Envelope* env, api::LogLevel level,
                                const std::string& text) {
  // Other levels are not written locally, but the line is still sent to the director below.
  switch (level) {
    case api::LogLevel::NOTICE:
    case api::LogLevel::WARNING:
      log_->Notice(text);
      break;
    case api::LogLevel::ERROR:
      log_->Error(text);
      break;
    default:
      break;
  }
  // The failure is written straight to the local logger; going through AddLogMessage again would
  // try another send for each failed one.
  if (base::Error err = actor_->SendLogs(ctx, env, {NewLogMessage(level, text)})) {
    log_->Errorf("Could not send the logs to tovu. Got '%s'", err);
  }
}

// ---- Actor ----

Actor::Actor(Private, tovu::ActorOptions opts, Client* client)
    : ID(opts.Actor.ID), Name(opts.Actor.Name), Kind(opts.Actor.Kind), Options(std::move(opts)), client_(client) {
  // Built in the body, once Name is set. ID, Name and Kind are declared before Options, so they
  // are read from opts before it is moved away.
  log_ = std::make_unique<ActorLogger>(NewPrefixedLogger("[actor/" + Name + "] ", client->Log()), this);
}

// make_shared needs a public constructor; the Private tag keeps code outside the class from
// calling it directly.
std::shared_ptr<Actor> Actor::New(tovu::ActorOptions opts, Client* client) {
  return std::make_shared<Actor>(Private{}, std::move(opts), client);
}

void Actor::SettingFailed(const base::Error& err) const { client_->Log()->Fatalf("%s", err.Message()); }

std::string Actor::GetStringSetting(std::string_view name) const {
  auto v = Options.Service.GetStringSetting(name);
  if (!v) {
    SettingFailed(v.error());
    return std::string();
  }
  return *v;
}

std::string Actor::MustGetStringSetting(std::string_view name) const {
  std::string v = GetStringSetting(name);
  // Any empty value counts as missing, so a setting that is present but empty is fatal too.
  if (v.empty()) client_->Log()->Fatalf("Missing setting: %s", name);
  return v;
}

int64_t Actor::GetIntSettingD(std::string_view name, int64_t def) const {
  auto v = Options.Service.GetIntSettingD(name, def);
  if (!v) {
    SettingFailed(v.error());
    return def;
  }
  return *v;
}

bool Actor::GetBoolSettingD(std::string_view name, bool def) const {
  auto v = Options.Service.GetBoolSettingD(name, def);
  if (!v) {
    SettingFailed(v.error());
    return def;
  }
  return *v;
}

std::vector<std::string> Actor::GetStringSliceSetting(std::string_view name) const {
  auto v = Options.Service.GetStringSliceSetting(name);
  if (!v) {
    SettingFailed(v.error());
    return {};
  }
  return *v;
}

base::Error Actor::ProcessingEnd(const api::ProcessingContext& ctx, api::ActorProcessingState_Status status,
                                 std::vector<api::LogMessage> messages) {
  return client_->TryProcessingEnd(ID, ctx, status, messages, true).second;
}

base::Error Actor::ProcessingSuccess(const api::ProcessingContext& ctx) {
  return ProcessingEnd(ctx, api::ActorProcessingState_Status::SUCCESS, {});
}

base::Error Actor::ProcessingErrorText(const api::ProcessingContext& ctx, const std::string& text) {
  return ProcessingEnd(ctx, api::ActorProcessingState_Status::ERROR, {NewLogMessage(api::LogLevel::ERROR, text)});
}

base::Result<api::EnvelopeAck_ReceptionStatus> Actor::SendEnvelope(const api::ProcessingContext* ctx,
                                                                   std::string_view output,
                                                                   const api::Envelope& fragment,
                                                                   const base::ContextPtr& cancel) {
  if (Kind == api::Actor_Kind::CONSUMER) {
    return base::Fail(base::Error::New("A 'Consumer' actor cannot emit to outputs"));
  }
  // The fragment is passed by address and is never null here, so this path cannot send a close
  // request.
  return client_->SendEnvelopeFragment(cancel ? cancel : client_->Context(), ID, ctx, output, &fragment);
}

base::Result<api::EnvelopeAck_ReceptionStatus> Actor::SendItems(const api::ProcessingContext* ctx,
                                                                std::string_view output, std::string_view eventType,
                                                                const std::vector<record::Item>& items) {
  // Each call forges a new envelope with one event and Last false; two calls give two envelope
  // IDs.
  return SendEnvelope(ctx, output, ForgeEnvelopeFromItems(std::string(eventType), items));
}

std::unique_ptr<EnvelopeSender> Actor::OpenOutput(const api::ProcessingContext* ctx, std::string output,
                                                  const std::vector<std::string>& eventTypes) {
  // The context is copied because the sender may call the function below long after the caller's
  // pointer has gone.
  std::optional<api::ProcessingContext> processing;
  if (ctx != nullptr) processing = *ctx;
  auto sender = NewEnvelopeSender(
      eventTypes, record::EnvelopeMaxSize,
      [this, processing, output](const base::ContextPtr& cancel, const api::Envelope* fragment) {
        // Turns an empty optional back into the null pointer that means no processing context.
        return SendFragment(cancel, processing ? &*processing : nullptr, output, fragment);
      });
  sender->SetFragmentBound(FragmentBound(ctx, output));
  sender->SetMaxDelay(EnvelopeSenderDefaultDelay);
  sender->FreezeEventList();
  return sender;
}

base::Result<api::EnvelopeAck> Actor::CloseOutput(const api::ProcessingContext* ctx, std::string_view output) {
  return client_->SendEnvelopeFragmentAck(client_->Context(), ID, ctx, output, nullptr);
}

base::Result<api::EnvelopeAck_ReceptionStatus> Actor::SendFragment(const base::ContextPtr& cancel,
                                                                   const api::ProcessingContext* ctx,
                                                                   std::string_view output,
                                                                   const api::Envelope* fragment) {
  return client_->SendEnvelopeFragment(cancel, ID, ctx, output, fragment);
}

FragmentBoundFunc Actor::FragmentBound(const api::ProcessingContext* ctx, std::string output) {
  std::optional<api::ProcessingContext> processing;
  if (ctx != nullptr) processing = *ctx;
  // Captures the client, not the actor, and asks for the connection at each call, so after a
  // reconnection the bound follows the new connection's maximum payload.
  return [client = client_, processing = std::move(processing), output = std::move(output)]() -> int64_t {
    nrpc::NatsConnPtr conn = client->GetConn();
    if (conn == nullptr) return 0;
    return FragmentBoundWithin(conn->MaxPayload(), processing ? &*processing : nullptr, output);
  };
}

base::Error Actor::SendLogs(const api::ProcessingContext* ctx, const api::Envelope* env,
                            std::vector<api::LogMessage> messages) {
  // Held in a local for the whole call, so the check and the use concern the same aggregate even
  // if the client changes its own meanwhile.
  auto api = client_->API();
  if (!api) return nrpc::ErrConnectionClosed;
  api::ActorLogRequest req;
  if (env != nullptr) req.EnvelopeID = env->ID;
  if (ctx != nullptr) req.Context = *ctx;
  req.Messages = std::move(messages);
  return api->Director->Log(ID.String(), req);
}

base::Result<std::shared_ptr<Subscription>> Actor::Subscribe(ActorProcessHandler handler) {
  nrpc::NatsConnPtr conn = client_->GetConn();
  auto api = client_->API();
  if (!conn || !api) return base::Fail(nrpc::ErrConnectionClosed);
  const std::string id = ID.String();
  auto made = nrpc::WorkerPool::New(base::Context::Background(), 1, 0, 1s);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<nrpc::WorkerPool> pool = std::move(*made);
  // The server gets the pool's context, so closing the pool also ends processings that detached.
  auto server = std::make_shared<ActorAgentServerImpl>(this, std::move(handler), pool->Context());
  auto agent = api::NewActorAgentConcurrentHandler(pool, conn, server);
  // The pool receives the requests itself: one that finds the worker idle
  // runs on the thread that received it, without waiting for a thread to
  // wake up.
  auto process_sub = conn->QueueSubscribeSync("tovu.default.actoragent." + id + ".>", id);
  // Nothing is subscribed yet, so the pool is all there is to undo. Each later failure also
  // removes the subscriptions made before it.
  if (!process_sub) {
    pool->Close(0s);
    return base::Fail(process_sub.error());
  }
  // The lambda holds its own reference to the agent, which keeps it and the server alive while the
  // pool serves.
  if (base::Error err = pool->Serve(*process_sub, [agent](const nrpc::Msg& m) { return agent->Take(m); })) {
    (*process_sub)->Unsubscribe();
    pool->Close(0s);
    return base::Fail(err);
  }
  auto survey_sub = api->Sentinel->SurveySubscribe([this](api::SurveyRequest req) { HandleSurvey(req); });
  if (!survey_sub) {
    (*process_sub)->Unsubscribe();
    pool->Close(0s);
    return base::Fail(survey_sub.error());
  }
  // Announced last, when both subscriptions are in place, so a request sent in answer to it finds
  // a listener.
  if (base::Error err = api->Sentinel->ActorReady(id)) {
    (*process_sub)->Unsubscribe();
    (*survey_sub)->Unsubscribe();
    pool->Close(0s);
    return base::Fail(err);
  }
  return std::make_shared<Subscription>(std::move(*process_sub), std::move(*survey_sub), this, std::move(pool),
                                        std::move(conn));
}

void Actor::HandleSurvey(const api::SurveyRequest& req) {
  // Keeps an exception from escaping into the code that delivers the survey.
  CatchErrors(*client_->Log(), [&] {
    if (!req.OnlineStatus) return;
    auto api = client_->API();
    base::Error err = api ? api->Sentinel->ActorReady(ID.String()) : nrpc::ErrConnectionClosed;
    if (err) client_->Log()->Errorf("Error calling 'ActorReady': %s", err);
  });
}

// Also runs after an Unsubscribe, so Close must accept a second call.
Subscription::~Subscription() { workers_->Close(0s); }

// A failed ActorLeaving is logged but does not stop the teardown or change the result. Requests
// must stop arriving before the pool closes, and the flush must follow the close, since the last
// answers are written during the grace.
base::Error Subscription::Unsubscribe() {
  Client* client = actor_->GetClient();
  auto api = client->API();
  base::Error err = api ? api->Sentinel->ActorLeaving(actor_->ID.String()) : nrpc::ErrConnectionClosed;
  if (err) client->Log()->Errorf("Error calling 'ActorLeaving': %s", err);
  client->Log()->Noticef("ActorLeaving called");
  base::Error process_err = processSub_->Unsubscribe();
  base::Error survey_err = surveySub_->Unsubscribe();
  // The request in progress finishes and answers, within the grace.
  workers_->Close(nrpc::WorkerPool::kCloseGrace);
  // The server must have read its answers before the client closes the
  // connection (see the header): one round trip.
  if (!conn_->IsClosed()) {
    // Without an API aggregate there is no configured time-out, so the default one bounds the
    // flush.
    const base::Duration timeout = api ? api->Sentinel->Timeout : api::kDefaultTimeout;
    if (base::Error ferr = conn_->Flush(timeout)) client->Log()->Debugf("Could not flush the answers: %s", ferr);
  }
  // Both removals have been tried by now, so a failure of the first never leaves the second
  // undone.
  return process_err ? process_err : survey_err;
}

// ---- Envelopes of one event ----

api::Envelope ForgeEnvelopeFromEvent(api::Event event) {
  api::Envelope env;
  auto id = record::UUIDV4();
  if (id) env.ID = *id;
  // Must precede the move on the next line, which takes the event away.
  env.EventIDs.push_back(event.ID);
  env.Events.push_back(std::move(event));
  env.Last = false;
  return env;
}

api::Envelope ForgeEnvelopeFromItems(std::string eventType, std::vector<record::Item> items) {
  api::Event event;
  auto id = record::UUIDV4();
  if (id) event.ID = *id;
  record::Checksum sum =
      record::Checksum(0).Update(base::ByteView(event.ID.bytes.data(), event.ID.bytes.size())).Update(eventType);
  // The sum runs over the event ID, the type, then the items in order: for items A and B it is fed
  // ID, type, A, B. The type and items must be read before they are moved into the event below.
  for (const record::Item& item : items) sum = sum.Update(item.view());
  event.Type = std::move(eventType);
  event.Index = 1;
  // Three items give ItemCount 3 with Index 1; the count is taken while the vector still holds
  // them.
  event.ItemCount = items.size();
  event.Checksum = sum;
  event.Items = std::move(items);
  return ForgeEnvelopeFromEvent(std::move(event));
}

}  // namespace tovu
