// DirectorClient: the client of the bus's director service: processing ends,
// actor log lines and the running requests of an actor.
//
//   DirectorClient director(conn);
//   base::Error err = director.ProcessingEnd(actor_id.String(), state);
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class DirectorClient : public ServiceClientBase {
 public:
  explicit DirectorClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                          std::string subject = "director")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("Director")) {}

  // tovu.default.director.processingend.<actorID>
  base::Error ProcessingEnd(std::string_view actorID, const ActorProcessingState& req) const {
    return CallVoid("ProcessingEnd", MethodSubject({nrpc::Fixed("processingend"), nrpc::Param(actorID)}), req);
  }

  // tovu.default.director.log.<actorID>
  base::Error Log(std::string_view actorID, const ActorLogRequest& req) const {
    return CallVoid("Log", MethodSubject({nrpc::Fixed("log"), nrpc::Param(actorID)}), req);
  }

  // tovu.default.director.getrunningactorrequestlist.<actorID>, streamed.
  base::Error GetRunningActorRequestList(base::ContextPtr ctx, std::string_view actorID,
                                         const StreamCallback<ActorProcessRequest>& cb) const {
    return StreamFor<ActorProcessRequest>(
        std::move(ctx), "GetRunningActorRequestList",
        MethodSubject({nrpc::Fixed("getrunningactorrequestlist"), nrpc::Param(actorID)}), nrpc::Void(), cb);
  }
};

}  // namespace tovu::api
