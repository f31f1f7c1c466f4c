// WhoAmIClient: the client of the bus's identity service, which tells an
// account who it is from its name.
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class WhoAmIClient : public ServiceClientBase {
 public:
  explicit WhoAmIClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                        std::string subject = "client")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("WhoAmI")) {}

  // tovu.default.client.whoami.<identifier>
  base::Result<Account> WhoAmI(std::string_view identifier) const {
    return CallFor<Account>("WhoAmI", MethodSubject({nrpc::Fixed("whoami"), nrpc::Param(identifier)}), nrpc::Void());
  }
};

}  // namespace tovu::api
