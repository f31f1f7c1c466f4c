// The NATS connection layer: messages, subscriptions, the connection
// interface `NatsConn` used by the RPC conventions, and `Connect`, which opens
// a plain TLS connection to a NATS server.
//
//   auto conn = nrpc::Connect(opts);            // Result<shared_ptr<NatsConn>>
//   auto sub = (*conn)->Subscribe("a.b", [](nrpc::Msg m) { ... });
//   auto reply = (*conn)->Request("svc.x", payload, 5s);
//
// Lifetimes. A connection stays usable as an object after Close(): every
// operation then fails with ErrConnectionClosed, so holders that outlive the
// connection (client aggregates, adapters) never touch freed memory. A
// subscription lasts until it is unsubscribed, reaches its automatic limit,
// its connection closes, or the last shared_ptr to its Subscription goes.
// After Unsubscribe() (or the destruction of the last handle) returns, its
// handler is not running and will not run again, unless Unsubscribe() was
// called from that handler itself.
//
// Destroying a subscription of the NATS client waits for its reader. In
// libnats 3.4.1 (Debian 12's) the reader handles one message at a time, and
// natsConn_processMsg does, in this order (its machine code, as built):
//   natsMutex_Lock(nc->subsMu); nc->stats.inMsgs += 1;
//   sub = natsHash_Get(nc->subs, sid); natsMutex_Unlock(nc->subsMu);
//   natsMsg_create(...)   (copies the message: long for a large one)
//   natsMutex_Lock(sub->mu) ...
// holding no reference to the subscription: one destroyed between the
// lookup and that lock is used after it was freed, which crashes the process
// while large messages stream to subscriptions that end. So a subscription
// that ended here is only taken out of the table at once (the interest in its
// subject ends with it) and is destroyed later, by a thread of the
// connection's own, on one of two proofs that the reader is done with it:
// - the reader's count of messages (natsConnection_GetStats, which reads it
//   under the same subsMu) has gone up since the subscription left the
//   table: the count was raised, under that lock, for any message the reader
//   could still be holding for it, so a higher count means the reader has
//   begun a later message and left that one. On a connection that receives
//   messages, ended subscriptions go within about 150 ms, in batches; on a
//   slow path, as soon as its next message has come, however long that
//   takes; what they held is freed with them.
// - the connection is closed and its reader has ended: the NATS client posts
//   the closed report only after the closer has joined the reader (or from
//   the reader itself, on its way out), so the last owner of a connection
//   waits for that report before it frees anything, also when another
//   thread (the client's ping timer, the reader) had begun the close and
//   natsConnection_Close returned at once.
// A flush is no proof: when its ping cannot be written (a reset peer, a
// write that failed), natsConnection_FlushTimeout returns NATS_OK at once
// with the connection still connected and no answer read. Until one of the
// proofs holds, an ended subscription is kept with what it had queued; on a
// connection that receives nothing more before it closes, that is until the
// close. The NATS client also hands asynchronous error reports a
// subscription it does not keep alive: the reports never read it.
//
// A subscription made as its connection closes, before its end callback
// could be set, keeps its closure for the life of the process (the client
// never says when its delivery thread is done with it), emptied: the
// handler and what it holds are let go as the subscription fails.
//
// Slow and silent paths. A write waits for as long as the path takes it: a
// link that carries, however slowly, carries a message of the server's
// largest payload. The path is watched by what it carries, not by pings
// alone (a ping behind a large message on a slow link waits as long as the
// message): every ping_interval a thread of the connection's own reads the
// socket's counts; bytes received, or bytes acknowledged while more wait to
// be sent, show the path alive; when nothing moved and nothing waits, it
// pings the server, whose answer the next look sees. After max_pings_out + 1
// looks in a row that saw nothing carried, the connection is closed as lost.
// A write that waits on a path that takes nothing is ended by the socket's
// own limit on unacknowledged data (TCP_USER_TIMEOUT), as long. So a path
// that carries nothing is found lost within about
// ping_interval * (max_pings_out + 2) (two minutes by default), idle or not.
//
// Threads. Each connection has a thread that watches its path, and one,
// started by the first subscription that ends, that destroys ended
// subscriptions; both are joined by the last owner of the connection, which
// also waits (at most 30 s) for the client's closed report before it frees
// anything. Handlers of Subscribe and QueueSubscribe run on the delivery
// thread of their own subscription, one message at a time, so a handler that
// blocks delays only its own subscription. The disconnection and
// asynchronous-error handlers of ConnectOptions run on a thread of the
// connection's own, never on the NATS client's callback thread that all
// connections share; they may block without delaying other connections.
//
// Thread safety: NatsConn and Subscription may be used from any number of
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "nrpc/nats_errors.h"

