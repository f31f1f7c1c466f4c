// LogsClient: the client of the control service Logs: the purge of old log
// lines, with its counts streamed.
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

class LogsClient : public ServiceClientBase {
 public:
  explicit LogsClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                      std::string subject = "logs")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Logs")) {}

  // tovu.default.control.logs.purge, streamed.
  base::Error Purge(base::ContextPtr ctx, const LogsPurgeRequest& req, const StreamCallback<LogsPurgeReply>& cb) const {
    return StreamFor<LogsPurgeReply>(std::move(ctx), "Purge", MethodSubject({nrpc::Fixed("purge")}), req, cb);
  }
};

}  // namespace tovu::api::control
