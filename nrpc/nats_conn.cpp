#include "nrpc/nats_conn.h"
#include "nrpc/secure_id.h"

#include <nats/nats.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/thread_cache.h"
#include "nrpc/nats_events.h"
#include "nrpc/nats_status.h"
#include "nrpc/subject_token.h"
#include "nrpc/tls_trust.h"

namespace tovu::nrpc {

namespace detail {

// What the NATS client keeps as the closure of an asynchronous subscription.
// It is owned by the Subscription and by a holder given to the client, which
// the client's on-complete callback deletes once the subscription's delivery
// thread is done with it; so a handler never outlives its closure.
struct SubCore {
  using Deliver = std::function<void(SubCore&, natsConnection*, Msg)>;
  explicit SubCore(Deliver d) : deliver(std::move(d)) {}

  const Deliver deliver;
  base::Signal stop;  // closed by Unsubscribe and the end of the Subscription

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;     // guarded by mu: drop every later message
  bool in_handler = false;  // guarded by mu
  std::thread::id handler_thread;  // guarded by mu: valid while in_handler
};

// The NATS connection, owned by the connection object and by each of its
// subscriptions: the last owner closes and destroys it. It also destroys the
// subscriptions that have ended, once the client's reader can no longer be
// delivering to them (see Retire).
class ConnCore {
 public:
  explicit ConnCore(natsConnection* nc) : nc_(nc) {}
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  natsConnection* nc() const { return nc_; }

  // Takes a subscription that is out of the connection's table (unsubscribed,
  // ended by its limit, or its connection closed) and destroys it once the
  // reader has passed every message it read before: after a flush round trip
  // that began after the subscription left the table, or, when the connection
  // is closed, after the close. Never waits.
  void Retire(natsSubscription* sub);

 private:
  void Reap();
  static void DestroyAll(std::vector<natsSubscription*>& subs);

  natsConnection* const nc_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<natsSubscription*> retired_;  // guarded by mu_: waiting for a flush to begin
  std::vector<natsSubscription*> closed_;   // guarded by mu_: left for the end of the connection
  bool stop_ = false;                       // guarded by mu_
  base::Task reaper_;                       // guarded by mu_: started by the first Retire
};

}  // namespace detail

namespace {

using detail::ConnCore;
using detail::StatusError;
using detail::SubCore;
using detail::TimeoutMillis;

// A received NATS message as the owner of its payload.
struct MsgPayload {
  struct Destroy {
    void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
  };
  std::unique_ptr<natsMsg, Destroy> msg;
  const char* data() const { return natsMsg_GetData(msg.get()); }
  size_t size() const { return static_cast<size_t>(natsMsg_GetDataLength(msg.get())); }
};

// A Msg that shares the NATS message's payload without copying it; the NATS
// message is destroyed with the last Bytes referring to it.
Msg TakeMsg(natsMsg* m) {
  Msg out;
  if (const char* s = natsMsg_GetSubject(m)) out.subject = s;
  if (const char* r = natsMsg_GetReply(m)) out.reply = r;
  if (natsMsg_GetDataLength(m) > 0) {
    out.data = base::Bytes::Hold(MsgPayload{std::unique_ptr<natsMsg, MsgPayload::Destroy>(m)});
  } else {
    natsMsg_Destroy(m);
  }
  return out;
}

void OnMsg(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  SubCore& core = **static_cast<std::shared_ptr<SubCore>*>(closure);
  Msg msg = TakeMsg(m);
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (core.stopped) return;
    core.in_handler = true;
    core.handler_thread = std::this_thread::get_id();
  }
  core.deliver(core, nc, std::move(msg));
  {
    std::lock_guard<std::mutex> lock(core.mu);
    core.in_handler = false;
  }
  core.cv.notify_all();
}

void OnComplete(void* closure) { delete static_cast<std::shared_ptr<SubCore>*>(closure); }

// Keeps a closure for the life of the process. Used only when a subscription
// closed before its on-complete callback could be set (its connection closed
// in between): the NATS client then never says when its delivery thread is
// done with the closure, so it is never freed.
void KeepForever(std::shared_ptr<SubCore>* holder) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<SubCore>*>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(holder);
}

// How long a channel delivery waits between checks of its connection.
constexpr auto kChanRecheck = std::chrono::milliseconds(100);

// Sends to the channel, waiting while it is full, until the subscription is
// stopped, the channel closed or the connection closed.
void SendToChan(const base::Chan<Msg>& ch, SubCore& core, natsConnection* nc, Msg m) {
  for (;;) {
    if (ch.SendUntil(m, core.stop, base::DeadlineAfter(kChanRecheck))) return;
    if (core.stop.IsClosed() || ch.IsClosed() || natsConnection_IsClosed(nc)) return;
  }
}

