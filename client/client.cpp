/*
 * Connects one account to the bus, keeps that connection up and runs the account's actor services
 * over it. ConnectWith picks the mode, stores the connection, has WhoAmI identify the account when
 * the mode is not anonymous, and merges the bus's actors. Startup makes the first attempt and
 * starts the services, then leaves both to the supervisor thread, which stops, reconnects and
 * restarts them as disconnection reports arrive. mu_ guards the options and the actor cache,
 * conn_mu_ the connection with its aggregates, and the bus calls made here run with neither held.
 * Shutdown closes quit_, joins supervisor and worker, then cancels the context and joins the
 * remaining tasks.
 */
#include "client/client.h"

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <utility>

#include "api/control/schema.h"
#include "api/who_am_i_client.h"
#include "base/format.h"
#include "base/select.h"
#include "client/account_name.h"
#include "client/actor.h"
#include "client/busy_backoff.h"
#include "client/certificates.h"
#include "client/error_reporting_logger.h"
#include "client/errors.h"
#include "client/registration.h"
#include "client/send_envelope_func.h"
#include "logger/sentry_client.h"
#include "nrpc/errors.h"
#include "nrpc/nats_errors.h"
#include "tools/ec_key.h"
#include "tools/inbox_adapters.h"
#include "tools/pem.h"

namespace tovu {

using namespace std::chrono_literals;

namespace {

// Between two connection attempts of the supervisor.
constexpr base::Duration kRetryDelay = 1s;
// The identity call's time-out, whatever nats-timeout says.
constexpr base::Duration kWhoAmITimeout = 5s;

// The retry condition SendEnvelopeFragmentAck gives to RetryWhileBusy. An error that carries no
// RPC record, such as a lost connection, counts as not busy and so ends the retries.
bool TooBusy(const base::Error& err) {
  const nrpc::Error* rec = nrpc::AsRPCError(err);
  return rec != nullptr && rec->Type == nrpc::Error_Type::SERVERTOOBUSY;
}

// Each root is parsed only to reject a broken one before the connection is tried; the PEM text is
// made from the stored bytes, not from the parsed certificate. One bad entry fails the whole list,
// and an empty list gives an empty result.
base::Result<std::vector<std::string>> RootCAPems(const std::vector<base::Bytes>& ders) {
  std::vector<std::string> pems;
  for (const base::Bytes& der : ders) {
    // d2i_X509 advances the pointer it is given, so it gets a copy and `der` stays usable for the
    // encoding below.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
      return base::Fail(base::Errorf("Cannot parse root ca: %s", tools::OpenSSLErrorText("invalid certificate")));
    }
    X509_free(cert);
    pems.push_back(tools::EncodePEM("CERTIFICATE", der.view()));
  }
  return pems;
}

}  // namespace

std::string ConnectionName(std::string_view account_name) {
  std::string name = base::Sprintf("%s@%s", account_name, kConnectionProtocolVersion);
  if (!ClientName.empty() || !ClientVersion.empty()) name = base::Sprintf("%s(%s@%s)", name, ClientName, ClientVersion);
  return name;
}

bool IsConnectionFailure(const base::Error& err) {
  return err == nrpc::ErrTimeout || err == nrpc::ErrConnectionClosed || err == nrpc::ErrNoServers ||
         err == nrpc::ErrStaleConnection || err == nrpc::ErrIO;
}

// The subscription goes first so that no new requests are taken on for a service that is being
// stopped. Both members are cleared on the way, which makes a second call do nothing and return no
// error.
base::Error RunningService::Shutdown() {
  base::Error first;
  if (sub) {
    first = sub->Unsubscribe();
    sub = nullptr;
  }
  if (startupShutdown) {
    base::Error err = startupShutdown->Shutdown();
    if (!first) first = err;
    startupShutdown = nullptr;
  }
  return first;
}

// ---- Construction ----

