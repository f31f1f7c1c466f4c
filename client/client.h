// Client: the bus client of one account. It owns the NATS connection and the
// API aggregate made over it, the persistent store of undelivered processing
// results, the directory of actors, the running actor services, the
// connection supervisor and the processing-end worker.
//
//   auto client = NewClient(options, log);            // Result<unique_ptr<Client>>
//   if (base::Error err = (*client)->Startup(true)) ...   // connect, start services
//   ...
//   (*client)->Done().Wait();                         // or on a signal:
//   (*client)->Shutdown();
//
// Commands that register an account use Connect() instead of Startup() and
// run neither supervisor nor worker, then the registration calls:
//
//   client->Connect();                          // anonymous without a certificate
//   client->CreateIdentity(new_key, hosts, "tovu", "tovuctl", renew);
//   auto status = client->Register();           // Result<api::Registration_Status>
//
// The administration calls (accounts, actors, pipelines, processes, process
// management entries, envelopes, logs) go through the control aggregate of
// the current or last connection; before the first connection they fail
// with ErrNotConnected.
//
// Connection modes. Anonymous: the TLS material holds no certificate, the
// NATS options carry no password and no "session#" token; the connection
// goes under a random 22-character user name and replies come to
// "_INBOX.anon-<user>.in.<id>". Credentials: a password or a "session#"
// token; the NATS user, password and token are used as they are, without a
// client certificate. Certificate: otherwise; the certificate is presented
// with its key, the configured root CAs are trusted, and the account is
// identified by the identity call, which fixes its ID, name and type;
// replies then come to "_INBOX.<account ID>.in.<id>". In every mode the
// server's name is checked; when root CAs are configured they alone are
// trusted, and without any the system's trust store is (nrpc/tls_trust.h
// keeps the NATS client from adding the system's roots beside given ones).
// After each successful connection of an ACTOR account whose ID is known,
// the bus's actor list is merged into the configured one (a failure is
// ignored).
//
// The supervisor is one owned thread. It waits in one select for a
// disconnection report, the quit signal or the deadline of the next
// connection attempt (1 s after a failure, without growth). A report names a
// connection by its generation; a report about a connection the client no
// longer holds (it closed it itself, or an older one) is ignored. A lost
// connection stops the services and is closed; with NoReconnect the client
// then ends by itself (Done() closes), otherwise it reconnects at once,
// restarts the services when Startup was asked to, and forces a pass of the
// processing-end worker. Reports never wait for the supervisor on the NATS
// client's threads: the connection layer runs them on a thread of the
// connection's own, and they are dropped once quit is closed.
//
// The connection, the API aggregate and the control aggregate are replaced
// together, under one lock, at each successful connection; callers take the
// current one once per call (API(), Control(), GetConn()), so a call in
// flight across a reconnection keeps its old aggregate alive and fails
// cleanly with the closed-connection error.
//
// Tasks that callers do not wait for (envelope retrievals, detached
// processing started with Go) belong to the client's task group; Shutdown
// ends the client's context, which they watch, and joins them. The
// destructor calls Shutdown.
//
// Thread safety: every public operation may be called from any thread.
// Startup and Shutdown are meant for the owner's thread; after Startup
// returns only the supervisor connects, closes and starts or stops services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/control/control.rec.h"
#include "api/control/client.h"
#include "api/tovu.rec.h"
#include "base/time.h"
#include "record/uuid.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "client/actor_options.h"
#include "client/actor_service.h"
#include "client/certificates.h"
#include "client/coptions.h"
#include "client/envelope_receiver.h"
#include "client/logger.h"
#include "client/persistent_store.h"
#include "envelope/builder_from_fragment.h"
#include "nrpc/nats_conn.h"

namespace tovu {

class Subscription;

// Set by the program's entry ("tovu-client", "3.1.0-beta.2"); they extend
// the connection name. Set them before any client connects.
inline std::string ClientName;
inline std::string ClientVersion;

// The version token of the connection name.
inline constexpr std::string_view kConnectionProtocolVersion = "3.0";

// One started service.
struct RunningService {
  ActorServicePtr svc;
  std::shared_ptr<StartupShutdown> startupShutdown;  // set when its Startup succeeded
  std::shared_ptr<Subscription> sub;                 // set when it processes requests

  // Unsubscribes, then stops the service; both always run. The first
  // failure, or none.
  base::Error Shutdown();
};

// One processing result still to be delivered to the director.
struct ProcessingEndEntry {
  record::UUID actorID;
  api::ProcessingContext context;
  api::ActorProcessingState_Status status{};
  std::vector<api::LogMessage> messages;
};

class Client {
  struct Private {};

