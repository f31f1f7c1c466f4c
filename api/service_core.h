// ServiceClientBase: what every typed service client shares: its connection,
// its subjects, its encoding and call time-out, and the one implementation of
// each calling pattern (request/reply, publish without reply, streamed reply,
// event subscriptions) with the client-side call metrics.
//
// A service client derives from it and writes each method in a few lines:
//
//   base::Result<EnvelopeAck> Output(const OutputRequest& req) const {
//     return CallFor<EnvelopeAck>("Output", MethodSubject({nrpc::Param(SvcParamactorID), nrpc::Fixed("output")}),
//                                 req);
//   }
//
// Subjects are PkgSubject, Subject and the method's tail joined with dots.
// Parameters given by callers (IDs, names, kinds) go in through nrpc::Param
// and are checked: one that is empty or holds '.', '*', '>' or white space
// fails the call with "Invalid subject parameter %q" before anything is sent.
// The request subject gets its encoding token from the RPC conventions;
// event subjects get it here.
//
// The core is schema-neutral: the package subject and the metric vectors are
// given by the client, so the control services reuse it under their own
// package subject and vectors.
//
// The connection is held by a shared owner: a client that outlives its
// connection's Close() fails its calls with the closed-connection error.
//
// A client's request/reply calls may be made on behalf of a context
// (CallContext, or a copy made by WithContext): when the context ends, a call
// waiting for its reply ends at once with the context's error, so a stop
// does not wait out the time-out. Streamed calls take their context as an
// argument.
//
// Header-only on purpose: the clients sit above the RPC runtime (nrpc/), and
// only the programs and tests that make calls link it.
//
// Thread safety: calls take no lock and may be made from any number of
// threads at once. PkgSubject, Subject, Timeout and CallContext are plain
// fields, set before the client is shared. The encoding is shared with the callback and
// channel subscriptions made by the client (they decode with the encoding in
// force when a message arrives) and may be changed at any time.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "record/message.h"
#include "api/rpc_metrics.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "logger/standard_log.h"
#include "nrpc/call.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nats_conn.h"
#include "nrpc/nats_errors.h"
#include "nrpc/nrpc.rec.h"
#include "nrpc/subject.h"