base::Result<std::unique_ptr<Client>> NewClient(COptions options, std::shared_ptr<Logger> log) {
  // The records by name, and streamed replies under the account's inbox
  // prefix; both do nothing once done.
  api::control::RegisterSchema();
  // Must be in place before the first connection, whose replies are addressed by this rule.
  tools::InstallReplyInboxRule();
  if (options.ID.IsZero() && options.Name.empty()) {
    return base::Fail(base::Error::New("Account ID and name both missing"));
  }
  if (!options.Name.empty()) {
    if (base::Error err = CheckAccountName(options.Name)) return base::Fail(err);
  }
  // The store is opened only after the ID and name checks, so rejected options leave no new file
  // behind.
  if (!options.PersistentStore) {
    auto store = NewFilePersistentStore("pstore.db");
    if (!store) return base::Fail(store.error());
    options.PersistentStore = std::move(*store);
  }
  if (!options.SentryDSN.empty()) {
    auto reporter = logger::ErrorReportClient::New(options.SentryDSN);
    if (!reporter) return base::Fail(reporter.error());
    // The wrapper keeps the caller's logger behind it. Startup later recognises it by a
    // dynamic_cast on log_ in order to flush its reports.
    log = NewErrorReportingLogger(std::shared_ptr<logger::ErrorReportClient>(std::move(*reporter)), log);
  }
  // make_unique needs a public constructor; the Private tag, which only Client and its friends can
  // name, keeps others from using it.
  return std::make_unique<Client>(Client::Private{}, std::move(options), std::move(log));
}

// store_ is declared before options_ and is therefore initialised first, from `options` while it
// is still whole; swapping the two declarations would read a moved-from object.
Client::Client(Private, COptions options, std::shared_ptr<Logger> log)
    : log_(std::move(log)), store_(options.PersistentStore), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

Client::~Client() {
  // Ends supervisor and worker when the client was started; otherwise it returns without touching
  // the tasks, hence the cancel and join that follow. The connection is closed last, once no task
  // of the group can still be using it.
  Shutdown();
  // Tasks started without Startup (retrievals of a client that only
  // connected) are joined here too.
  cancel_();
  tasks_.JoinAll();
  Close();
}

// ---- Accessors ----

COptions Client::GetOptions() const {
  // The caller gets a copy, so later identity calls or merges do not show in it. ConnectWith and
  // Register work on such a snapshot to avoid holding mu_ during bus calls.
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}

nrpc::NatsConnPtr Client::GetConn() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return conn_;
}

// CloseHeld drops only the connection, so after a loss this still returns the old aggregate, and
// calls on it fail until a reconnection replaces it.
std::shared_ptr<api::Client> Client::API() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return api_;
}

std::shared_ptr<PersistentStore> Client::GetPersistentStore() const { return store_; }

record::UUID Client::ID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.ID;
}

std::string Client::Name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.Name;
}

std::vector<tovu::ActorOptions> Client::ActorOptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_.ActorList;
}

bool Client::Authenticated() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return authenticated_;
}

std::shared_ptr<api::control::Client> Client::Control() const {
  std::lock_guard<std::mutex> lock(conn_mu_);
  return control_;
}

base::Result<std::shared_ptr<api::control::Client>> Client::ControlOrFail() const {
  auto control = Control();
  if (!control) return base::Fail(ErrNotConnected);
  return control;
}

// Swaps both under one lock, so that a reader holding conn_mu_ cannot find the API aggregate of
// one connection beside the control aggregate of another.
void Client::SetAggregates(std::shared_ptr<api::Client> api, std::shared_ptr<api::control::Client> control) {
  std::lock_guard<std::mutex> lock(conn_mu_);
  api_ = std::move(api);
  control_ = std::move(control);
}

// ---- Connection ----

base::Error Client::Connect() { return ConnectWith(false); }