// Connections whose natsConnection has not been destroyed yet.
std::atomic<int> g_live_connections{0};

// How long a flush of the reaper waits for its answer, and how long it then
// waits before it tries again. On a path that carries nothing the flush
// keeps failing until the pings close the connection.
constexpr auto kReapFlushTimeout = std::chrono::seconds(5);
constexpr auto kReapRetry = std::chrono::seconds(1);

// At process exit, lets the NATS client finish what its own threads still do
// with destroyed connections (they free TLS state) before the TLS library's
// exit handler tears that library down; without this the exit may crash.
// Made after the NATS client (and with it the TLS library) is initialised, so
// it is destroyed before the TLS library's exit handler runs. When a
// connection is still alive there is nothing that could be waited for. Then
// the threads that run connection reports are ended and joined. The NATS
// client frees its memory for a thread that used it (its error state) when
// the thread ends, but not once it has closed: the threads of the thread
// cache free it after each job, and those it keeps idle end first.
class DrainAtExit {
 public:
  DrainAtExit() { base::ThreadCache::SetJobEndRelease(nats_ReleaseThreadMemory); }
  ~DrainAtExit() {
    base::ThreadCache::Default().EndIdle();
    if (g_live_connections.load(std::memory_order_acquire) == 0) nats_CloseAndWait(2000);
    detail::ShutdownEvents();
  }
};

void EnsureDrainAtExit() { static DrainAtExit drain; }

base::Error PayloadSizeError(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) return base::Errorf("nats: payload of %d bytes is too large", n);
  return nullptr;
}

// The host of a server URL "scheme://[user[:password]@]host[:port]", with
// IPv6 addresses in brackets. The URL is never quoted in errors: it may hold
// a password.
base::Result<std::string> UrlHost(std::string_view url) {
  if (url.find(',') != std::string_view::npos) return base::Fail(base::Error::New("nats: one server URL expected"));
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.find('/');
  if (slash != std::string_view::npos) url = url.substr(0, slash);
  size_t at = url.rfind('@');
  if (at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string_view host;
  if (!url.empty() && url.front() == '[') {
    size_t close = url.find(']');
    if (close != std::string_view::npos) host = url.substr(1, close - 1);
  } else {
    host = url.substr(0, url.find(':'));
  }
  if (host.empty()) return base::Fail(base::Error::New("nats: the server URL names no host"));
  return std::string(host);
}

}  // namespace

// ---- The connection's core ---------------------------------------------------

namespace detail {

ConnCore::~ConnCore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Once the close has returned, the reader has ended (the close joins it, or
  // the reader closed the connection itself on its way out), so nothing can
  // deliver to the subscriptions any more. The close also ends a flush the
  // reaper waits for.
  natsConnection_Close(nc_);
  reaper_.Join();  // never this thread: the reaper holds no owner of the core
  DestroyAll(closed_);
  DestroyAll(retired_);
  natsConnection_Destroy(nc_);
  g_live_connections.fetch_sub(1, std::memory_order_acq_rel);
}

void ConnCore::DestroyAll(std::vector<natsSubscription*>& subs) {
  for (natsSubscription* sub : subs) {
    ForgetSubject(sub);
    natsSubscription_Destroy(sub);
  }
  subs.clear();
}

void ConnCore::Retire(natsSubscription* sub) {
  std::lock_guard<std::mutex> lock(mu_);
  retired_.push_back(sub);
  if (!reaper_.Joinable()) {
    try {
      reaper_ = base::Task([this] { Reap(); });
    } catch (const std::exception&) {
      // No thread to flush with: what was retired waits for the end of the
      // connection, as on a closed one, and a later Retire tries again.
    }
  }
  cv_.notify_one();
}

void ConnCore::Reap() {
  std::vector<natsSubscription*> batch;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !retired_.empty(); });
    if (stop_) break;
    batch.insert(batch.end(), retired_.begin(), retired_.end());
    retired_.clear();
    lock.unlock();
    // The reader handles what it reads in order: once the answer to a ping
    // sent now has been read, so has every message it looked a subscription
    // of this batch up for, and it is done with them. (libnats 3.4.1 looks a
    // subscription up under the table's lock, lets the lock go, copies the
    // message and only then locks the subscription, holding no reference to
    // it; a subscription destroyed in between would be used after its free.)
    const natsStatus s = natsConnection_FlushTimeout(nc_, TimeoutMillis(kReapFlushTimeout));
    if (s == NATS_OK) DestroyAll(batch);
    lock.lock();
    if (s == NATS_OK) continue;
    if (natsConnection_IsClosed(nc_)) {
      closed_.insert(closed_.end(), batch.begin(), batch.end());
      batch.clear();
      continue;
    }
    // No answer in time: try again a little later, with what comes by then.
    cv_.wait_for(lock, kReapRetry, [this] { return stop_; });
    if (stop_) break;
    retired_.insert(retired_.end(), batch.begin(), batch.end());
    batch.clear();
  }
  // Left for the destructor, after the close.
  closed_.insert(closed_.end(), batch.begin(), batch.end());
}

}  // namespace detail