 public:
  Client(Private, COptions options, std::shared_ptr<Logger> log);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  friend base::Result<std::unique_ptr<Client>> NewClient(COptions options, std::shared_ptr<Logger> log);

  // ---- Accessors ----
  COptions GetOptions() const;
  // The connection held now, or nullptr.
  nrpc::NatsConnPtr GetConn() const;
  // The API aggregate of the current or last connection, or nullptr before
  // the first one.
  std::shared_ptr<api::Client> API() const;
  // The control aggregate of the current or last connection, or nullptr
  // before the first one.
  std::shared_ptr<api::control::Client> Control() const;
  std::shared_ptr<PersistentStore> GetPersistentStore() const;
  record::UUID ID() const;
  std::string Name() const;
  std::vector<tovu::ActorOptions> ActorOptions() const;
  // True after a connection that presented a certificate.
  bool Authenticated() const;
  const std::shared_ptr<Logger>& Log() const { return log_; }

  // ---- Connection ----
  // Connects once, without disconnection handler, supervisor or services.
  base::Error Connect();
  // Closes the held connection and forgets it; nothing without one.
  void Close();
  // The identity call (5 s, whatever nats-timeout says); on success the
  // account's ID, name and type are taken and a new API aggregate is made.
  base::Result<api::Account> WhoAmI(std::string_view identifier);
  // The bus's actors of the account.
  base::Result<std::vector<api::Actor>> ClientGetActors();
  // Merges the bus's actor list into the configured one.
  base::Error UpdateActors();

  // ---- Registration (see client/registration.h, client/certificates.h) ----
  // The key and the signing request that Register sends, made when missing
  // or asked for and written back through the TLS saver as one change, the
  // certificate emptied with a new request (CreateIdentity).
  IdentityOutcome CreateIdentity(bool new_key, std::string_view hosts, std::string_view organization,
                                 std::string_view common_name, bool renew);
  // The registration exchange over the current connection: Register when it
  // is anonymous, Update under the account ID when it presented a
  // certificate. The reply's checked material, the account ID (when the
  // client has none) and the actor list are kept in the client's options.
  // ErrNotConnected before the first connection.
  base::Result<api::Registration_Status> Register();

  // ---- Administration calls (over Control(); errors of the control
  // services are returned unchanged, without retry or log line) ----
  base::Result<std::vector<api::Actor>> ActorCreate(const std::vector<api::Actor>& actors);
  // One actor record per ID, holding only the ID.
  base::Error ActorDelete(const std::vector<record::UUID>& ids);
  // The actors matching the search records.
  base::Result<std::vector<api::Actor>> ActorList(const std::vector<api::Actor>& search);
  // One actor by ID (a text that reads as a UUID) or else by name;
  // ErrNotFound, or "received multiple actors for %s".
  base::Result<api::Actor> ActorFind(std::string_view text);
  // The update to ENABLED / REJECTED; the reply's actor with that ID, or
  // ErrNotFound.
  base::Result<api::Actor> ActorAccept(const record::UUID& id);
  base::Result<api::Actor> ActorReject(const record::UUID& id);
  // The envelope purge; `progress` (may be empty) gets each progression.
  base::Error EnvelopePurge(const base::ContextPtr& ctx, const std::function<void(uint32_t)>& progress);
  base::Result<std::vector<api::PipelineInfo>> PipelineQuery(std::string_view name);
  // The reply (its Info, Graph and ValidationMessages) and the call's error,
  // or ErrInvalidGraph with the reply when it is not valid.
  std::pair<api::control::PipelineSaveReply, base::Error> PipelineSave(const api::PipelineInfo& info,
                                                                       std::string_view graph);
  // The reply's Info and the call's error, or a ValidationMessagesList error
  // when it is not valid.
  std::pair<api::PipelineInfo, base::Error> PipelineSetStatus(const api::PipelineInfo& info);
  // The pipeline's graph text.
  base::Result<std::string> PipelineGet(const api::PipelineInfo& info);
  // Each reply's processes to `cb` (required), on this thread, in order.
  base::Error ProcessQuery(const base::ContextPtr& ctx, const api::ProcessFilter& filter,
                           const std::function<void(std::vector<api::Process>)>& cb);
  base::Error ProcessControl(const record::UUID& id, api::control::ProcessControlRequest_Command command);
  base::Result<std::vector<std::string>> ProcessExport(const std::vector<record::UUID>& ids);
  // `progress` (may be empty) gets each progression and its maximum.
  base::Error ProcessPurge(const base::ContextPtr& ctx, const std::vector<record::UUID>& ids,
                           const std::function<void(uint32_t, uint32_t)>& progress);
  base::Result<std::vector<api::Account>> AccountList();
  // One account whose signing-request fingerprint (tools::GetCSRHash) is the
  // text, else whose name is; ErrNotFound, or "received multiple accounts
  // for %s" when several match the same way.
  base::Result<api::Account> AccountFind(std::string_view text);
  base::Result<api::Account> AccountAccept(const record::UUID& id, base::Time expire);
  base::Result<api::Account> AccountReject(const record::UUID& id);
  base::Error AccountDelete(const record::UUID& id);
  base::Result<api::Account> AccountRenewAPIKey(const record::UUID& id);
  // The entries of every reply in arrival order, with the stream's error
  // (the entries received before an error are returned with it).
  std::pair<std::vector<api::PMProcess>, base::Error> PMProcessQuery(const base::ContextPtr& ctx,
                                                                     api::LogLevel level, bool include_closed,
                                                                     const std::vector<record::UUID>& ids,
                                                                     bool return_logs);
  base::Error PMProcessSetStatus(const record::UUID& id, api::PMProcess_Status status, std::string_view comment);
  // The count of the last reply (0 without one), with the stream's error.
  std::pair<int64_t, base::Error> LogsPurge(const base::ContextPtr& ctx, base::Time before);