namespace tovu::nrpc {

// One message: its subject, its reply subject (empty when none) and its
// payload. The payload is shared and immutable.
struct Msg {
  std::string subject;
  std::string reply;
  base::Bytes data;
};

using MsgHandler = std::function<void(Msg)>;

namespace detail {
struct SubCore;
}

// One subscription. Made by the operations of NatsConn; always held through
// std::shared_ptr. Destroying the last handle unsubscribes.
class Subscription {
 public:
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // Removes the interest in the subject and waits until no handler of this
  // subscription runs (see the header comment). ErrInvalidSubscription when
  // it was already removed (also by an automatic limit),
  // ErrConnectionClosed when its connection is closed.
  base::Error Unsubscribe();

  // Asks the server to end the subscription by itself after `max` messages
  // in all (counting those already received).
  base::Error AutoUnsubscribe(int max);

  // The next message of a synchronous subscription (SubscribeSync), waiting
  // at most `timeout` (rounded up to whole milliseconds, at least 1 ms).
  // ErrTimeout when none came; "nats: Maximum Messages Delivered" once its
  // automatic limit has been delivered; ErrInvalidSubscription after
  // Unsubscribe; ErrConnectionClosed when the connection is closed.
  base::Result<Msg> NextMsg(std::chrono::nanoseconds timeout);

  // Limits the messages and bytes held in the client for this subscription
  // before it drops new ones as a slow consumer (reported through the
  // asynchronous error handler). A negative limit means no limit; zero is
  // refused.
  base::Error SetPendingLimits(int msgs, int bytes);

  // The messages of a synchronous subscription received by the client and
  // not yet taken by NextMsg.
  base::Result<int> PendingMsgs() const;

  // True while the subscription is active.
  bool IsValid() const;

  // The subject subscribed to.
  const std::string& Subject() const { return subject_; }

 private:
  friend class PlainConn;
  struct Native;
  Subscription(std::string subject, std::shared_ptr<Native> native, std::shared_ptr<detail::SubCore> core);
  // Marks the handler side stopped and waits for a running handler.
  void StopDelivery();

  std::string subject_;
  std::shared_ptr<Native> native_;
  std::shared_ptr<detail::SubCore> core_;  // null for synchronous subscriptions
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

// The connection interface of the RPC conventions. A plain connection (from
// Connect) implements all of it; connection adapters wrap another NatsConn
// and replace Request only, forwarding everything else.
class NatsConn {
 public:
  virtual ~NatsConn() = default;

  // Subscribes `subject`; every message is sent to `ch` (a channel handle,
  // shared with the caller). The delivery thread of this subscription blocks
  // while the channel is full (back-pressure, as for a buffered channel);
  // meanwhile later messages wait in the client, within the subscription's
  // pending limits, beyond which the client drops them as a slow consumer.
  // The wait ends, and the waiting message is dropped, when the channel is
  // closed or the subscription ends (unsubscribed at once; automatic limit or
  // connection closed within about 100 ms). The subscription never closes the
  // channel.
  virtual base::Result<SubscriptionPtr> ChanSubscribe(const std::string& subject, base::Chan<Msg> ch) = 0;

  // Publishes `data` on `subject` without a reply subject. Here and in
  // PublishRequest and Request, a closed connection returns
  // ErrConnectionClosed, and a write made by the call itself that fails (the
  // path reset, or timed out under the write) ErrIO: the connection is lost
  // then, though the NATS client may not have closed it yet.
  virtual base::Error Publish(const std::string& subject, base::ByteView data) = 0;

  // Publishes `data` on `subject` with the reply subject `reply`.
  virtual base::Error PublishRequest(const std::string& subject, const std::string& reply,
                                     base::ByteView data) = 0;

  // Publishes with a reply subject of the connection's choosing and returns
  // the first reply within `timeout`; ErrTimeout when none came (a request
  // nobody serves waits out its time-out). A plain connection replies to a
  // fresh NewInbox() subject, subscribed one request ahead; see RepliesAhead.
  virtual base::Result<Msg> Request(const std::string& subject, base::ByteView data,
                                    std::chrono::nanoseconds timeout) = 0;

