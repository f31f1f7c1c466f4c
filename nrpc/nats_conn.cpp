#include "nrpc/nats_conn.h"
#include "nrpc/secure_id.h"

#include <nats/nats.h>


#include <algorithm>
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
#include "nrpc/tcp_path.h"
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

  // Called only with in_handler set; let go (see Release) only while stopped
  // with no handler running, so never while it runs.
  Deliver deliver;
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
// delivering to them (see Retire and the header comment).
class ConnCore {
 public:
  ConnCore(natsConnection* nc, base::Signal reader_ended) : nc_(nc), reader_ended_(std::move(reader_ended)) {}

  // Starts the watch of the path (see Watch); an error when no thread can
  // be had for it.
  base::Error StartWatch(TcpPath path, std::chrono::nanoseconds interval, int misses);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  natsConnection* nc() const { return nc_; }

  // Takes a subscription that is out of the connection's table (unsubscribed,
  // ended by its limit, or its connection closed) and destroys it once the
  // reader has counted a message after it left the table, or, failing that,
  // once the connection is closed and its reader has ended. Never waits.
  void Retire(natsSubscription* sub);

 private:
  void Reap();
  // Every `interval`: the path is alive when it has carried something since
  // the last look (bytes came in, or bytes sent were acknowledged while more
  // wait to be sent); else,
  // with nothing waiting in the socket, a ping asks the server for an
  // answer to see at the next look. After `misses` looks in a row that saw
  // nothing carried, the connection is closed as lost.
  void Watch(TcpPath path, std::chrono::nanoseconds interval, int misses);
  // The messages the reader has counted so far; none once the connection is
  // closed (its reader may be ending: only its end proves anything then).
  std::optional<uint64_t> CountedMessages() const;
  static void DestroyAll(std::vector<natsSubscription*>& subs);

  natsConnection* const nc_;
  const base::Signal reader_ended_;  // closed by the connection's closed report
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<natsSubscription*> retired_;  // guarded by mu_: waiting for the reaper
  std::vector<natsSubscription*> kept_;     // guarded by mu_: left for the end of the reader
  bool stop_ = false;                       // guarded by mu_
  bool closed_ = false;                     // guarded by mu_: seen closed, nothing is reaped any more
  base::Task reaper_;                       // guarded by mu_: started by the first Retire
  const base::Signal unwatch_;              // ends the watch
  base::Task watch_;                        // set once, before the core is shared
};

}  // namespace detail

