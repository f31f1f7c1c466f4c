// Reader of HCL configuration files.
//
// What a configuration needs of HCL: assignments (`key = value`, the key an
// identifier or a quoted text), blocks (`tls { ... }`) and labelled blocks
// (`actors "relay" { ... }`, labels quoted or bare, several allowed: each
// label is one more level of map), values that are texts ("..." with the
// usual escapes; "${...}" is kept as written), heredocs (<<EOF, and <<-EOF
// whose lines lose their common indentation; the text ends with a line
// break), numbers (integers, decimal with fraction or exponent, 0x...), true
// and false, lists [a, b,] and objects { k = v, ... }. Comments: '#' and '//'
// to the end of the line, '/* ... */' anywhere. Items may be separated by
// line breaks or commas.
//
// Blocks of the same name merge into one map (labelled blocks add one entry
// per label); a key given twice keeps the later value, except that two maps
// under one key are merged.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

#include "base/result.h"
#include "tools/config_value.h"

namespace tovu::tools {

// Reads an HCL text; errors name `file` and the line and column.
base::Result<ConfigValue> ReadHclConfig(std::string_view text, std::string_view file);

}  // namespace tovu::tools