namespace tovu::api {

// The package subject of the bus services.
inline constexpr std::string_view kBusPkgSubject = "tovu.default";
// The defaults of every service client and aggregate.
inline constexpr std::string_view kDefaultEncoding = "protobuf";
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(5);

// The callback of a streamed method: the call's context and one record.
template <class Rep>
using StreamCallback = std::function<void(const base::ContextPtr& ctx, Rep rec)>;

// The handler of a callback event subscription.
template <class Rep>
using EventHandler = std::function<void(Rep rec)>;

namespace detail {

// A text shared between a client and the subscriptions it made.
class SharedText {
 public:
  explicit SharedText(std::string v) : v_(std::move(v)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// Tells a blocked channel delivery whether its subscription has ended. The
// subscription is known only after it was made; a delivery before that just
// waits.
class SubscriptionWatch {
 public:
  void Set(const nrpc::SubscriptionPtr& sub) {
    std::lock_guard<std::mutex> l(mu_);
    sub_ = sub;
    known_ = true;
  }
  bool Ended() const {
    std::lock_guard<std::mutex> l(mu_);
    if (!known_) return false;
    if (sub_.expired()) return true;
    nrpc::SubscriptionPtr s = sub_.lock();
    return s == nullptr || !s->IsValid();
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<nrpc::Subscription> sub_;  // weak: the caller owns the subscription
  bool known_ = false;
};

// How often a channel delivery waiting for a reader checks its subscription.
inline constexpr auto kChanDeliveryRecheck = std::chrono::milliseconds(100);

}  // namespace detail

// A synchronous event subscription: the NATS subscription (every one of its
// operations is reached through ->) and the encoding in force when it was
// made, which Next decodes with.
template <class Rep>
class EventSubscription {
 public:
  EventSubscription(nrpc::SubscriptionPtr sub, std::string encoding)
      : sub_(std::move(sub)), encoding_(std::move(encoding)) {}

  // The next event within `timeout`. Errors: the NATS client's ("nats:
  // timeout" when none came), or the payload's decoding error.
  base::Result<Rep> Next(base::Duration timeout) const {
    base::Result<nrpc::Msg> m = sub_->NextMsg(timeout);
    if (!m) return base::Fail(m.error());
    Rep rec;
    if (base::Error err = nrpc::Decode(encoding_, m->data, &rec)) return base::Fail(err);
    return rec;
  }

  base::Error Unsubscribe() const { return sub_->Unsubscribe(); }
  nrpc::Subscription* operator->() const { return sub_.get(); }
  const nrpc::SubscriptionPtr& Subscription() const { return sub_; }
  const std::string& encoding() const { return encoding_; }

 private:
  nrpc::SubscriptionPtr sub_;
  std::string encoding_;
};

// A channel event subscription: decoded events arrive on C (capacity 0, never
// closed); unsubscribing Sub ends the deliveries. The subscription's delivery
// thread waits until a reader takes each event.
template <class Rep>
struct EventChan {
  base::Chan<Rep> C;
  nrpc::SubscriptionPtr Sub;
};

class ServiceClientBase {
 public:
  ServiceClientBase(nrpc::NatsConnPtr nc, std::string pkg_subject, std::string subject, const RpcMetricVectors* metrics)
      : PkgSubject(std::move(pkg_subject)),
        Subject(std::move(subject)),
        nc_(std::move(nc)),
        metrics_(metrics),
        encoding_(std::make_shared<detail::SharedText>(std::string(kDefaultEncoding))) {}

  // A copy has an encoding of its own.
  ServiceClientBase(const ServiceClientBase& o)
      : PkgSubject(o.PkgSubject),
        Subject(o.Subject),
        Timeout(o.Timeout),
        CallContext(o.CallContext),
        nc_(o.nc_),
        metrics_(o.metrics_),
        encoding_(std::make_shared<detail::SharedText>(o.Encoding())) {}
  ServiceClientBase& operator=(const ServiceClientBase& o) {
    if (this != &o) {
      PkgSubject = o.PkgSubject;
      Subject = o.Subject;
      Timeout = o.Timeout;
      CallContext = o.CallContext;
      nc_ = o.nc_;
      metrics_ = o.metrics_;
      encoding_ = std::make_shared<detail::SharedText>(o.Encoding());
    }
    return *this;
  }
  ServiceClientBase(ServiceClientBase&&) = default;
  ServiceClientBase& operator=(ServiceClientBase&&) = default;
  virtual ~ServiceClientBase() = default;

  // The package subject ("tovu.default" for the bus).
  std::string PkgSubject;
  // The service subject ("director", "core.events", ...).
  std::string Subject;
  // The time-out of a request/reply call, or the silence allowed between two
  // messages of a streamed reply.
  base::Duration Timeout = kDefaultTimeout;
  // The context the request/reply calls are made on behalf of: its end cuts
  // a call short with its error (nrpc::Call with a context). None: the calls
  // end with their reply or Timeout only.
  base::ContextPtr CallContext;

  // The payload encoding, "protobuf" unless changed.
  std::string Encoding() const { return encoding_->Get(); }
  void SetEncoding(std::string encoding) { encoding_->Set(std::move(encoding)); }

  // The connection.
  const nrpc::NatsConnPtr& nc() const { return nc_; }

 protected:
  // PkgSubject and Subject followed by the tail's parts.
  base::Result<std::string> MethodSubject(std::initializer_list<nrpc::SubjectPart> tail) const {
    base::Result<std::string> rest = nrpc::BuildSubject(tail);
    if (!rest) return rest;
    base::Result<std::string> head = nrpc::BuildSubject({nrpc::Fixed(PkgSubject), nrpc::Fixed(Subject)});
    if (!head) return head;
    if (head->empty()) return rest;
    if (!rest->empty()) *head += "." + *rest;
    return head;
  }

  // The subject of an event: the method subject, with a dot and the encoding
  // unless the encoding is "protobuf".
  base::Result<std::string> EventSubject(base::Result<std::string> subject, const std::string& encoding) const {
    if (!subject || encoding == kProtobuf) return subject;
    return nrpc::BuildSubject({nrpc::Fixed(*subject), nrpc::Param(encoding)});
  }

  // A request/reply call that decodes its reply into *rep.
  template <class Req, class Rep>
  base::Error Invoke(std::string_view method, const base::Result<std::string>& subject, const Req& req,
                     Rep* rep) const {
    const base::TimePoint start = base::Clock::now();
    const std::string encoding = Encoding();
    base::Error err;
    if (!subject) {
      err = subject.error();
    } else if (nc_ == nullptr) {
      err = nrpc::ErrConnectionClosed;
    } else {
      err = nrpc::Call(CallContext, req, rep, *nc_, *subject, encoding, Timeout);
    }
    RecordCall(method, encoding, start, err ? kCallFail : kSuccess, !err);
    return err;
  }

  // A request/reply call with a reply record.
  template <class Rep, class Req>
  base::Result<Rep> CallFor(std::string_view method, const base::Result<std::string>& subject, const Req& req) const {
    Rep rep;
    if (base::Error err = Invoke(method, subject, req, &rep)) return base::Fail(err);
    return rep;
  }

  // A request/reply call whose reply is Void.
  template <class Req>
  base::Error CallVoid(std::string_view method, const base::Result<std::string>& subject, const Req& req) const {
    nrpc::Void rep;
    return Invoke(method, subject, req, &rep);
  }

  // A publish without reply subject; returns once the connection took it.
  template <class Req>
  base::Error PublishFor(std::string_view method, const base::Result<std::string>& subject, const Req& req) const {
    nrpc::NoReply rep;
    return Invoke(method, subject, req, &rep);
  }

  // A streamed call: each record goes to `cb` on this thread, in order. The
  // regular end of the stream is no error; any other ending (silence
  // time-out, cancellation, an error reply, a decoding failure) is returned
  // after every record before it was handed over.
  template <class Rep, class Req>
  base::Error StreamFor(base::ContextPtr ctx, std::string_view method, const base::Result<std::string>& subject,
                        const Req& req, const StreamCallback<Rep>& cb) const {
    const base::TimePoint start = base::Clock::now();
    const std::string encoding = Encoding();
    if (ctx == nullptr) ctx = base::Context::Background();
    base::Result<std::unique_ptr<nrpc::Stream>> stream = base::Fail(nrpc::ErrConnectionClosed);
    if (!subject) {
      stream = base::Fail(subject.error());
    } else if (nc_ != nullptr) {
      stream = nrpc::StreamCall(ctx, nc_, *subject, req, encoding, Timeout);
    }
    if (!stream) {
      RecordCall(method, encoding, start, kError, false);
      return stream.error();
    }
    Rep rec;
    base::Error err;
    while (!(err = (*stream)->Next(&rec))) {
      // Next resets the record before decoding into it, so it can be moved out.
      if (cb) cb(ctx, std::move(rec));
    }
    (*stream)->Stop();
    if (err == nrpc::ErrEndOfStream) err = nullptr;
    RecordCall(method, encoding, start, kSuccess, true);
    return err;
  }

  // A synchronous event subscription on the event subject, with the
  // encoding in force now; its Next decodes with that encoding for good.
  template <class Rep>
  base::Result<EventSubscription<Rep>> SubscribeSyncFor(const base::Result<std::string>& method_subject) const {
    const std::string encoding = Encoding();
    base::Result<std::string> subject = EventSubject(method_subject, encoding);
    if (!subject) return base::Fail(subject.error());
    if (nc_ == nullptr) return base::Fail(nrpc::ErrConnectionClosed);
    base::Result<nrpc::SubscriptionPtr> sub = nc_->SubscribeSync(*subject);
    if (!sub) return base::Fail(sub.error());
    return EventSubscription<Rep>(std::move(*sub), encoding);
  }

  // A callback event subscription. Each message is decoded with the encoding
  // in force when it arrives; one that does not decode is logged as
  // "<what>: Error decoding, <error>" and dropped.
  template <class Rep>
  base::Result<nrpc::SubscriptionPtr> SubscribeFor(const base::Result<std::string>& method_subject,
                                                   std::string_view what, EventHandler<Rep> handler) const {
    base::Result<std::string> subject = EventSubject(method_subject, Encoding());
    if (!subject) return base::Fail(subject.error());
    if (nc_ == nullptr) return base::Fail(nrpc::ErrConnectionClosed);
    return nc_->Subscribe(*subject,
                          [encoding = encoding_, what = std::string(what), handler = std::move(handler)](nrpc::Msg m) {
                            Rep rec;
                            if (base::Error err = nrpc::Decode(encoding->Get(), m.data, &rec)) {
                              logger::StandardLogf("%s: Error decoding, %s", what, err);
                              return;
                            }
                            if (handler) handler(std::move(rec));
                          });
  }

  // A channel event subscription: a callback subscription whose handler
  // hands each event to a reader of the channel, waiting for one. The wait
  // ends, and the event is dropped, once the subscription has ended.
  template <class Rep>
  base::Result<EventChan<Rep>> SubscribeChanFor(const base::Result<std::string>& method_subject,
                                                std::string_view what) const {
    base::Chan<Rep> ch(0);
    auto watch = std::make_shared<detail::SubscriptionWatch>();
    base::Result<nrpc::SubscriptionPtr> sub = SubscribeFor<Rep>(method_subject, what, [ch, watch](Rep rec) {
      while (!ch.SendUntil(rec, base::DeadlineAfter(detail::kChanDeliveryRecheck))) {
        if (ch.IsClosed() || watch->Ended()) return;
      }
    });
    if (!sub) return base::Fail(sub.error());
    watch->Set(*sub);
    return EventChan<Rep>{ch, std::move(*sub)};
  }

 private:
  static constexpr std::string_view kProtobuf = kDefaultEncoding;
  static constexpr std::string_view kSuccess = "success";
  static constexpr std::string_view kCallFail = "call_fail";
  static constexpr std::string_view kError = "error";

  // Counts the call and, when `observe`, its completion time.
  void RecordCall(std::string_view method, const std::string& encoding, base::TimePoint start, std::string_view result,
                  bool observe) const {
    if (metrics_ == nullptr) return;
    if (observe) metrics_->clientRCT->Observe({method}, DurationSeconds(base::Clock::now() - start));
    metrics_->clientCalls->Inc({method, std::string_view(encoding), result});
  }

  nrpc::NatsConnPtr nc_;
  const RpcMetricVectors* metrics_;  // process-wide vectors, never freed
  std::shared_ptr<detail::SharedText> encoding_;
};

// A copy of `client` whose request/reply calls are made on behalf of `ctx`
// (the shared clients of an aggregate stay as they are).
//
//   auto ack = api::WithContext(api->NewBroker(actor_id), ctx).Output(req);
template <std::derived_from<ServiceClientBase> C>
C WithContext(C client, base::ContextPtr ctx) {
  client.CallContext = std::move(ctx);
  return client;
}

}  // namespace tovu::api
