#include "client/account_name.h"

#include "base/format.h"
#include "nrpc/subject_token.h"

namespace tovu {

base::Error CheckAccountName(std::string_view name) {
  // The name is also the start of the connection name, which goes into the
  // handshake's JSON unescaped.
  if (!nrpc::CheckSubjectToken(name) && name.find('/') == std::string_view::npos && nrpc::IsHandshakeText(name)) {
    return nullptr;
  }
  return base::Errorf("Invalid account name %q: it must be one subject token and one file name", name);
}

}  // namespace tovu
