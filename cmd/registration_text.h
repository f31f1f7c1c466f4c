// The texts that `register` and `renew-cert` show the user.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovu::cmd {

// The hint logged when the registration is pending: the command that
// accepts the account, one line per actor (in the order given), and what
// to run next. Names are written quoted and escaped; the result is plain
// text, to be logged as it is (never used as a format).
std::string PendingApprovalHint(std::string_view account, const std::vector<std::string>& actor_names, bool renew);

}  // namespace tovu::cmd