// One connection attempt on a snapshot of the options, shared by Connect, Startup and the
// supervisor. Changes to `co` (name, handler, certificate, cleared token) stay local, so the next
// attempt starts again from the configured values.
base::Error Client::ConnectWith(bool with_handler) {
  COptions opts = GetOptions();
  nrpc::ConnectOptions co = opts.ConnOptions;
  // A token counts as credentials only with the "session#" prefix: "session#abc" does, while
  // "gateway" alone does not and leads to certificate mode when a certificate is held, else to
  // anonymous mode. A password or such a token wins over a held certificate.
  const bool credentials = !co.password.empty() || co.token.starts_with("session#");
  const bool anonymous = !credentials && opts.TLS.Certificate.empty();

  co.name = ConnectionName(opts.Name);
  if (with_handler) {
    // The handler captures copies of the channel and the signal instead of `this`, so a late
    // report does not reach into the Client object itself.
    base::Chan<uint64_t> reports = disconnects_;
    base::Signal quit = quit_;
    // Runs on the connection's own report thread; dropped once the
    // supervisor has ended.
    co.on_disconnected = [reports, quit](uint64_t generation) { reports.SendUntil(generation, quit); };
  } else {
    co.on_disconnected = nullptr;
  }

  // There is no identity call here: ConnectAnonymous already delivers both aggregates, and the
  // account's ID, name and type stay as configured.
  if (anonymous) {
    auto anon = ConnectAnonymous(opts, co.name, co.on_disconnected, *log_);
    if (!anon) return anon.error();
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      conn_ = anon->conn;
      authenticated_ = false;
      api_ = std::move(anon->api);
      control_ = std::move(anon->control);
    }
  } else {
    if (!credentials) {
      // The stored roots are converted even when the connection options bring their own list, so a
      // broken stored root fails the attempt either way; the list in the options then takes
      // precedence.
      auto roots = RootCAPems(opts.TLS.RootCAs);
      if (!roots) return roots.error();
      if (co.root_ca_pems.empty()) co.root_ca_pems = std::move(*roots);
      // A token without the "session#" prefix can still be set here. It is cleared so that the
      // certificate alone identifies the account.
      co.password.clear();
      co.token.clear();
      log_->Debugf("Using TLS cert to connect");
      // A certificate given in the connection options is used with the key given beside it; the
      // stored pair is converted only when there is none.
      if (co.cert_pem.empty()) {
        if (!opts.TLS.PrivKey) return base::Error::New("The TLS material holds a certificate but no private key");
        auto key = tools::PKeyToPEM(opts.TLS.PrivKey);
        if (!key) return key.error();
        co.cert_pem = tools::EncodePEM("CERTIFICATE", opts.TLS.Certificate.view());
        co.key_pem = std::move(*key);
      }
    }
    auto conn = nrpc::Connect(co);
    if (!conn) return conn.error();
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      // Stored before the identity call because WhoAmI takes its connection from GetConn. Until
      // WhoAmI succeeds, api_ and control_ are still those of the previous connection.
      conn_ = *conn;
      authenticated_ = !opts.TLS.Certificate.empty();
    }
    std::string identifier = opts.Name;
    // A gateway is identified by its token instead of its name, unless the token is the plain word
    // "gateway". The 8 characters of "webhook:" are cut off, so "webhook:abc" asks for "abc".
    if (opts.Type == api::Account_Type::GATEWAY && co.token != "gateway") {
      identifier = co.token;
      if (identifier.starts_with("webhook:")) identifier = identifier.substr(8);
    }
    auto account = WhoAmI(identifier);
    if (!account) {
      // An unidentified connection must not stay held: RunSupervisor arms its first retry only
      // when GetConn returns nothing, so after a forced start it would wait without ever trying
      // again.
      CloseHeld();
      return account.error();
    }
  }

  // Read from options_ and not from the snapshot, since WhoAmI may just have filled in the ID and
  // type. The lock is released before UpdateActors, which takes mu_ itself; the mutex is not
  // recursive.
  bool merge = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    merge = !options_.ID.IsZero() && options_.Type == api::Account_Type::ACTOR;
  }
  if (merge) UpdateActors();
  return nullptr;
}

// The connection is taken out under the lock and closed outside it, so readers of conn_mu_ do not
// wait for the close and a concurrent second caller finds nothing to close. A report that still
// arrives for it no longer matches a held connection, and the supervisor ignores it.
void Client::CloseHeld() {
  nrpc::NatsConnPtr conn;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    conn = std::move(conn_);
    conn_ = nullptr;
  }
  if (conn) conn->Close();
}

void Client::Close() { CloseHeld(); }

// Works on its own reference to the connection, so a concurrent CloseHeld cannot take it away in
// mid-call. When the identity call fails, options and aggregates remain unchanged.
base::Result<api::Account> Client::WhoAmI(std::string_view identifier) {
  nrpc::NatsConnPtr conn = GetConn();
  if (!conn) return base::Fail(nrpc::ErrConnectionClosed);
  api::WhoAmIClient who(std::make_shared<tools::WhoAmIConn>(conn));
  who.Timeout = kWhoAmITimeout;
  auto account = who.WhoAmI(identifier);
  if (!account) return account;

  std::chrono::nanoseconds timeout{};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken over before the aggregates are made, which need the ID; when making them fails, the
    // new ID, name and type remain in the options.
    options_.ID = account->ID;
    options_.Name = account->Name;
    options_.Type = account->Type;
    timeout = options_.NatsTimeout;
  }
  auto aggregates = NewAggregates(conn, account->ID.String(), timeout);
  if (!aggregates) return base::Fail(aggregates.error());
  // SetClientAPIParams copies the aggregate's time-out into the new slot.
  aggregates->api->SetClientAPIParams(account->ID.String());
  SetAggregates(std::move(aggregates->api), std::move(aggregates->control));
  return account;
}