// ---- Subscription -----------------------------------------------------------

struct Subscription::Native {
  Native(std::shared_ptr<ConnCore> c, natsSubscription* s) : core(std::move(c)), sub(s) {}
  // Every Subscription has left the connection's table by now (its
  // destructor unsubscribes first).
  ~Native() { core->Retire(sub); }
  std::shared_ptr<ConnCore> core;  // kept for as long as the subscription
  natsSubscription* const sub;
};

Subscription::Subscription(std::string subject, std::shared_ptr<Native> native, std::shared_ptr<SubCore> core)
    : subject_(std::move(subject)), native_(std::move(native)), core_(std::move(core)) {}

Subscription::~Subscription() {
  natsSubscription_Unsubscribe(native_->sub);  // fails harmlessly when already gone
  StopDelivery();
}

void Subscription::StopDelivery() {
  if (core_ == nullptr) return;
  core_->stop.Close();
  std::unique_lock<std::mutex> lock(core_->mu);
  core_->stopped = true;
  core_->cv.wait(lock, [&] {
    return !core_->in_handler || core_->handler_thread == std::this_thread::get_id();
  });
}

base::Error Subscription::Unsubscribe() {
  natsStatus s = natsSubscription_Unsubscribe(native_->sub);
  StopDelivery();
  return StatusError(s);
}

base::Error Subscription::AutoUnsubscribe(int max) {
  return StatusError(natsSubscription_AutoUnsubscribe(native_->sub, max));
}

base::Result<Msg> Subscription::NextMsg(std::chrono::nanoseconds timeout) {
  natsMsg* m = nullptr;
  natsStatus s = natsSubscription_NextMsg(&m, native_->sub, TimeoutMillis(timeout));
  if (s != NATS_OK) return base::Fail(StatusError(s));
  return TakeMsg(m);
}

base::Error Subscription::SetPendingLimits(int msgs, int bytes) {
  return StatusError(natsSubscription_SetPendingLimits(native_->sub, msgs, bytes));
}

base::Result<int> Subscription::PendingMsgs() const {
  int msgs = 0;
  int bytes = 0;
  natsStatus s = natsSubscription_GetPending(native_->sub, &msgs, &bytes);
  if (s != NATS_OK) return base::Fail(StatusError(s));
  return msgs;
}

bool Subscription::IsValid() const { return natsSubscription_IsValid(native_->sub); }

// ---- The plain connection ---------------------------------------------------

class PlainConn final : public NatsConn {
 public:
  PlainConn(std::shared_ptr<ConnCore> core, uint64_t generation) : core_(std::move(core)), gen_(generation) {}

  base::Result<SubscriptionPtr> ChanSubscribe(const std::string& subject, base::Chan<Msg> ch) override {
    return SubscribeAsync(subject, nullptr, [ch](SubCore& core, natsConnection* nc, Msg m) {
      SendToChan(ch, core, nc, std::move(m));
    });
  }

  base::Error Publish(const std::string& subject, base::ByteView data) override {
    if (!IsSendableSubject(subject)) return ErrBadSubject;
    if (base::Error err = PayloadSizeError(data.size())) return err;
    return StatusError(
        natsConnection_Publish(core_->nc(), subject.c_str(), data.data(), static_cast<int>(data.size())));
  }

  base::Error PublishRequest(const std::string& subject, const std::string& reply, base::ByteView data) override {
    if (!IsSendableSubject(subject) || !IsSendableSubject(reply)) return ErrBadSubject;
    if (base::Error err = PayloadSizeError(data.size())) return err;
    return StatusError(natsConnection_PublishRequest(core_->nc(), subject.c_str(), reply.c_str(), data.data(),
                                                     static_cast<int>(data.size())));
  }

  base::Result<Msg> Request(const std::string& subject, base::ByteView data,
                            std::chrono::nanoseconds timeout) override {
    return replies_.Request(nullptr, *this, subject, data, timeout);
  }

