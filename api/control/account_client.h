// AccountClient: the client of the control service Account: the list of
// accounts, their update and deletion, their API keys, certificates and
// passwords.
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

// Each method makes one request: it appends its own token to the service subject and hands the
// record to the base class, which performs the call. Methods that return data go through CallFor
// with the reply type spelled out, while those with nothing to return use CallVoid and report just
// an error. The methods are const and keep no state of their own between calls, so they need no
// particular order.
class AccountClient : public ServiceClientBase {
 public:
  explicit AccountClient(nrpc::NatsConnPtr nc, std::string pkg_subject = std::string(kControlPkgSubject),
                         std::string subject = "account")
      : ServiceClientBase(std::move(nc), std::move(pkg_subject), std::move(subject), ControlRpcMetrics("Account")) {}

  // tovu.default.control.account.list
  base::Result<AccountListReply> List(const AccountListRequest& req) const {
    // The name "List" and the subject token "list" are separate arguments; changing one doesn't
    // change the other.
    return CallFor<AccountListReply>("List", MethodSubject({nrpc::Fixed("list")}), req);
  }
  // tovu.default.control.account.update
  base::Result<::tovu::api::Account> Update(const AccountUpdateRequest& req) const {
    return CallFor<::tovu::api::Account>("Update", MethodSubject({nrpc::Fixed("update")}), req);
  }
  // tovu.default.control.account.delete
  base::Error Delete(const AccountIDRequest& req) const {
    return CallVoid("Delete", MethodSubject({nrpc::Fixed("delete")}), req);
  }
  // tovu.default.control.account.renew_apikey
  base::Result<::tovu::api::Account> RenewAPIKey(const AccountIDRequest& req) const {
    // The token can't be derived from the method name: this one has an underscore, whereas
    // resetcert and passwordset have none. It has to match the serving side exactly.
    return CallFor<::tovu::api::Account>("RenewAPIKey", MethodSubject({nrpc::Fixed("renew_apikey")}), req);
  }
  // tovu.default.control.account.get_apikey
  base::Result<::tovu::api::Account> GetAPIKey(const AccountIDRequest& req) const {
    // Request and reply types equal those of RenewAPIKey, so the compiler would not notice if the
    // two tokens were swapped.
    return CallFor<::tovu::api::Account>("GetAPIKey", MethodSubject({nrpc::Fixed("get_apikey")}), req);
  }
  // tovu.default.control.account.set_apikey
  base::Result<::tovu::api::Account> SetAPIKey(const AccountUpdateRequest& req) const {
    return CallFor<::tovu::api::Account>("SetAPIKey", MethodSubject({nrpc::Fixed("set_apikey")}), req);
  }
  // tovu.default.control.account.resetcert
  base::Error ResetCert(const AccountIDRequest& req) const {
    return CallVoid("ResetCert", MethodSubject({nrpc::Fixed("resetcert")}), req);
  }
  // tovu.default.control.account.passwordset
  base::Error PasswordSet(const AccountPasswordSetRequest& req) const {
    return CallVoid("PasswordSet", MethodSubject({nrpc::Fixed("passwordset")}), req);
  }
};

}  // namespace tovu::api::control
