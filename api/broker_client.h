// BrokerClient: the client of the bus's broker for one actor: every envelope
// fragment an actor sends goes through Output. Its subjects carry the actor
// ID.
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class BrokerClient : public ServiceClientBase {
 public:
  BrokerClient(nrpc::NatsConnPtr nc, std::string actorID, std::string pkg_subject = std::string(kBusPkgSubject),
               std::string subject = "broker")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("Broker")),
        SvcParamactorID(std::move(actorID)) {}

  // The actor ID in its UUID text form; checked at each call.
  std::string SvcParamactorID;

  // tovu.default.broker.<actorID>.output
  base::Result<EnvelopeAck> Output(const OutputRequest& req) const {
    return CallFor<EnvelopeAck>("Output", MethodSubject({nrpc::Param(SvcParamactorID), nrpc::Fixed("output")}), req);
  }
};

}  // namespace tovu::api
