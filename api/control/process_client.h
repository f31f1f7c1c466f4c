// ProcessClient: the client of the control service Process: query, control,
// export and purge of processes.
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

// Sends typed requests to the process service and brings back its answers, each method through one
// helper of the inherited client base. Control reports only success or failure and Export returns
// a single reply, while the other three hand replies to a callback under the caller's context. The
// class adds no state of its own to the base.
class ProcessClient : public ServiceClientBase {
 public:
  // The two defaults and a method's fixed part make the full subject: "tovu.default.control",
  // "process" and "query" give tovu.default.control.process.query. The metrics name is matched
  // exactly against kControlServices, so "process" in lower case would yield a null pointer
  // instead of the vectors.
  explicit ProcessClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                         std::string subject = "process")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Process")) {}

  // tovu.default.control.process.query, streamed.
  base::Error Query(base::ContextPtr ctx, const ProcessQueryRequest& req,
                    const StreamCallback<ProcessQueryReply>& cb) const {
    return StreamFor<ProcessQueryReply>(std::move(ctx), "Query", MethodSubject({nrpc::Fixed("query")}), req, cb);
  }
  // tovu.default.control.process.control
  base::Error Control(const ProcessControlRequest& req) const {
    return CallVoid("Control", MethodSubject({nrpc::Fixed("control")}), req);
  }
  // tovu.default.control.process.export
  base::Result<ProcessExportReply> Export(const ProcessExportRequest& req) const {
    return CallFor<ProcessExportReply>("Export", MethodSubject({nrpc::Fixed("export")}), req);
  }
  // tovu.default.control.process.exportstream, streamed.
  base::Error ExportStream(base::ContextPtr ctx, const ProcessExportRequest& req,
                           const StreamCallback<OctetStreamList>& cb) const {
    // Shares the request type with Export but uses its own subject, since the answer arrives here
    // as OctetStreamList messages rather than one ProcessExportReply.
    return StreamFor<OctetStreamList>(std::move(ctx), "ExportStream", MethodSubject({nrpc::Fixed("exportstream")}), req,
                                      cb);
  }
  // tovu.default.control.process.purge, streamed.
  base::Error Purge(base::ContextPtr ctx, const ProcessPurgeRequest& req,
                    const StreamCallback<TaskProgress>& cb) const {
    return StreamFor<TaskProgress>(std::move(ctx), "Purge", MethodSubject({nrpc::Fixed("purge")}), req, cb);
  }
};

}  // namespace tovu::api::control