namespace {

using detail::ConnCore;
using detail::StatusError;
using detail::SubCore;
using detail::TcpPath;
using detail::PathProgress;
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

// Keeps a closure for the life of the process, emptied first. Used only when
// a subscription closed before its on-complete callback could be set (its
// connection closed in between): the NATS client then never says when its
// delivery thread is done with the closure, so the closure itself is never
// freed. Its delivery has been stopped and no handler runs (the Subscription
// is gone), so the handler, and whatever it holds (the connection, and with
// it the connection's reaper thread), is let go here: what stays is the
// empty closure, a few dozen bytes.
void KeepForever(std::shared_ptr<SubCore>* holder) {
  SubCore::Deliver gone;
  {
    std::lock_guard<std::mutex> lock((*holder)->mu);
    gone = std::move((*holder)->deliver);
    (*holder)->deliver = nullptr;
  }
  gone = nullptr;  // outside the lock: the handler's captures may be large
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

// The reaper gathers ended subscriptions for up to kReapGather, or until
// kReapBatch have ended, and then looks at the reader's count of messages
// every kReapPoll until it has gone up: a processing request ends several
// subscriptions, and one look for many keeps the reaper off the request's
// path. So an ended subscription is destroyed about kReapGather + kReapPoll
// after it ended on a connection that receives messages.
constexpr auto kReapGather = std::chrono::milliseconds(100);
constexpr size_t kReapBatch = 64;
constexpr auto kReapPoll = std::chrono::milliseconds(20);
// On a connection that receives nothing for a while the looks grow apart,
// up to one a second.
constexpr auto kReapPollMax = std::chrono::milliseconds(1000);
// How long the last owner of a connection waits for its reader to end after
// the close. The closer joins the reader at once; should the closed report
// never come, the subscriptions and the connection are kept, not freed under
// a reader that may still run.
constexpr auto kReaderEndWait = std::chrono::seconds(30);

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

// A queue group name goes into the SUB line as a subject does.
base::Error QueueNameError(const std::string& queue) {
  if (!IsSendableSubject(queue)) return base::Errorf("nats: invalid queue name %q", queue);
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
  unwatch_.Close();
  // The close returns once this thread has joined the reader, or at once
  // when another thread (the client's ping timer, the reader on a failed
  // read) is closing it already, before that one has joined the reader. So
  // nothing is freed until the closed report, which the client posts after
  // that join, has come.
  natsConnection_Close(nc_);
  reaper_.Join();  // never this thread: the reaper holds no owner of the core
  watch_.Join();   // nor does the watch
  if (!reader_ended_.WaitFor(kReaderEndWait)) {
    std::fputs("nrpc: a NATS connection's reader did not end; its memory is kept\n", stderr);
    return;
  }
  DestroyAll(kept_);
  DestroyAll(retired_);
  natsConnection_Destroy(nc_);
  g_live_connections.fetch_sub(1, std::memory_order_acq_rel);
}

base::Error ConnCore::StartWatch(TcpPath path, std::chrono::nanoseconds interval, int misses) {
  auto task = base::Task::Start([this, path, interval, misses] { Watch(path, interval, misses); });
  if (!task) return task.error();
  watch_ = std::move(*task);
  return nullptr;
}

void ConnCore::Watch(TcpPath path, std::chrono::nanoseconds interval, int misses) {
  // Without the socket, what the client counts stands in: bytes of messages
  // received, and pings answered within the interval.
  auto look = [&]() -> std::optional<PathProgress> {
    if (path.Found()) return path.Progress();
    natsStatistics* stats = nullptr;
    if (natsStatistics_Create(&stats) != NATS_OK) return std::nullopt;
    PathProgress p;
    natsStatus s = natsConnection_GetStats(nc_, stats);
    if (s == NATS_OK) s = natsStatistics_GetCounts(stats, nullptr, &p.received, nullptr, nullptr, nullptr);
    natsStatistics_Destroy(stats);
    if (s != NATS_OK) return std::nullopt;
    return p;
  };
  std::optional<PathProgress> last = look();
  int missed = 0;
  while (last.has_value() && !unwatch_.WaitFor(interval)) {
    if (natsConnection_IsClosed(nc_)) break;
    std::optional<PathProgress> now = look();
    if (!now.has_value()) break;  // closed under us
    // Acknowledgements count only while more waits to be carried: a peer
    // whose process has stopped still has its bytes, pings included,
    // acknowledged by its kernel until its buffer is full.
    const bool carried = now->received > last->received || (now->acked > last->acked && now->waiting > 0);
    last = now;
    if (carried) {
      missed = 0;
      continue;
    }
    if (++missed > misses) {
      // Lost: closed here, and reported like any disconnection.
      natsConnection_Close(nc_);
      break;
    }
    if (!path.Found()) {
      if (natsConnection_FlushTimeout(nc_, TimeoutMillis(interval)) == NATS_OK) missed = 0;
      continue;
    }
    // A ping, whose answer the next look sees as bytes received. With bytes
    // waiting in the socket a ping would only queue behind them (and the
    // write lock may be held by a writer waiting on the path): the socket's
    // own limit ends a path that takes none of them.
    if (now->waiting == 0) (void)natsConnection_FlushTimeout(nc_, 1);
  }
  nats_ReleaseThreadMemory();
}

void ConnCore::DestroyAll(std::vector<natsSubscription*>& subs) {
  for (natsSubscription* sub : subs) {
    ForgetSubject(sub);
    natsSubscription_Destroy(sub);
  }
  subs.clear();
}

std::optional<uint64_t> ConnCore::CountedMessages() const {
  if (natsConnection_IsClosed(nc_)) return std::nullopt;
  natsStatistics* stats = nullptr;
  if (natsStatistics_Create(&stats) != NATS_OK) return std::nullopt;
  uint64_t in = 0;
  natsStatus s = natsConnection_GetStats(nc_, stats);
  if (s == NATS_OK) s = natsStatistics_GetCounts(stats, &in, nullptr, nullptr, nullptr, nullptr);
  natsStatistics_Destroy(stats);
  if (s != NATS_OK) return std::nullopt;
  return in;
}

void ConnCore::Retire(natsSubscription* sub) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || stop_) {
      kept_.push_back(sub);
      return;
    }
    retired_.push_back(sub);
    if (!reaper_.Joinable()) {
      try {
        reaper_ = base::Task([this] { Reap(); });
      } catch (const std::exception&) {
        // No thread to reap with: what was retired waits for the end of the
        // reader, and a later Retire tries again.
      }
    }
    // The reaper waits for the first of a batch and for a full one; waking
    // it for each would put a thread's wake-up on every request's path.
    wake = retired_.size() == 1 || retired_.size() >= kReapBatch;
  }
  if (wake) cv_.notify_one();
}

