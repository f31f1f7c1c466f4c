// EnvelopeStorageClient: the client of the bus's envelope storage service,
// which streams the stored fragments of an envelope from a position on.
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class EnvelopeStorageClient : public ServiceClientBase {
 public:
  explicit EnvelopeStorageClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                                 std::string subject = "envelopestorage")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("EnvelopeStorage")) {
  }

  // tovu.default.envelopestorage.retrieve.<clientKind>.<clientID>, streamed.
  base::Error Retrieve(base::ContextPtr ctx, std::string_view clientKind, std::string_view clientID,
                       const EnvelopePosition& req, const StreamCallback<EnvelopeFragmentAndPosition>& cb) const {
    return StreamFor<EnvelopeFragmentAndPosition>(
        std::move(ctx), "Retrieve",
        MethodSubject({nrpc::Fixed("retrieve"), nrpc::Param(clientKind), nrpc::Param(clientID)}), req, cb);
  }
};

}  // namespace tovu::api