  // ---- Actor directory ----
  void AddActor(tovu::ActorOptions opts);
  std::optional<tovu::ActorOptions> GetActorOptions(const record::UUID& id) const;
  std::optional<tovu::ActorOptions> GetActorOptionsByName(std::string_view name) const;
  // The actor with that ID (cached, or made from the configured options);
  // nullptr when no configured actor has it.
  ActorPtr GetActor(const record::UUID& id);
  // The actor of the configured options with that name; nullptr when none.
  ActorPtr GetActorByName(std::string_view name);

  // ---- Services ----
  // Makes every configured actor's service ("No such actor service: %s"),
  // then starts each in order; a start failure stops what was started.
  base::Error StartServices();
  // Stops the running services in start order; the last failure, or none.
  base::Error StopServices();

  // ---- Lifecycle ----
  // Connects, starts the services, then the processing-end worker and the
  // supervisor. `restart_services`: start the services again after every
  // reconnection. See the file comment for ForceStart.
  base::Error Startup(bool restart_services);
  // Stops the client and waits until every task of it has ended. Returns at
  // once when the client never started, or on a second call.
  void Shutdown();
  // Closed once the client has stopped (by Shutdown, or by itself).
  base::Signal Done() const { return done_.ReadOnly(); }

  // ---- Tasks ----
  // The client's context: ends at Shutdown.
  const base::ContextPtr& Context() const { return ctx_; }
  // Runs fn on a task of the client's group, with the client's context;
  // Shutdown joins it. The error when no task could be started: fn is then
  // destroyed without having run.
  base::Error Go(std::function<void(const base::ContextPtr& ctx)> fn);

  // ---- Broker ----
  // One fragment (nullptr: the close request of the output) to the broker's
  // Output call of the actor, waiting out a busy broker while ctx runs. A
  // failed call is logged "Error sending envelope: %s"; an ERROR
  // acknowledgement fails with a refusal whose text is its reason.
  base::Result<api::EnvelopeAck> SendEnvelopeFragmentAck(const base::ContextPtr& ctx, const record::UUID& actorID,
                                                         const api::ProcessingContext* processing,
                                                         std::string_view output, const api::Envelope* fragment);
  // The same, giving the acknowledged status.
  base::Result<api::EnvelopeAck_ReceptionStatus> SendEnvelopeFragment(const base::ContextPtr& ctx,
                                                                      const record::UUID& actorID,
                                                                      const api::ProcessingContext* processing,
                                                                      std::string_view output,
                                                                      const api::Envelope* fragment);

  // ---- Processing ends ----
  // One delivery of a processing result (see processing_end.cpp): journalled
  // on the first attempt, removed once delivered; a failure for a connection
  // reason (or a busy director) is handed to the worker on the first
  // attempt. Returns (retry, error).
  std::pair<bool, base::Error> TryProcessingEnd(const record::UUID& actorID, const api::ProcessingContext& context,
                                                api::ActorProcessingState_Status status,
                                                const std::vector<api::LogMessage>& messages, bool first);
  // The director's ProcessingEnd call.
  base::Error RawProcessingEnd(const record::UUID& actorID, const api::ProcessingContext& context,
                               api::ActorProcessingState_Status status, const std::vector<api::LogMessage>& messages);

