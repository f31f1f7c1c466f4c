// PipelineClient: the client of the control service Pipeline: query, saving,
// status and graph of pipelines.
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

// Wraps four request-reply calls, each pairing a fixed subject token with its own reply type
// through CallFor. Query and Save take request records made for them, while SetStatus and GetGraph
// both take a PipelineInfo from the enclosing API namespace. No state is carried from one call to
// the next.
class PipelineClient : public ServiceClientBase {
 public:
  explicit PipelineClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                          std::string subject = "pipeline")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Pipeline")) {}

  // tovu.default.control.pipeline.query
  base::Result<PipelineQueryReply> Query(const PipelineQueryRequest& req) const {
    return CallFor<PipelineQueryReply>("Query", MethodSubject({nrpc::Fixed("query")}), req);
  }
  // tovu.default.control.pipeline.save
  base::Result<PipelineSaveReply> Save(const PipelineSaveRequest& req) const {
    return CallFor<PipelineSaveReply>("Save", MethodSubject({nrpc::Fixed("save")}), req);
  }
  // tovu.default.control.pipeline.setstatus
  base::Result<PipelineSetStatusReply> SetStatus(const ::tovu::api::PipelineInfo& req) const {
    // The status travels inside the whole PipelineInfo record, not as a separate argument.
    return CallFor<PipelineSetStatusReply>("SetStatus", MethodSubject({nrpc::Fixed("setstatus")}), req);
  }
  // tovu.default.control.pipeline.getgraph
  base::Result<::tovu::api::StringReply> GetGraph(const ::tovu::api::PipelineInfo& req) const {
    // This takes the same record as SetStatus, so only the token and the reply type separate
    // reading a graph from changing a status.
    return CallFor<::tovu::api::StringReply>("GetGraph", MethodSubject({nrpc::Fixed("getgraph")}), req);
  }
};

}  // namespace tovu::api::control
