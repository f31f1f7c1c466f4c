#include "tools/config_readers.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <toml++/toml.h>

#include "base/format.h"
#include "tools/hcl_reader.h"
#include "tools/properties_reader.h"

namespace tovu::tools {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

base::Error TooDeep(std::string_view file) {
  return Errorf("%s: values nested deeper than %d levels", file, kMaxConfigDepth);
}

// Line and column (from 1) of a byte offset in a text.
std::pair<int, int> LineColumnAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, static_cast<int>(offset - line_start) + 1};
}

// ---- JSON ----

using Json = nlohmann::ordered_json;

Result<ConfigValue> FromJson(const Json& j, std::string_view file, int depth) {
  if (depth > kMaxConfigDepth) return Fail(TooDeep(file));
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return ConfigValue();
    case Json::value_t::boolean: return ConfigValue(j.get<bool>());
    case Json::value_t::number_integer: return ConfigValue(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return ConfigValue(static_cast<int64_t>(u));
      }
      return ConfigValue(static_cast<double>(u));
    }
    case Json::value_t::number_float: return ConfigValue(j.get<double>());
    case Json::value_t::string: return ConfigValue(j.get<std::string>());
    case Json::value_t::binary: return ConfigValue();
    case Json::value_t::array: {
      ConfigValue::List list;
      for (const auto& e : j) {
        auto v = FromJson(e, file, depth + 1);
        if (!v) return v;
        list.push_back(std::move(*v));
      }
      return ConfigValue(std::move(list));
    }
    case Json::value_t::object: {
      ConfigMap map;
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = FromJson(it.value(), file, depth + 1);
        if (!v) return v;
        map.Set(it.key(), std::move(*v));
      }
      return ConfigValue(std::move(map));
    }
  }
  return ConfigValue();
}

// The library's message without its "[json.exception...] parse error at
// line L, column C: " head (the place is given by our own prefix) and
// without the "; last read: '...'" part, which copies the file's text (an
// unclosed string holding a private key, for instance) into the message.
std::string JsonReason(const char* what) {
  std::string_view w(what);
  size_t col = w.find("column ");
  size_t colon = col == std::string_view::npos ? std::string_view::npos : w.find(": ", col);
  if (colon != std::string_view::npos) {
    w.remove_prefix(colon + 2);
  } else if (size_t bracket = w.find("] "); bracket != std::string_view::npos) {
    w.remove_prefix(bracket + 2);
  }
  std::string out(w);
  constexpr std::string_view kLastRead = "; last read: '";
  if (size_t at = out.find(kLastRead); at != std::string::npos) {
    // The quoted text ends before "; expected ..." or at the end.
    size_t end = out.rfind("'; expected ");
    out.erase(at, end == std::string::npos || end < at + kLastRead.size() ? std::string::npos : end + 1 - at);
  }
  return out;
}

// ---- TOML ----

Result<ConfigValue> FromToml(const toml::node& n, std::string_view file, int depth) {
  if (depth > kMaxConfigDepth) return Fail(TooDeep(file));
  if (const toml::table* t = n.as_table()) {
    // toml++ keeps a table sorted by key; the source positions give back the
    // file order.
    std::vector<std::pair<const toml::key*, const toml::node*>> items;
    for (const auto& [k, v] : *t) items.emplace_back(&k, &v);
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.second->source().begin;
      const auto& pb = b.second->source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    ConfigMap map;
    for (const auto& [k, v] : items) {
      auto cv = FromToml(*v, file, depth + 1);
      if (!cv) return cv;
      map.Set(std::string(k->str()), std::move(*cv));
    }
    return ConfigValue(std::move(map));
  }
  if (const toml::array* a = n.as_array()) {
    ConfigValue::List list;
    for (const auto& e : *a) {
      auto cv = FromToml(e, file, depth + 1);
      if (!cv) return cv;
      list.push_back(std::move(*cv));
    }
    return ConfigValue(std::move(list));
  }
  if (auto s = n.value_exact<std::string>()) return ConfigValue(std::move(*s));
  if (auto i = n.value_exact<int64_t>()) return ConfigValue(*i);
  if (auto d = n.value_exact<double>()) return ConfigValue(*d);
  if (auto b = n.value_exact<bool>()) return ConfigValue(*b);
  // Dates and times are kept as their TOML text.
  std::ostringstream out;
  if (const auto* v = n.as_date()) out << *v;
  else if (const auto* v = n.as_time()) out << *v;
  else if (const auto* v = n.as_date_time()) out << *v;
  return ConfigValue(out.str());
}

// ---- YAML ----

bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9' && c - '0' < base) ||
              (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsYamlFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// A plain scalar resolved by the YAML 1.2 core schema: null, bool, integer
// (decimal, 0x, 0o), float (.inf, .nan too), otherwise a text.
ConfigValue ResolvePlainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return ConfigValue();
  if (s == "true" || s == "True" || s == "TRUE") return ConfigValue(true);
  if (s == "false" || s == "False" || s == "FALSE") return ConfigValue(false);
  std::string_view body(s);
  bool neg = false;
  if (body[0] == '-' || body[0] == '+') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (IsDigits(body, base)) {
    uint64_t u = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), u, base);
    if (r.ec == std::errc()) {
      if (!neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return ConfigValue(static_cast<int64_t>(u));
      }
      if (neg && u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
        return ConfigValue(static_cast<int64_t>(0 - u));
      }
    }
    if (base == 10) return ConfigValue(std::strtod(s.c_str(), nullptr));
    return ConfigValue(s);
  }
  if (IsYamlFloat(s)) return ConfigValue(std::strtod(s.c_str(), nullptr));
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return ConfigValue(neg ? -std::numeric_limits<double>::infinity()
                           : std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return ConfigValue(std::numeric_limits<double>::quiet_NaN());
  return ConfigValue(s);
}

// Aliases may repeat a subtree many times over; this bounds what one file
// can expand to.
constexpr int64_t kMaxYamlValues = 100'000;

struct YamlWalk {
  std::string_view file;
  int64_t budget = kMaxYamlValues;

  Result<ConfigValue> Convert(const YAML::Node& n, int depth) {
    if (depth > kMaxConfigDepth) return Fail(TooDeep(file));
    if (--budget < 0) return Fail(Errorf("%s: more than %d values (aliases expand too far)", file, kMaxYamlValues));
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return ConfigValue();
      case YAML::NodeType::Scalar: {
        const std::string& tag = n.Tag();
        // "!" marks a quoted or block scalar; "!!str" an explicit text.
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return ConfigValue(n.Scalar());
        return ResolvePlainScalar(n.Scalar());
      }
      case YAML::NodeType::Sequence: {
        ConfigValue::List list;
        for (const auto& e : n) {
          auto v = Convert(e, depth + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return ConfigValue(std::move(list));
      }
      case YAML::NodeType::Map: {
        ConfigMap map;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            const YAML::Mark m = kv.first.Mark();
            return Fail(ConfigParseError(file, m.line + 1, m.column + 1, "a mapping key must be a scalar"));
          }
          auto v = Convert(kv.second, depth + 1);
          if (!v) return v;
          map.Set(kv.first.IsNull() ? std::string() : kv.first.Scalar(), std::move(*v));
        }
        return ConfigValue(std::move(map));
      }
    }
    return ConfigValue();
  }
};

}  // namespace

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error ConfigParseError(std::string_view file, int line, int column, std::string_view what) {
  return Errorf("%s:%d:%d: %s", file, line, column, what);
}

bool IsConfigFormat(std::string_view format) {
  return std::find(kConfigFileExtensions.begin(), kConfigFileExtensions.end(), format) !=
         kConfigFileExtensions.end();
}

Result<ConfigValue> ReadJsonConfig(std::string_view text, std::string_view file) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    auto [line, col] = LineColumnAt(text, offset);
    return Fail(ConfigParseError(file, line, col, JsonReason(e.what())));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", file, e.what()));
  }
  if (!j.is_object()) {
    size_t first = text.find_first_not_of(" \t\r\n");
    auto [line, col] = LineColumnAt(text, first == std::string_view::npos ? 0 : first);
    return Fail(ConfigParseError(file, line, col, "the top level is not an object"));
  }
  return FromJson(j, file, 0);
}

Result<ConfigValue> ReadTomlConfig(std::string_view text, std::string_view file) {
  toml::table table;
  try {
    table = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Fail(ConfigParseError(file, static_cast<int>(begin.line), static_cast<int>(begin.column),
                                 e.description()));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", file, e.what()));
  }
  return FromToml(table, file, 0);
}

Result<ConfigValue> ReadYamlConfig(std::string_view text, std::string_view file) {
  YamlWalk walk{file};
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull() || !root.IsDefined()) return ConfigValue(ConfigMap());
    if (!root.IsMap()) {
      const YAML::Mark m = root.Mark();
      return Fail(ConfigParseError(file, m.line + 1, m.column + 1, "the top level is not a mapping"));
    }
    return walk.Convert(root, 0);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(Errorf("%s: %s", file, e.msg));
    return Fail(ConfigParseError(file, e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", file, e.what()));
  }
}

Result<ConfigValue> ReadConfigText(std::string_view text, std::string_view format,
                                   std::string_view file_name_for_errors) {
  if (format == "json") return ReadJsonConfig(text, file_name_for_errors);
  if (format == "toml") return ReadTomlConfig(text, file_name_for_errors);
  if (format == "yaml" || format == "yml") return ReadYamlConfig(text, file_name_for_errors);
  if (format == "properties" || format == "props" || format == "prop") {
    return ReadPropertiesConfig(text, file_name_for_errors);
  }
  if (format == "hcl") return ReadHclConfig(text, file_name_for_errors);
  return Fail(Errorf("%s: unsupported configuration file type \"%s\"", file_name_for_errors, format));
}

}  // namespace tovu::tools
