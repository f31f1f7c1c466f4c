// ActorClient: the client of the control service Actor: creation, update,
// deletion and query of actors.
//
// Thread safety: see api/service_core.h.
#pragma once

#include <string>
#include <utility>

#include "api/control/control.rec.h"
#include "api/control/rpc_metrics.h"
#include "api/control/subjects.h"
#include "api/service_core.h"
#include "api/tovu.rec.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::api::control {

// Creation, update, deletion and query share one request type and one reply type, and differ just
// in the method name and the final subject token. Each call builds its subject afresh and passes
// through CallFor, so a failure comes back in the Result in place of a reply.
class ActorClient : public ServiceClientBase {
 public:
  explicit ActorClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                       std::string subject = "actor")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Actor")) {}

  // tovu.default.control.actor.create
  base::Result<ActorReply> Create(const ActorRequest& req) const {
    return CallFor<ActorReply>("Create", MethodSubject({nrpc::Fixed("create")}), req);
  }
  // tovu.default.control.actor.update
  base::Result<ActorReply> Update(const ActorRequest& req) const {
    return CallFor<ActorReply>("Update", MethodSubject({nrpc::Fixed("update")}), req);
  }
  // tovu.default.control.actor.delete
  base::Result<ActorReply> Delete(const ActorRequest& req) const {
    // Since the signatures are identical, a wrong token here or in Query would still compile and
    // send the request to the other operation. Unlike the account client's Delete, this one
    // returns a reply record.
    return CallFor<ActorReply>("Delete", MethodSubject({nrpc::Fixed("delete")}), req);
  }
  // tovu.default.control.actor.query
  base::Result<ActorReply> Query(const ActorRequest& req) const {
    return CallFor<ActorReply>("Query", MethodSubject({nrpc::Fixed("query")}), req);
  }
};

}  // namespace tovu::api::control
