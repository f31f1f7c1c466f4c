// The program's version: the version flags of the root command and the
// version output, the root's own action.
//
//   version::InitFlags(root.PersistentFlags());
//   root.SetAction(version::Cmd);
//
// The commit identifier is fixed when the build is configured: the 40
// lower-case hexadecimal digits of the checked-out commit, or "unknown"
// when the sources are not a git checkout.
//
// Thread safety: Version and Commit are constant; InitFlags and Cmd run on
// the main thread while the command tree is built and run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"

namespace tovu::version {

inline constexpr std::string_view kVersion = "3.1.0-beta.2";

// The build's commit identifier.
std::string_view Commit();

// "<use word> <version>\n": the output of the flag "version".
std::string VersionLine(const cmd::Command& root);
// "<use line> <version> <commit>\n": the output of the flag "full-version".
std::string FullVersionLine(const cmd::Command& root);

// Adds the bool flags "version" and "full-version", in that order.
void InitFlags(cmd::FlagSet& flags);

// The root's action: the version line when the flag "version" reads
// "true", else the full version line when "full-version" does (both on
// standard output), else the command's usage on standard error.
void Cmd(cmd::Command& c, const std::vector<std::string>& args);

}  // namespace tovu::version
