// SvcRegistrationClient: the client of the bus's registration service, which
// takes the certificate signing requests of new and known accounts.
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class SvcRegistrationClient : public ServiceClientBase {
 public:
  explicit SvcRegistrationClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kBusPkgSubject),
                                 std::string subject = "registration")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("SvcRegistration")) {
  }

  // tovu.default.registration.register
  base::Result<Registration> Register(const RegistrationRequest& req) const {
    return CallFor<Registration>("Register", MethodSubject({nrpc::Fixed("register")}), req);
  }

  // tovu.default.registration.update.<accountID>
  base::Result<Registration> Update(std::string_view accountID, const RegistrationRequest& req) const {
    return CallFor<Registration>("Update", MethodSubject({nrpc::Fixed("update"), nrpc::Param(accountID)}), req);
  }
};

}  // namespace tovu::api