  // Request on behalf of `ctx`, to the same reply subjects: the wait also
  // ends when ctx ends, at once, with the context's error (a reply taken
  // before that counts, a later one is dropped); a context that has ended
  // already fails it before anything is sent. A null ctx, or one that never
  // ends, makes it Request.
  virtual base::Result<Msg> RequestWithContext(const base::ContextPtr& ctx, const std::string& subject,
                                               base::ByteView data, std::chrono::nanoseconds timeout) = 0;

  // Subscribes `subject`; `handler` runs for every message.
  virtual base::Result<SubscriptionPtr> Subscribe(const std::string& subject, MsgHandler handler) = 0;

  // Like Subscribe, as a member of the queue group `queue`: each message goes
  // to one member of the group.
  virtual base::Result<SubscriptionPtr> QueueSubscribe(const std::string& subject, const std::string& queue,
                                                       MsgHandler handler) = 0;

  // Subscribes `subject` for Subscription::NextMsg.
  virtual base::Result<SubscriptionPtr> SubscribeSync(const std::string& subject) = 0;

  // Like SubscribeSync, as a member of the queue group `queue`.
  virtual base::Result<SubscriptionPtr> QueueSubscribeSync(const std::string& subject, const std::string& queue) = 0;

  // Waits until the server has processed everything sent so far (a
  // subscription made before Flush is in force on the server afterwards).
  virtual base::Error Flush(std::chrono::nanoseconds timeout) = 0;

  // Closes the connection; its subscriptions end. Idempotent.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;

  // The number that names this connection in the disconnection and
  // asynchronous-error reports; unique in the process, never reused.
  virtual uint64_t Generation() const = 0;

  // The largest payload one message may carry, as the server announced it
  // when the connection was made (a longer one fails with "nats: Maximum
  // Payload Exceeded"); 0 when not known.
  virtual int64_t MaxPayload() const = 0;
};

using NatsConnPtr = std::shared_ptr<NatsConn>;

// One request whose reply comes to the given reply subject: subscribes
// `reply` (synchronously, limited to one message), publishes `data` on
// `subject` with that reply subject, and waits at most `timeout` for the
// reply. The subscription exists before the request is published and is gone
// when this returns. Connection adapters with a reply subject of their own
// build their Request on it. With a context, the wait ends with it as in
// NatsConn::RequestWithContext.
base::Result<Msg> RequestWithReply(NatsConn& conn, const std::string& subject, const std::string& reply,
                                   base::ByteView data, std::chrono::nanoseconds timeout);
base::Result<Msg> RequestWithReply(const base::ContextPtr& ctx, NatsConn& conn, const std::string& subject,
                                   const std::string& reply, base::ByteView data, std::chrono::nanoseconds timeout);

// Requests whose reply subscription is made one request ahead. Each request
// takes the reply subject subscribed by an earlier one (or subscribes a new
// one on the spot), publishes, and subscribes the next request's reply
// subject while its own reply travels. So only the publish stands between a
// request and its reply, where a subscription made per request would put its
// subscribe and limit writes there as well. Every reply subject is a new one
// from `new_subject`, used by one request only; its subscription is limited
// to one message as in RequestWithReply, and gone when that request returns.
// Between requests one subscription waits for the next, until the
// RepliesAhead goes or its connection closes: on the server it is an
// interest in a subject nobody else knows.
//
// The subscriptions belong to the connection given to Request, which must
// be the same connection for every request. Thread safety: any number of
// threads may request at once; each takes a subject of its own.
class RepliesAhead {
 public:
  using NewSubject = std::function<base::Result<std::string>()>;
  explicit RepliesAhead(NewSubject new_subject) : new_subject_(std::move(new_subject)) {}
  RepliesAhead(const RepliesAhead&) = delete;
  RepliesAhead& operator=(const RepliesAhead&) = delete;

  // Publishes `data` on `subject` and returns the first reply within
  // `timeout`, as NatsConn::RequestWithContext (a null ctx: Request).
  base::Result<Msg> Request(const base::ContextPtr& ctx, NatsConn& conn, const std::string& subject,
                            base::ByteView data, std::chrono::nanoseconds timeout);

 private:
  // A new reply subject subscribed for one message.
  base::Result<SubscriptionPtr> Prepare(NatsConn& conn);
  // Prepares the next request's subscription unless one waits or is being
  // prepared.
  void PrepareNext(NatsConn& conn);

