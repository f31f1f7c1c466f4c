// CoreEventsClient: subscriptions to the bus's core events: actors,
// processes, process nodes becoming ready, and envelopes.
//
//   CoreEventsClient events(conn);
//   auto sub = events.ActorSubscribe([](CoreEvent ev) { ... });
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

// The synchronous subscriptions to the core events.
using CoreEventsActorSubscription = EventSubscription<CoreEvent>;
using CoreEventsProcessSubscription = EventSubscription<CoreEvent>;
using CoreEventsProcessNodeReadySubscription = EventSubscription<ProcessNodeReadyEvent>;
using CoreEventsEnvelopeSubscription = EventSubscription<EnvelopeEvent>;

// Subscribes to four kinds of bus events, each offered as a synchronous subscription, a callback
// or a channel, plus a method that gives its subject. All of them start from Base(), which builds
// the subject for the kind, and leave the subscribing to inherited helpers that are told the
// message type to expect. The class keeps no record of what it subscribes, so the caller must hold
// on to the returned subscription or channel.
class CoreEventsClient : public ServiceClientBase {
 public:
  // The default subject holds a dot and so fills two levels of the bus subject: "core" and then
  // "events".
  explicit CoreEventsClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                            std::string subject = "core.events")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("CoreEvents")) {}

  // ---- Actor events: tovu.default.core.events.actor
  base::Result<std::string> ActorSubject() const { return EventSubject(Base("actor"), Encoding()); }
  // Passes the subject without Encoding(), unlike ActorSubject(), which combines the two.
  base::Result<CoreEventsActorSubscription> ActorSubscribeSync() const {
    return SubscribeSyncFor<CoreEvent>(Base("actor"));
  }
  base::Result<nrpc::SubscriptionPtr> ActorSubscribe(EventHandler<CoreEvent> handler) const {
    return SubscribeFor<CoreEvent>(Base("actor"), "CoreEventsClient.ActorSubscribe", std::move(handler));
  }
  // Gives the helper the same name string as the callback form, so that string does not tell the
  // two apart.
  base::Result<EventChan<CoreEvent>> ActorSubscribeChan() const {
    return SubscribeChanFor<CoreEvent>(Base("actor"), "CoreEventsClient.ActorSubscribe");
  }

  // ---- Process events: tovu.default.core.events.process
  base::Result<std::string> ProcessSubject() const { return EventSubject(Base("process"), Encoding()); }
  // Actor and process events share the type CoreEvent, so the subject alone decides which of them
  // arrive; passing "actor" here would still compile.
  base::Result<CoreEventsProcessSubscription> ProcessSubscribeSync() const {
    return SubscribeSyncFor<CoreEvent>(Base("process"));
  }
  base::Result<nrpc::SubscriptionPtr> ProcessSubscribe(EventHandler<CoreEvent> handler) const {
    return SubscribeFor<CoreEvent>(Base("process"), "CoreEventsClient.ProcessSubscribe", std::move(handler));
  }
  base::Result<EventChan<CoreEvent>> ProcessSubscribeChan() const {
    return SubscribeChanFor<CoreEvent>(Base("process"), "CoreEventsClient.ProcessSubscribe");
  }

  // ---- ProcessNodeReady events: tovu.default.core.events.processnodeready
  base::Result<std::string> ProcessNodeReadySubject() const {
    return EventSubject(Base("processnodeready"), Encoding());
  }
  base::Result<CoreEventsProcessNodeReadySubscription> ProcessNodeReadySubscribeSync() const {
    return SubscribeSyncFor<ProcessNodeReadyEvent>(Base("processnodeready"));
  }
  // The message type changes to ProcessNodeReadyEvent here, so the handler receives that type and
  // not the CoreEvent of the two kinds above.
  base::Result<nrpc::SubscriptionPtr> ProcessNodeReadySubscribe(EventHandler<ProcessNodeReadyEvent> handler) const {
    return SubscribeFor<ProcessNodeReadyEvent>(Base("processnodeready"), "CoreEventsClient.ProcessNodeReadySubscribe",
                                               std::move(handler));
  }
  base::Result<EventChan<ProcessNodeReadyEvent>> ProcessNodeReadySubscribeChan() const {
    return SubscribeChanFor<ProcessNodeReadyEvent>(Base("processnodeready"),
                                                   "CoreEventsClient.ProcessNodeReadySubscribe");
  }

  // ---- Envelope events: tovu.default.core.events.envelope
  base::Result<std::string> EnvelopeSubject() const { return EventSubject(Base("envelope"), Encoding()); }
  base::Result<CoreEventsEnvelopeSubscription> EnvelopeSubscribeSync() const {
    return SubscribeSyncFor<EnvelopeEvent>(Base("envelope"));
  }
  base::Result<nrpc::SubscriptionPtr> EnvelopeSubscribe(EventHandler<EnvelopeEvent> handler) const {
    return SubscribeFor<EnvelopeEvent>(Base("envelope"), "CoreEventsClient.EnvelopeSubscribe", std::move(handler));
  }
  // Takes no handler: the events come through the returned channel, typed as EnvelopeEvent.
  base::Result<EventChan<EnvelopeEvent>> EnvelopeSubscribeChan() const {
    return SubscribeChanFor<EnvelopeEvent>(Base("envelope"), "CoreEventsClient.EnvelopeSubscribe");
  }

 private:
  // Used by all forms of a kind, so they agree on the subject as long as they pass the same
  // literal. With the default subjects, "envelope" gives tovu.default.core.events.envelope. The
  // outcome is handed on as a Result, so a failure to build the subject goes to the inherited
  // helper rather than being handled in each method.
  base::Result<std::string> Base(std::string_view method) const { return MethodSubject({nrpc::Fixed(method)}); }
};

}  // namespace tovu::api
