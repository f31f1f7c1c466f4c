// Small system-call helpers of the back-ends (internal).
//
// Thread safety: any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovu::logger {

// The text of an errno value ("Connection refused").
std::string ErrnoText(int err);

}  // namespace tovu::logger