  // ---- Envelope retrieval ----
  // Rebuilds the envelope from the first fragment (when given) and streams
  // the remaining ones from the envelope storage, from `position` (or the
  // start when no fragment is given), on a task of the client.
  base::Result<std::shared_ptr<envelope::BuilderFromFragment>> ReceiveEnvelope(
      const base::ContextPtr& ctx, std::string_view clientKind, std::string_view clientID, const record::UUID& envelopeID,
      const api::Envelope* fragment, const api::EnvelopePosition* position);
  // A whole envelope from its start into a receiver.
  std::shared_ptr<EnvelopeReceiver> RetrieveEnvelope(const base::ContextPtr& ctx, std::string_view clientKind,
                                                     std::string_view clientID, const record::UUID& envelopeID);
  // A receiver over ReceiveEnvelope.
  base::Result<std::shared_ptr<EnvelopeReceiver>> RetrieveEnvelopeFrom(const base::ContextPtr& ctx,
                                                                       std::string_view clientKind,
                                                                       std::string_view clientID,
                                                                       api::Envelope fragment,
                                                                       api::EnvelopePosition position);

 private:
  base::Error ConnectWith(bool with_handler);
  void SetAggregates(std::shared_ptr<api::Client> api, std::shared_ptr<api::control::Client> control);
  // The control aggregate, or ErrNotConnected.
  base::Result<std::shared_ptr<api::control::Client>> ControlOrFail() const;
  void CloseHeld();
  ActorPtr ActorFromOptionsLocked(const tovu::ActorOptions& opts);
  void RunSupervisor();
  // One connection attempt of the supervisor; true when connected.
  bool Reconnect();
  void RunProcessingEndWorker();
  void LogWaitingAtShutdown(const std::vector<ProcessingEndEntry>& waiting);

  const std::shared_ptr<Logger> log_;
  const std::shared_ptr<PersistentStore> store_;

  mutable std::mutex mu_;
  // Guarded by mu_: the options (the account fields change at identity
  // calls, the actor list at merges) and the actor cache.
  COptions options_;
  std::unordered_map<record::UUID, ActorPtr> actors_by_id_;
  std::unordered_map<std::string, ActorPtr> actors_by_name_;  // actors whose ID is zero

  mutable std::mutex conn_mu_;
  // Guarded by conn_mu_.
  nrpc::NatsConnPtr conn_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<api::control::Client> control_;
  bool authenticated_ = false;

  // Touched only by the caller of Startup and then the supervisor.
  std::vector<RunningService> running_;
  bool restart_services_ = false;

  // Lifecycle.
  const base::Signal quit_;
  const base::Signal done_;
  const base::Chan<uint64_t> disconnects_{0};
  const base::Chan<ProcessingEndEntry> processing_end_queue_{1};
  const base::Chan<bool> processing_end_force_{0};
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex lifecycle_mu_;   // serialises Startup and Shutdown
  bool started_ = false;      // guarded by lifecycle_mu_
  bool shut_down_ = false;    // guarded by lifecycle_mu_
  base::TaskGroup tasks_;
  std::atomic<bool> worker_started_{false};  // results can be handed to the worker
  base::Task processing_end_worker_;
  base::Task supervisor_;
};

// A client over the options (see the file comment). Fails with "Account ID
// and name both missing", with "Invalid account name %q" for a name that
// cannot stand as one subject token or one file name, with the persistent
// store's error (a store "pstore.db" in the working directory is made when
// the options carry none), or with the error-reporting client's error for
// a malformed DSN.
base::Result<std::unique_ptr<Client>> NewClient(COptions options, std::shared_ptr<Logger> log);

// The connection name: "<account>@3.0", with "(<ClientName>@<ClientVersion>)"
// when either is set.
std::string ConnectionName(std::string_view account_name);

// True for the NATS client's connection failures that a delivery retries:
// the time-out, the closed connection, no server, the stale connection, and a
// write that failed on a lost path (the NATS client returns that before it
// has closed the connection: a result sent as the server goes away would
// otherwise be dropped).
bool IsConnectionFailure(const base::Error& err);

}  // namespace tovu
