#include "client/account_name.h"

#include "base/format.h"
#include "nrpc/subject_token.h"

namespace tovu {

base::Error CheckAccountName(std::string_view name) {
  if (!nrpc::CheckSubjectToken(name) && name.find('/') == std::string_view::npos) return nullptr;
  return base::Errorf("Invalid account name %q: it must be one subject token and one file name", name);
}

}  // namespace tovu
