// Reader of properties files.
//
// One entry per logical line: a key, a separator ('=', ':' or white space,
// white space around it allowed) and the rest of the line as the value.
// Lines whose first non-blank character is '#' or '!' are comments. A line
// ending in an odd number of backslashes continues on the next line, whose
// leading white space is dropped. Escapes in keys and values: \t \n \r \f,
// \uXXXX (UTF-16, surrogate pairs joined; written as UTF-8), and a backslash
// before any other character stands for that character (\=, \:, "\ ", \\).
// Dotted keys are groups: "tls.certdir = x" gives {"tls": {"certdir": "x"}}.
// Every value is a text. A later entry for the same key replaces the earlier.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "base/result.h"
#include "tools/config_value.h"

namespace tovu::tools {

// Reads a properties text; errors name `file` and the line and column.
base::Result<ConfigValue> ReadPropertiesConfig(std::string_view text, std::string_view file);

}  // namespace tovu::tools
