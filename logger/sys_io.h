// Small system-call helpers of the back-ends (internal).
//
// Thread safety: as the system calls; callers serialise writes to one
// descriptor.
#pragma once

#include <string>
#include <string_view>

namespace tovu::logger {

// Writes all of data, retrying after interruptions and short writes. False
// when the descriptor fails; the failure is the caller's to ignore or report.
bool WriteAll(int fd, std::string_view data);

// The text of an errno value ("Connection refused").
std::string ErrnoText(int err);

}  // namespace tovu::logger