base::Result<std::vector<api::Actor>> Client::ClientGetActors() {
  auto api = API();
  if (!api) return base::Fail(nrpc::ErrConnectionClosed);
  auto reply = api->NewClientAPI(ID().String()).GetActors();
  if (!reply) return base::Fail(reply.error());
  return std::move(reply->Actors);
}

// Fetches the list before taking mu_, then merges by name, since a configured actor may not have
// an ID yet. With a and b configured and b and c on the bus, a stays as it is, b gets the bus's
// record but keeps its other options such as the service, and c is appended.
base::Error Client::UpdateActors() {
  auto actors = ClientGetActors();
  if (!actors) return actors.error();
  std::map<std::string, api::Actor> by_name;
  // When the bus returns two actors of one name, the later record replaces the earlier one.
  for (api::Actor& a : *actors) by_name[a.Name] = std::move(a);
  std::lock_guard<std::mutex> lock(mu_);
  for (tovu::ActorOptions& opts : options_.ActorList) {
    auto it = by_name.find(opts.Actor.Name);
    if (it == by_name.end()) continue;
    opts.Actor = std::move(it->second);
    // What is left in the map after this loop is what the configuration lacks. A second configured
    // entry of the same name finds nothing any more and keeps its old record.
    by_name.erase(it);
  }
  for (auto& [name, actor] : by_name) {
    tovu::ActorOptions opts;
    opts.Actor = std::move(actor);
    options_.ActorList.push_back(std::move(opts));
  }
  return nullptr;
}

// ---- Registration ----

IdentityOutcome Client::CreateIdentity(bool new_key, std::string_view hosts, std::string_view organization,
                                       std::string_view common_name, bool renew) {
  // Works on the stored TLS material in place, so mu_ is held while the key is made and written
  // back; accessors that need the options wait for that long.
  std::lock_guard<std::mutex> lock(mu_);
  return ::tovu::CreateIdentity(options_.TLS, new_key, hosts, organization, common_name, renew);
}

base::Result<api::Registration_Status> Client::Register() {
  std::shared_ptr<api::Client> api;
  bool authenticated = false;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    api = api_;
    authenticated = authenticated_;
  }
  if (!api) return base::Fail(ErrNotConnected);
  // The exchange runs on a copy, without the lock across the call; what it
  // changed is kept even when it fails part way (material written back
  // before a failure stays written).
  COptions opts = GetOptions();
  auto status = ::tovu::Register(opts, *api, authenticated, *log_);
  std::lock_guard<std::mutex> lock(mu_);
  // Only these three fields are copied back. Name, type and connection settings keep whatever
  // value they have by now, not that of the snapshot.
  options_.ID = opts.ID;
  options_.TLS = std::move(opts.TLS);
  options_.ActorList = std::move(opts.ActorList);
  return status;
}

// ---- Actor directory ----

void Client::AddActor(tovu::ActorOptions opts) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.ActorList.push_back(std::move(opts));
}

std::optional<tovu::ActorOptions> Client::GetActorOptions(const record::UUID& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const tovu::ActorOptions& opts : options_.ActorList) {
    if (opts.Actor.ID == id) return opts;
  }
  return std::nullopt;
}

std::optional<tovu::ActorOptions> Client::GetActorOptionsByName(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const tovu::ActorOptions& opts : options_.ActorList) {
    if (opts.Actor.Name == name) return opts;
  }
  return std::nullopt;
}