  base::Result<Msg> RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                       base::ByteView data, std::chrono::nanoseconds timeout) override {
    return replies_.Request(ctx, *this, subject, data, timeout);
  }

  base::Result<SubscriptionPtr> Subscribe(const std::string& subject, MsgHandler handler) override {
    return SubscribeAsync(subject, nullptr, Wrap(std::move(handler)));
  }

  base::Result<SubscriptionPtr> QueueSubscribe(const std::string& subject, const std::string& queue,
                                               MsgHandler handler) override {
    if (!IsSendableSubject(queue)) return base::Fail(base::Errorf("nats: invalid queue name %q", queue));
    return SubscribeAsync(subject, &queue, Wrap(std::move(handler)));
  }

  base::Result<SubscriptionPtr> SubscribeSync(const std::string& subject) override {
    if (!IsSendableSubject(subject)) return base::Fail(ErrBadSubject);
    natsSubscription* sub = nullptr;
    natsStatus s = natsConnection_SubscribeSync(&sub, core_->nc(), subject.c_str());
    if (s != NATS_OK) return base::Fail(StatusError(s));
    detail::RememberSubject(sub, subject);
    auto native = std::make_shared<Subscription::Native>(core_, sub);
    return SubscriptionPtr(new Subscription(subject, std::move(native), nullptr));
  }

  base::Error Flush(std::chrono::nanoseconds timeout) override {
    return StatusError(natsConnection_FlushTimeout(core_->nc(), TimeoutMillis(timeout)));
  }

  void Close() override { natsConnection_Close(core_->nc()); }
  bool IsClosed() const override { return natsConnection_IsClosed(core_->nc()); }
  uint64_t Generation() const override { return gen_; }
  int64_t MaxPayload() const override { return natsConnection_GetMaxPayload(core_->nc()); }

 private:
  static SubCore::Deliver Wrap(MsgHandler handler) {
    return [h = std::move(handler)](SubCore&, natsConnection*, Msg m) { h(std::move(m)); };
  }

  base::Result<SubscriptionPtr> SubscribeAsync(const std::string& subject, const std::string* queue,
                                               SubCore::Deliver deliver) {
    if (!IsSendableSubject(subject)) return base::Fail(ErrBadSubject);
    auto core = std::make_shared<SubCore>(std::move(deliver));
    auto* holder = new std::shared_ptr<SubCore>(core);
    natsSubscription* sub = nullptr;
    natsStatus s = queue == nullptr
                       ? natsConnection_Subscribe(&sub, core_->nc(), subject.c_str(), OnMsg, holder)
                       : natsConnection_QueueSubscribe(&sub, core_->nc(), subject.c_str(), queue->c_str(), OnMsg,
                                                       holder);
    if (s != NATS_OK) {
      delete holder;  // no subscription was made: the client never saw it
      return base::Fail(StatusError(s));
    }
    detail::RememberSubject(sub, subject);
    auto native = std::make_shared<Subscription::Native>(core_, sub);
    SubscriptionPtr result(new Subscription(subject, std::move(native), core));
    s = natsSubscription_SetOnCompleteCB(sub, OnComplete, holder);
    if (s != NATS_OK) {
      KeepForever(holder);
      result.reset();  // stops delivery and destroys the subscription
      return base::Fail(IsClosed() ? ErrConnectionClosed : StatusError(s));
    }
    return result;
  }

  const std::shared_ptr<ConnCore> core_;
  const uint64_t gen_;
  // Declared after core_: its waiting subscription goes first.
  RepliesAhead replies_{[]() -> base::Result<std::string> { return NewInbox(); }};
};

// ---- Free functions ---------------------------------------------------------

std::string NewInbox() {
  // "_INBOX." and 22 characters, like the NATS client's own inboxes, but
  // drawn from the secure random source so that no peer can guess them.
  auto id = NewSecureID();
  if (!id) {
    std::fputs("nrpc: the random source failed; cannot make an inbox name\n", stderr);
    std::abort();
  }
  return "_INBOX." + *id;
}

std::string NewUniqueID() {
  static constexpr std::string_view kPrefix = "_INBOX.";
  std::string inbox = NewInbox();
  return inbox.substr(kPrefix.size());
}