void ConnCore::Reap() {
  std::vector<natsSubscription*> batch;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_ && !closed_) {
    cv_.wait(lock, [this] { return stop_ || !retired_.empty(); });
    if (stop_) break;
    cv_.wait_for(lock, kReapGather, [this] { return stop_ || retired_.size() >= kReapBatch; });
    if (stop_) break;
    batch.insert(batch.end(), retired_.begin(), retired_.end());
    retired_.clear();
    lock.unlock();
    // Every subscription of the batch left the table before this count: the
    // reader may still be inside a message it looked one of them up for,
    // but that message is counted already. Once the count has gone up, the
    // reader has begun a later message, so it is done with that one (it
    // handles one message at a time, in order).
    std::optional<uint64_t> before = CountedMessages();
    std::optional<uint64_t> now = before;
    lock.lock();
    auto poll = kReapPoll;
    while (before.has_value() && now.has_value() && *now == *before) {
      if (cv_.wait_for(lock, poll, [this] { return stop_; })) break;
      poll = std::min<std::chrono::milliseconds>(poll * 2, kReapPollMax);
      lock.unlock();
      now = CountedMessages();
      lock.lock();
    }
    if (before.has_value() && now.has_value() && *now > *before) {
      lock.unlock();
      DestroyAll(batch);
      lock.lock();
    } else if (!stop_) {
      // Closed: only the end of the reader proves anything now.
      closed_ = true;
    }
  }
  // What is left waits for the destructor, after the reader has ended.
  kept_.insert(kept_.end(), batch.begin(), batch.end());
  kept_.insert(kept_.end(), retired_.begin(), retired_.end());
  retired_.clear();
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
    if (base::Error err = QueueNameError(queue)) return base::Fail(err);
    return SubscribeAsync(subject, &queue, Wrap(std::move(handler)));
  }

  base::Result<SubscriptionPtr> SubscribeSync(const std::string& subject) override {
    return SubscribeSyncTo(subject, nullptr);
  }

  base::Result<SubscriptionPtr> QueueSubscribeSync(const std::string& subject, const std::string& queue) override {
    if (base::Error err = QueueNameError(queue)) return base::Fail(err);
    return SubscribeSyncTo(subject, &queue);
  }

  base::Error Flush(std::chrono::nanoseconds timeout) override {
    return StatusError(natsConnection_FlushTimeout(core_->nc(), TimeoutMillis(timeout)));
  }

  void Close() override { natsConnection_Close(core_->nc()); }
  bool IsClosed() const override { return natsConnection_IsClosed(core_->nc()); }
  uint64_t Generation() const override { return gen_; }
  int64_t MaxPayload() const override { return natsConnection_GetMaxPayload(core_->nc()); }

 private:
  // A synchronous subscription, in the queue group `queue` when one is given.
  base::Result<SubscriptionPtr> SubscribeSyncTo(const std::string& subject, const std::string* queue) {
    if (!IsSendableSubject(subject)) return base::Fail(ErrBadSubject);
    natsSubscription* sub = nullptr;
    natsStatus s = queue == nullptr
                       ? natsConnection_SubscribeSync(&sub, core_->nc(), subject.c_str())
                       : natsConnection_QueueSubscribeSync(&sub, core_->nc(), subject.c_str(), queue->c_str());
    if (s != NATS_OK) return base::Fail(StatusError(s));
    detail::RememberSubject(sub, subject);
    auto native = std::make_shared<Subscription::Native>(core_, sub);
    return SubscriptionPtr(new Subscription(subject, std::move(native), nullptr));
  }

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
      result.reset();  // stops delivery (no handler runs after this) and retires the subscription
      KeepForever(holder);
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
  if (s == NATS_OK) s = natsOptions_SetPingInterval(raw, 0);
  // The interval in whole milliseconds, as the header says; the count of
  // looks bounded so that the socket's limit below cannot overflow.
  const std::chrono::nanoseconds ping = std::chrono::milliseconds(
      TimeoutMillis(o.ping_interval > std::chrono::nanoseconds::zero() ? o.ping_interval : kDefaultPingInterval));
  const int max_out = std::min(o.max_pings_out > 0 ? o.max_pings_out : kDefaultMaxPingsOut, 1000);
  // The liveness of the path is watched here (ConnCore::Watch), not by the
  // client's own pings: those count a ping that waits behind a large message
  // on a slow link as unanswered, and end a path that carries. Nor is there
  // a write deadline: the client's bounds the whole write of one message,
  // which a slow link cannot meet for a large one; a write on a path that
  // carries nothing is ended by the socket's own limit instead.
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
  base::Signal reader_ended = detail::ReaderEnded(gen);  // before the client can report the close
  natsConnection* nc = nullptr;
  s = natsConnection_Connect(&nc, raw);
  if (s != NATS_OK) {
    base::Error err = StatusError(s, true);  // reads this thread's last error: first
    if (nc != nullptr) natsConnection_Destroy(nc);
    detail::DiscardEvents(gen);
    detail::ForgetReaderEnd(gen);
    return base::Fail(err);
  }
  g_live_connections.fetch_add(1, std::memory_order_acq_rel);
  auto core = std::make_shared<ConnCore>(nc, std::move(reader_ended));
  detail::TcpPath path = detail::FindTcpPath(nc);
  const auto day = std::chrono::nanoseconds(std::chrono::hours(24));
  path.LimitUnacknowledgedTime(ping > day / (max_out + 1) ? day : ping * (max_out + 1));
  base::Error no_thread = core->StartWatch(path, ping, max_out);
  if (!no_thread) no_thread = detail::StartEvents(gen);
  if (no_thread) {
    detail::DiscardEvents(gen);  // the caller never had the connection: no reports
    core.reset();                // closes and destroys it
    return base::Fail(no_thread);
  }
  return NatsConnPtr(std::make_shared<PlainConn>(std::move(core), gen));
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
