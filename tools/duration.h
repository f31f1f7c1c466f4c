// Duration texts: a sequence of decimal numbers, each with an optional
// fraction and a unit ("300ms", "1.5h", "2h45m", "-1m30s"), with an optional
// sign in front; units ns, us, µs, ms, s, m, h; "0" alone needs no unit.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string_view>

#include "base/result.h"

namespace tovu::tools {

// Parses a duration text; an empty text, a number without unit, an unknown
// unit or a value beyond the signed 64-bit range of nanoseconds fails with
// a text that quotes the input.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tovu::tools
