// ClientAPIClient: the client of an account's client API on the bus (the
// account's actors, session tokens). Its subjects carry the account ID.
//
//   ClientAPIClient api(conn, account_id.String());
//   auto reply = api.GetActors();
//
// Thread safety: see service_core.h.
#pragma once

#include <string>
#include <string_view>

#include "api/service_core.h"
#include "api/tovu.rec.h"

namespace tovu::api {

class ClientAPIClient : public ServiceClientBase {
 public:
  ClientAPIClient(nrpc::NatsConnPtr nc, std::string accountID, std::string pkg_subject = std::string(kBusPkgSubject),
                  std::string subject = "client")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), BusRpcMetrics("ClientAPI")),
        SvcParamaccountID(std::move(accountID)) {}

  // The account ID in its UUID text form; checked at each call.
  std::string SvcParamaccountID;

  // tovu.default.client.<accountID>.getactors
  base::Result<ClientGetActorsReply> GetActors() const {
    return CallFor<ClientGetActorsReply>(
        "GetActors", MethodSubject({nrpc::Param(SvcParamaccountID), nrpc::Fixed("getactors")}), nrpc::Void());
  }

  // tovu.default.client.<accountID>.getsessiontoken
  base::Result<SessionToken> GetSessionToken(const GetSessionTokenRequest& req) const {
    return CallFor<SessionToken>("GetSessionToken",
                                 MethodSubject({nrpc::Param(SvcParamaccountID), nrpc::Fixed("getsessiontoken")}), req);
  }
};

}  // namespace tovu::api