  const NewSubject new_subject_;
  std::mutex mu_;
  SubscriptionPtr next_;    // guarded by mu_
  bool preparing_ = false;  // guarded by mu_
};

// "_INBOX." followed by a new 22-character unique token, the NATS client's
// own form of inbox subjects.
std::string NewInbox();

// A new 22-character unique token of letters and digits (one subject token).
std::string NewUniqueID();

// Reports of a connection, each with the connection's Generation().
using DisconnectHandler = std::function<void(uint64_t generation)>;
// `subject` is the subject of the subscription concerned, empty when none.
using AsyncErrorHandler =
    std::function<void(uint64_t generation, const std::string& subject, const base::Error& err)>;

// The connect time-out used when ConnectOptions gives none (zero or less).
inline constexpr std::chrono::nanoseconds kDefaultConnectTimeout = std::chrono::seconds(4);

// How a connection notices a path that carries nothing although neither end
// closed it (an expired address translation, a firewall that lost the flow,
// a paused machine): it looks at what the path carried every
// kDefaultPingInterval, pinging the server when nothing moved, and counts as
// lost after kDefaultMaxPingsOut + 1 looks in a row that saw nothing
// carried; a write waiting on such a path fails as long after the path last
// took data. So a dead path is noticed within two minutes by default.
inline constexpr std::chrono::nanoseconds kDefaultPingInterval = std::chrono::seconds(30);
inline constexpr int kDefaultMaxPingsOut = 2;

struct ConnectOptions {
  // The server, "tls://host:port" (the scheme may also be "nats"; TLS is
  // required whatever it says). The server certificate must be valid for the
  // URL's host.
  std::string url;
  // The connection name shown by the server; may be empty.
  std::string name;
  // The user name; empty for none.
  std::string user;
  // The user's password; empty for none. Sent only with a user name.
  std::string password;
  // An authentication token; empty for none.
  std::string token;
  // A client certificate (PEM, may hold its chain) with its private key
  // (PEM); both or neither.
  std::string cert_pem;
  std::string key_pem;
  // Certificate authorities trusted for the server certificate, each a PEM
  // text. When there are any, they alone are trusted; when there are none,
  // the system's trust store is (nrpc/tls_trust.h).
  std::vector<std::string> root_ca_pems;
  // Time allowed for connecting, TLS handshake included; rounded up to whole
  // milliseconds. Zero or less means kDefaultConnectTimeout: the NATS client
  // would take zero as an immediate deadline, which no caller wants.
  std::chrono::nanoseconds connect_timeout = kDefaultConnectTimeout;
  // The liveness of the path (see kDefaultPingInterval and the header
  // comment): a look at what it carried every `ping_interval` (rounded up
  // to whole milliseconds), with a ping when nothing moved, and the
  // connection is lost after max_pings_out + 1 looks in a row that saw
  // nothing carried; data that the path leaves unacknowledged for
  // ping_interval * (max_pings_out + 1) ends the connection too, so that a
  // writer stuck on a dead path cannot wait for ever. A write that the path
  // keeps taking, however slowly, has no deadline. A lost connection is
  // closed and reported like any other disconnection, within about
  // ping_interval * (max_pings_out + 2) of the last bytes carried. Zero or
  // less takes the default.
  std::chrono::nanoseconds ping_interval = kDefaultPingInterval;
  int max_pings_out = kDefaultMaxPingsOut;
  // Called when the connection is lost, and also when it is closed while
  // connected by Close() or by the destruction of its last handle.
  DisconnectHandler on_disconnected;
  // Called for asynchronous errors (a slow consumer dropping messages, a
  // permission violation reported by the server, ...).
  AsyncErrorHandler on_async_error;
};

// Opens a TLS connection: no automatic reconnection, the path watched as above, no
// "no responders" replies (an unanswered request waits out its time-out).
// The NATS client's connection failures are returned: ErrNoServers when no
// server could be reached, "nats: SSL Error: ..." for a refused certificate.
// A URL, name, user name, password or token that holds a '"', a '\' or a
// control character is refused before anything is sent (IsHandshakeText).
// When a thread the connection needs (the NATS client's, its watch, its
// reports) cannot be started, that is the error returned, the connection
// closed if it was made; nothing is thrown.
base::Result<NatsConnPtr> Connect(const ConnectOptions& opts);

}  // namespace tovu::nrpc