// The caller must hold mu_, and Actor::New runs under it, so it must not call back into a Client
// method that locks mu_. Actors without an ID are cached by name, because they all share the zero
// ID and would otherwise be taken for one another. A cached actor is returned as it was made, even
// when `opts` has changed since.
ActorPtr Client::ActorFromOptionsLocked(const tovu::ActorOptions& opts) {
  if (opts.Actor.ID.IsZero()) {
    auto it = actors_by_name_.find(opts.Actor.Name);
    if (it != actors_by_name_.end()) return it->second;
    ActorPtr actor = Actor::New(opts, this);
    actors_by_name_.emplace(opts.Actor.Name, actor);
    return actor;
  }
  auto it = actors_by_id_.find(opts.Actor.ID);
  if (it != actors_by_id_.end()) return it->second;
  ActorPtr actor = Actor::New(opts, this);
  actors_by_id_.emplace(opts.Actor.ID, actor);
  return actor;
}

ActorPtr Client::GetActor(const record::UUID& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // The cache is asked first, so an actor once made is found again without a look at the
  // configured list. A zero ID is not cached here; it falls through to the first configured actor
  // that has none.
  auto it = actors_by_id_.find(id);
  if (it != actors_by_id_.end()) return it->second;
  for (const tovu::ActorOptions& opts : options_.ActorList) {
    if (opts.Actor.ID == id) return ActorFromOptionsLocked(opts);
  }
  return nullptr;
}

ActorPtr Client::GetActorByName(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  // Goes by the configured list and not by the name cache, since an actor that has an ID is cached
  // under that ID only.
  for (const tovu::ActorOptions& opts : options_.ActorList) {
    if (opts.Actor.Name == name) return ActorFromOptionsLocked(opts);
  }
  return nullptr;
}

// ---- Services ----

namespace {

// A service may implement either interface or both. Startup runs before the subscription, so no
// request reaches a service that has not finished starting.
base::Result<RunningService> StartupService(const ActorPtr& actor, const ActorServicePtr& svc, Logger& log) {
  RunningService rs;
  rs.svc = svc;
  bool known = false;
  if (auto ss = std::dynamic_pointer_cast<StartupShutdown>(svc)) {
    known = true;
    log.Debugf("Actor %s service is a StartupShutdown, calling Startup()", actor->Name);
    if (base::Error err = ss->Startup()) return base::Fail(err);
    // Set only after Startup succeeded, so that Shutdown is not called on a service that failed to
    // start.
    rs.startupShutdown = ss;
  }
  if (auto ps = std::dynamic_pointer_cast<ActorProcessService>(svc)) {
    known = true;
    log.Debugf("Actor %s service is a ActorProcessService, registering.", actor->Name);
    // The handler holds its own reference to the service, which keeps it alive as long as the
    // handler exists.
    auto sub = actor->Subscribe([ps](const ActorProcessingContextPtr& ctx) { return ps->Process(ctx); });
    if (!sub) {
      // Stops the service started above; nothing else would, because `rs` is not yet in running_.
      // Its error gives way to that of the subscription.
      rs.Shutdown();
      return base::Fail(sub.error());
    }
    rs.sub = std::move(*sub);
  }
  if (!known) {
    return base::Fail(base::Errorf("Actor %s service (%s) implements no known interface. It cannot be started",
                                   actor->Name, ServiceTypeName(*svc)));
  }
  return rs;
}

}  // namespace

// Works in two passes: all services are made before the first is started, so an unknown service
// type fails the call with none of them running. Configured actors without a service type are
// skipped.
base::Error Client::StartServices() {
  std::vector<std::pair<ActorPtr, ActorServicePtr>> made;
  for (const tovu::ActorOptions& opts : ActorOptions()) {
    if (opts.Service.Type.empty()) continue;
    ActorPtr actor;
    {
      // Held only for the cache lookup and released before MakeActorService, which runs code of
      // the service.
      std::lock_guard<std::mutex> lock(mu_);
      actor = ActorFromOptionsLocked(opts);
    }
    ActorServicePtr svc = MakeActorService(opts.Service.Type, actor);
    if (!svc) return base::Errorf("No such actor service: %s", opts.Service.Type);
    made.emplace_back(std::move(actor), std::move(svc));
  }
  for (auto& [actor, svc] : made) {
    auto rs = StartupService(actor, svc, *log_);
    if (!rs) {
      log_->Errorf("Error starting actor %s: %s", actor->Name, rs.error());
      // The failed service has cleaned up after itself and is not in running_, so this stops the
      // ones started before it. The caller gets the start error; a stop error is only logged.
      if (base::Error err = StopServices()) log_->Errorf("Error shutting down actors: %s", err);
      return rs.error();
    }
    running_.push_back(std::move(*rs));
  }
  return nullptr;
}