base::Result<NatsConnPtr> Connect(const ConnectOptions& o) {
  // The NATS client puts these into its CONNECT line's JSON unescaped (the
  // URL's user and password too): refused before anything is sent. The
  // values are not shown; the password and the token are secrets.
  const std::pair<const char*, const std::string*> handshake_texts[] = {
      {"server URL", &o.url}, {"connection name", &o.name}, {"user name", &o.user},
      {"password", &o.password}, {"token", &o.token}};
  for (const auto& [what, text] : handshake_texts) {
    if (!IsHandshakeText(*text)) {
      return base::Fail(base::Errorf("nats: the %s holds a character the connection handshake cannot carry "
                                     "('\"', '\\' or a control character)", what));
    }
  }
  auto host = UrlHost(o.url);
  if (!host) return base::Fail(host.error());
  if (o.cert_pem.empty() != o.key_pem.empty()) {
    return base::Fail(base::Error::New("nats: a client certificate and its private key go together"));
  }

  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return base::Fail(StatusError(s, true));
  std::unique_ptr<natsOptions, void (*)(natsOptions*)> opts(raw, natsOptions_Destroy);
  EnsureDrainAtExit();

  auto timeout = o.connect_timeout > std::chrono::nanoseconds::zero() ? o.connect_timeout : kDefaultConnectTimeout;
  std::string root_cas;
  for (const auto& pem : o.root_ca_pems) {
    root_cas += pem;
    if (!pem.empty() && pem.back() != '\n') root_cas += '\n';
  }

  // With root CAs given, the context that SetSecure makes trusts them alone
  // (see nrpc/tls_trust.h); without any, it trusts the system's store.
  std::optional<OnlyGivenRootCAs> only_given_roots;
  if (!root_cas.empty()) only_given_roots.emplace();
  natsStatus s = natsOptions_SetURL(raw, o.url.c_str());
  if (s == NATS_OK) s = natsOptions_SetSecure(raw, true);
  if (s == NATS_OK) s = natsOptions_SetExpectedHostname(raw, host->c_str());
  if (s == NATS_OK && !o.name.empty()) s = natsOptions_SetName(raw, o.name.c_str());
  if (s == NATS_OK && !o.user.empty()) {
    s = natsOptions_SetUserInfo(raw, o.user.c_str(), o.password.empty() ? nullptr : o.password.c_str());
  }
  if (s == NATS_OK && !o.token.empty()) s = natsOptions_SetToken(raw, o.token.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(raw, TimeoutMillis(timeout));
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(raw, false);
  const auto ping = o.ping_interval > std::chrono::nanoseconds::zero() ? o.ping_interval : kDefaultPingInterval;
  if (s == NATS_OK) s = natsOptions_SetPingInterval(raw, TimeoutMillis(ping));
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(raw, o.max_pings_out > 0 ? o.max_pings_out : kDefaultMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetWriteDeadline(raw, TimeoutMillis(ping));
  if (s == NATS_OK) s = natsOptions_DisableNoResponders(raw, true);
  // Write each publish at once instead of after the client's short batching delay.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(raw, true);
  if (s == NATS_OK && !root_cas.empty()) s = natsOptions_SetCATrustedCertificates(raw, root_cas.c_str());
  if (s == NATS_OK && !o.cert_pem.empty()) {
    s = natsOptions_SetCertificatesChain(raw, o.cert_pem.c_str(), o.key_pem.c_str());
  }
  if (s != NATS_OK) return base::Fail(StatusError(s, true));

  uint64_t gen = detail::NextGeneration();
  void* closure = detail::GenerationClosure(gen);
  s = natsOptions_SetDisconnectedCB(raw, detail::OnDisconnectedCallback, closure);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(raw, detail::OnClosedCallback, closure);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(raw, detail::OnAsyncErrorCallback, closure);
  if (s != NATS_OK) return base::Fail(StatusError(s, true));

  detail::RegisterEvents(gen, o.on_disconnected, o.on_async_error);
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, raw);
  if (s != NATS_OK) {
    base::Error err = StatusError(s, true);  // reads this thread's last error: first
    if (nc != nullptr) natsConnection_Destroy(nc);
    detail::DiscardEvents(gen);
    return base::Fail(err);
  }
  detail::StartEvents(gen);
  g_live_connections.fetch_add(1, std::memory_order_acq_rel);
  return NatsConnPtr(std::make_shared<PlainConn>(std::make_shared<ConnCore>(nc), gen));
}

}  // namespace tovu::nrpc

#if defined(__SANITIZE_THREAD__)
// The NATS client library reads and writes one TLS session from two of its
// threads, inside the uninstrumented TLS libraries, which ThreadSanitizer
// cannot see synchronised. Those reports are not about this project's code.
// Defined here, beside the connection, so that every program that connects
// (the tests and the program itself) carries it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libssl.so.3\n"
         "race:libcrypto.so.3\n";
}
#endif
