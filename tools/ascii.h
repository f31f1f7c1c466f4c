// Character classes of plain ASCII, shared by the readers of texts in this
// folder (duration, HCL). Unlike <cctype>, they take any char, a byte of
// UTF-8 above 0x7F included, and never depend on the locale.
//
// Thread safety: pure functions.
#pragma once

namespace tovu::tools {

// '0' to '9' only.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace tovu::tools