base::Error Client::StopServices() {
  base::Error last;
  while (!running_.empty()) {
    // Each entry leaves the list before it is shut down, so none is stopped twice. A failure is
    // logged and the loop goes on to the next service.
    RunningService rs = std::move(running_.front());
    running_.erase(running_.begin());
    last = rs.Shutdown();
    if (last) log_->Errorf("Error shutting down actor: %s", last);
  }
  return last;
}

// ---- Lifecycle ----

base::Error Client::Startup(bool restart_services) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  // A Shutdown that came first also bars the start, since shut_down_ is not reset.
  if (started_ || shut_down_) return base::Error::New("The client was started already");
  restart_services_ = restart_services;
  // Waits up to 2 s for queued error reports to leave, so that a program which exits on the
  // returned error does not take them with it. With another kind of logger it does nothing.
  auto flush_reports = [this] {
    if (auto* reporting = dynamic_cast<ErrorReportingLogger*>(log_.get())) reporting->client()->Flush(2000ms);
  };

  bool connected = false;
  if (base::Error err = ConnectWith(true)) {
    // With ForceStart a failed connection is no failure of Startup: the services are left out for
    // now and the supervisor goes on trying.
    if (!GetOptions().ForceStart) {
      quit_.Close();  // reports of a connection still closing are dropped
      flush_reports();
      return err;
    }
  } else {
    connected = true;
  }
  if (connected) {
    if (base::Error err = StartServices()) {
      quit_.Close();
      CloseHeld();
      flush_reports();
      return err;
    }
  }
  // From here on running_ belongs to the supervisor, and this thread must not touch it again. If
  // the connection is lost before the supervisor runs, its report waits in SendUntil and is
  // received by the first select.
  started_ = true;
  worker_started_.store(true, std::memory_order_release);
  processing_end_worker_ = base::Task([this] { RunProcessingEndWorker(); });
  // Without a connection (a forced start) the supervisor's first attempt
  // comes 1 s later.
  supervisor_ = base::Task([this] { RunSupervisor(); });
  flush_reports();
  return nullptr;
}

// The only place that reconnects or stops services once Startup has returned, so running_ needs no
// lock. Quit is noticed only in the select: an attempt under way in Reconnect runs to its end
// first, and Shutdown waits for it.
void Client::RunSupervisor() {
  std::optional<base::TimePoint> retry_at;
  if (!GetConn()) retry_at = base::DeadlineAfter(kRetryDelay);
  for (;;) {
    std::optional<uint64_t> report;
    base::Select sel;
    // Wait returns the index of the case in the order added: 0 for a report, 1 for quit, and the
    // deadline after those. retry_at is a fixed point in time, so ignored reports do not push the
    // next attempt back.
    sel.Recv(disconnects_, &report).Closed(quit_);
    if (retry_at) sel.Deadline(*retry_at);
    int fired = sel.Wait();
    if (fired == 1) {
      // Services stop before the connection closes, so their unsubscribing still has a connection
      // to work on.
      if (base::Error err = StopServices()) log_->Errorf("Error stopping services: %s", err);
      CloseHeld();
      return;
    }
    if (fired == 0) {
      nrpc::NatsConnPtr held = GetConn();
      // With generation 7 held, a late report of 6 is skipped. Without this check it would tear
      // down the healthy connection that replaced the lost one.
      if (!report || held == nullptr || held->Generation() != *report) continue;
      log_->Errorf("Got disconnected. Stopping services.");
      if (base::Error err = StopServices()) log_->Errorf("Error stopping services: %s", err);
      CloseHeld();
      if (GetOptions().NoReconnect) {
        log_->Errorf("NoReconnect is set, shutting down");
        // Ends the worker and releases waiting reports. Threads and tasks are still joined by a
        // later Shutdown, the destructor's at the latest.
        quit_.Close();
        done_.Close();
        return;
      }
      log_->Noticef("Will reconnect");
    }
    // A report of the held connection, or the retry deadline.
    retry_at.reset();
    // After a lost connection this first attempt comes without delay; each failure sets the next
    // one 1 s ahead.
    if (!Reconnect()) retry_at = base::DeadlineAfter(kRetryDelay);
  }
}

