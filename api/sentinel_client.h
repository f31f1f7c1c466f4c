// SentinelClient: the client of the bus's sentinel, which watches actors:
// actors announce themselves ready and leaving, the sentinel surveys them,
// and it lists the known actors.
//
//   SentinelClient sentinel(conn);
//   sentinel.ActorReady(actor_id.String());      // returns without an answer
//   auto sub = sentinel.SurveySubscribe([](SurveyRequest req) { ... });
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

// The synchronous subscription to Survey events.
using SentinelSurveySubscription = EventSubscription<SurveyRequest>;

class SentinelClient : public ServiceClientBase {
 public:
  explicit SentinelClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                          std::string subject = "sentinel")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("Sentinel")) {}

  // ---- Survey events: tovu.default.sentinel.survey
  base::Result<std::string> SurveySubject() const { return EventSubject(SurveyBase(), Encoding()); }
  base::Result<SentinelSurveySubscription> SurveySubscribeSync() const {
    return SubscribeSyncFor<SurveyRequest>(SurveyBase());
  }
  base::Result<nrpc::SubscriptionPtr> SurveySubscribe(EventHandler<SurveyRequest> handler) const {
    return SubscribeFor<SurveyRequest>(SurveyBase(), "SentinelClient.SurveySubscribe", std::move(handler));
  }
  base::Result<EventChan<SurveyRequest>> SurveySubscribeChan() const {
    return SubscribeChanFor<SurveyRequest>(SurveyBase(), "SentinelClient.SurveySubscribe");
  }

  // tovu.default.sentinel.actorready.<actorID>, published without reply.
  base::Error ActorReady(std::string_view actorID) const {
    return PublishFor("ActorReady", MethodSubject({nrpc::Fixed("actorready"), nrpc::Param(actorID)}), nrpc::Void());
  }

  // tovu.default.sentinel.actorleaving.<actorID>, published without reply.
  base::Error ActorLeaving(std::string_view actorID) const {
    return PublishFor("ActorLeaving", MethodSubject({nrpc::Fixed("actorleaving"), nrpc::Param(actorID)}), nrpc::Void());
  }

  // tovu.default.sentinel.listactors, streamed.
  base::Error ListActors(base::ContextPtr ctx, const StreamCallback<ClientGetActorsReply>& cb) const {
    return StreamFor<ClientGetActorsReply>(std::move(ctx), "ListActors", MethodSubject({nrpc::Fixed("listactors")}),
                                           nrpc::Void(), cb);
  }

 private:
  base::Result<std::string> SurveyBase() const { return MethodSubject({nrpc::Fixed("survey")}); }
};

}  // namespace tovu::api
