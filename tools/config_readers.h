// Readers of configuration file texts.
//
// Every reader turns a file's text into one ConfigValue map, keys as the file
// spells them, in file order. JSON, TOML and YAML go through their libraries;
// properties files and HCL have small readers of our own (properties_reader,
// hcl_reader). A text that does not parse fails with an error that names the
// file and the place: "<file>:<line>:<column>: <what is wrong>"; the message
// copies no text value of the file, since one may be key material.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/config_value.h"

namespace tovu::tools {

// Configuration file extensions, in the order a search tries them.
inline constexpr std::array<std::string_view, 8> kConfigFileExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl"};

// True when `format` is exactly one of kConfigFileExtensions.
bool IsConfigFormat(std::string_view format);

// Nesting deeper than this is refused, so that no reader exhausts the stack
// and no tree grows deeper than the store can take. Each part of a dotted
// key counts as one level ("a.b": {"c": 1} puts 1 three levels down), so a
// key with many dots is refused like deep nesting, with its place.
inline constexpr int kMaxConfigDepth = 200;

// The number of parts of a key, split at its dots ("a.b" has 2, "" has 1).
int KeyParts(std::string_view key);

// The error of a key whose value lies deeper than kMaxConfigDepth:
// "<file>:<line>:<column>: key nested deeper than 200 levels".
base::Error KeyTooDeep(std::string_view file, int line, int column);

// Reads `text` in `format` (one of kConfigFileExtensions). The result is
// always a map; an empty YAML, TOML, properties or HCL text gives an empty
// map. `file_name_for_errors` only names the file in error texts.
base::Result<ConfigValue> ReadConfigText(std::string_view text, std::string_view format,
                                         std::string_view file_name_for_errors);

// The error of a text that does not parse: "<file>:<line>:<column>: <what>"
// (line and column count from 1).
base::Error ConfigParseError(std::string_view file, int line, int column, std::string_view what);

// Helpers shared by the readers of our own: appends the UTF-8 form of a code
// point (U+FFFD in place of a surrogate or a value beyond U+10FFFF), and the
// value of one hexadecimal digit (-1 for any other character).
void AppendUtf8(std::string& out, uint32_t cp);
int HexDigitValue(char c);

// The readers behind ReadConfigText, one per format (properties and HCL are
// in properties_reader.h and hcl_reader.h).
base::Result<ConfigValue> ReadJsonConfig(std::string_view text, std::string_view file);
base::Result<ConfigValue> ReadTomlConfig(std::string_view text, std::string_view file);
base::Result<ConfigValue> ReadYamlConfig(std::string_view text, std::string_view file);

}  // namespace tovu::tools