// False leaves no connection held, also when it was the services that failed, so the retry begins
// from a clean connection attempt. Without restart_services_ the services stopped at the loss stay
// stopped.
bool Client::Reconnect() {
  log_->Debugf("Reconnecting");
  if (base::Error err = ConnectWith(true)) {
    log_->Errorf("Error reconnecting: %s", err);
    return false;
  }
  bool ok = true;
  if (restart_services_) {
    log_->Debugf("Start services");
    if (base::Error err = StartServices()) {
      log_->Errorf("Error starting services: %s", err);
      CloseHeld();
      ok = false;
    }
  }
  // Waits until the worker takes the request or quit closes. It is sent after a failed service
  // start too, as the bus had been reached by then.
  processing_end_force_.SendUntil(true, quit_);
  return ok;
}

// The order matters: quit makes the supervisor stop the services and close the connection, the
// worker ends next, and only then is the context cancelled and the task group joined. done_ closes
// last, so waiters wake when everything has ended. It must not be called from the supervisor, the
// worker or a task started with Go, because it would wait for itself.
void Client::Shutdown() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (shut_down_) return;
  shut_down_ = true;
  if (!started_) return;
  quit_.Close();
  supervisor_.Join();
  processing_end_worker_.Join();
  cancel_();
  tasks_.JoinAll();
  done_.Close();
}

base::Error Client::Go(std::function<void(const base::ContextPtr& ctx)> fn) {
  // The task gets its own reference to the context. `fn` has to return soon after that context
  // ends, since JoinAll waits for it without a limit.
  return tasks_.Start([fn = std::move(fn), ctx = ctx_] { fn(ctx); });
}

// ---- Broker ----

base::Result<api::EnvelopeAck> Client::SendEnvelopeFragmentAck(const base::ContextPtr& ctx, const record::UUID& actorID,
                                                               const api::ProcessingContext* processing,
                                                               std::string_view output,
                                                               const api::Envelope* fragment) {
  auto api = API();
  if (!api) {
    log_->Errorf("Error sending envelope: %s", nrpc::ErrConnectionClosed);
    return base::Fail(nrpc::ErrConnectionClosed);
  }
  // Without a caller's context the send cannot be cancelled, and a broker that stays busy is
  // retried for as long as RetryWhileBusy goes on.
  base::ContextPtr cancel = ctx ? ctx : base::Context::Background();
  // A cancellation ends a call in flight too, not only the waits between calls.
  api::BrokerClient broker = api::WithContext(api->NewBroker(actorID.String()), cancel);
  // Built once and sent unchanged on each retry. A null fragment sets Close and leaves the
  // envelope at its default.
  api::OutputRequest req;
  if (processing != nullptr) req.Context = *processing;
  req.Output = std::string(output);
  req.Close = fragment == nullptr;
  if (fragment != nullptr) req.Envelope = *fragment;

  // Written at each attempt, so afterwards it tells a failed call, whose error equals it, from an
  // error that came out of the waiting between calls.
  base::Error call_error;  // of the last call
  base::Result<api::EnvelopeAck> ack = RetryWhileBusy<api::EnvelopeAck>(
      cancel,
      [&]() -> base::Result<api::EnvelopeAck> {
        base::Result<api::EnvelopeAck> r = broker.Output(req);
        call_error = base::ErrorOf(r);
        return r;
      },
      TooBusy);
  if (!ack) {
    // A send cancelled before, between or during the calls is no failed call.
    if (ack.error() == call_error && ack.error() != cancel->Err()) {
      log_->Errorf("Error sending envelope: %s", ack.error());
    }
    return ack;
  }
  // The call went through but the broker refused the fragment. That becomes an error for the
  // caller, without a log line and without a retry, since TooBusy looks only at errors of the
  // call.
  if (ack->Status == api::EnvelopeAck_ReceptionStatus::ERROR) return base::Fail(NewEnvelopeRefusal(ack->Reason));
  return ack;
}

base::Result<api::EnvelopeAck_ReceptionStatus> Client::SendEnvelopeFragment(const base::ContextPtr& ctx,
                                                                            const record::UUID& actorID,
                                                                            const api::ProcessingContext* processing,
                                                                            std::string_view output,
                                                                            const api::Envelope* fragment) {
  // An ERROR status has already become a failure there, so a returned status is one of the others.
  auto ack = SendEnvelopeFragmentAck(ctx, actorID, processing, output, fragment);
  if (!ack) return base::Fail(ack.error());
  return ack->Status;
}

}  // namespace tovu
