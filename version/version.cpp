/*
 * Formats the program's version lines and prints one of them, or the usage, as a command action.
 * InitFlags and Cmd are tied together only by the flag names, which must match.
 */
#include "version/version.h"

#include <cstdio>

#include "base/format.h"
#include "version/commit.h"

namespace tovu::version {

std::string_view Commit() { return TOVU_BUILD_COMMIT; }

std::string VersionLine(const cmd::Command& root) {
  return base::Sprintf("%s %s\n", root.Name(), kVersion);
}

std::string FullVersionLine(const cmd::Command& root) {
  return base::Sprintf("%s %s %s%s\n", root.UseLine(), kVersion, Commit(), std::string_view());
}

void InitFlags(cmd::FlagSet& flags) {
  flags.AddBool("version", "", false, "Show version");
  flags.AddBool("full-version", "", false, "Show version and commit hash");
}

void Cmd(cmd::Command& c, const std::vector<std::string>&) {
  const cmd::Flag* v = c.LookupFlag("version");
  const cmd::Flag* full = c.LookupFlag("full-version");
  // Flags are compared by their text. A flag that was not registered looks up as null and counts
  // as not set, so without InitFlags the action falls through to the usage.
  if (v != nullptr && v->Value() == "true") {
    cmd::WriteOut(VersionLine(c));
  } else if (full != nullptr && full->Value() == "true") {
    cmd::WriteOut(FullVersionLine(c));
  } else {
    c.Usage();
  }
}

}  // namespace tovu::version
