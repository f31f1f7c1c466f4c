// ActorAgentClient: the calling side of the actor-agent service of one actor
// (this program serves that service; the client is part of the library).
// Its subjects carry the actor ID.
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class ActorAgentClient : public ServiceClientBase {
 public:
  ActorAgentClient(nrpc::NatsConnPtr nc, std::string actorID, std::string pkg_subject = std::string(kBusPkgSubject),
                   std::string subject = "actoragent")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("ActorAgent")),
        SvcParamactorID(std::move(actorID)) {}

  // The actor ID in its UUID text form; checked at each call.
  std::string SvcParamactorID;

  // tovu.default.actoragent.<actorID>.process, streamed.
  base::Error Process(base::ContextPtr ctx, const ActorProcessRequest& req,
                      const StreamCallback<ActorProcessingState>& cb) const {
    return StreamFor<ActorProcessingState>(
        std::move(ctx), "Process", MethodSubject({nrpc::Param(SvcParamactorID), nrpc::Fixed("process")}), req, cb);
  }
};

}  // namespace tovu::api
