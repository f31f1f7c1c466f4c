// EnvelopeClient: the client of the control service Envelope: the purge of
// stored envelopes, with its progress streamed.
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

class EnvelopeClient : public ServiceClientBase {
 public:
  explicit EnvelopeClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                          std::string subject = "envelope")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Envelope")) {}

  // tovu.default.control.envelope.purge, streamed; sends the empty Void record.
  base::Error Purge(base::ContextPtr ctx, const StreamCallback<TaskProgress>& cb) const {
    return StreamFor<TaskProgress>(std::move(ctx), "Purge", MethodSubject({nrpc::Fixed("purge")}), nrpc::Void{}, cb);
  }
};

}  // namespace tovu::api::control
