/*
 * Builds the pending-approval hint in one string: the account command, a line per actor, then the
 * closing instruction chosen by `renew`.
 */
#include "cmd/registration_text.h"

#include "base/format.h"

namespace tovu::cmd {

std::string PendingApprovalHint(std::string_view account, const std::vector<std::string>& actor_names, bool renew) {
  std::string text = base::Sprintf(
      "The registration is pending approval. To approve from Tovu, run:\n\n\ttovuctl account accept %q\n", account);
  // Two names add two lines; an empty list leaves the account command alone.
  for (const std::string& name : actor_names) text += base::Sprintf("\ttovuctl actor accept %q\n", name);
  text += renew ? "\nThen run the 'register' command\n" : "\nThen run the exact same command you just runned (register)\n";
  return text;
}

}  // namespace tovu::cmd
