// PMProcessClient: the client of the control service PMProcess (subject
// "pm"): the processes of the process manager, streamed, and their status.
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

class PMProcessClient : public ServiceClientBase {
 public:
  explicit PMProcessClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                           std::string subject = "pm")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("PMProcess")) {}

  // tovu.default.control.pm.query, streamed.
  base::Error Query(base::ContextPtr ctx, const PMProcessQueryRequest& req,
                    const StreamCallback<PMProcessQueryReply>& cb) const {
    return StreamFor<PMProcessQueryReply>(std::move(ctx), "Query", MethodSubject({nrpc::Fixed("query")}), req, cb);
  }
  // tovu.default.control.pm.setstatus
  base::Error SetStatus(const PMProcessSetStatusRequest& req) const {
    return CallVoid("SetStatus", MethodSubject({nrpc::Fixed("setstatus")}), req);
  }
};

}  // namespace tovu::api::control
