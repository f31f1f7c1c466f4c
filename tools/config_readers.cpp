#include "tools/config_readers.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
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
using base::Sprintf;

namespace {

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


// A character iterator over the text that remembers the last character the
// library read, so that the reader knows where in the text it stands.
class TrackedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIterator(const char* p, const char** last_read) : p_(p), last_read_(last_read) {}
  const char& operator*() const {
    *last_read_ = p_;
    return *p_;
  }
  TrackedIterator& operator++() {
    ++p_;
    return *this;
  }
  TrackedIterator operator++(int) {
    TrackedIterator old = *this;
    ++p_;
    return old;
  }
  friend bool operator==(const TrackedIterator& a, const TrackedIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** last_read_;
};

// The number of members of each object of a JSON text, in the order the
// objects open: a quick scan of brackets, colons and strings, so that each
// map can be made at its size rather than moved into ever larger room as it
// grows. Only a hint: a text that does not parse gets counts that mean
// nothing, and the parse fails anyway.
std::vector<uint32_t> JsonMemberCounts(std::string_view text) {
  constexpr size_t kList = SIZE_MAX;
  std::vector<uint32_t> counts;
  std::vector<size_t> open;  // for each open container, its count's place or kList
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // To the closing quote, over escaped characters.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '{':
        open.push_back(counts.size());
        counts.push_back(0);
        break;
      case '[':
        open.push_back(kList);
        break;
      case '}':
      case ']':
        if (!open.empty()) open.pop_back();
        break;
      case ':':
        if (!open.empty() && open.back() != kList) counts[open.back()]++;
        break;
      default:
        break;
    }
  }
  return counts;
}

// Builds the value from the library's parse events with a stack of open
// containers, so neither the library nor this reader recurses, and the
// places of keys are known for errors. Keys are not split here (the store
// does that); their parts count toward the depth bound.
class JsonBuilder {
 public:
  JsonBuilder(std::string_view text, std::string_view file)
      : text_(text), file_(file), last_read_(text.data()), member_counts_(JsonMemberCounts(text)) {}

  const char** last_read() { return &last_read_; }
  base::Error& error() { return error_; }
  ConfigValue& root() { return root_; }

  bool null() { return Add(ConfigValue()); }
  bool boolean(bool b) { return Add(ConfigValue(b)); }
  bool number_integer(Json::number_integer_t v) { return Add(ConfigValue(static_cast<int64_t>(v))); }
  bool number_unsigned(Json::number_unsigned_t u) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Add(ConfigValue(static_cast<int64_t>(u)));
    }
    return Add(ConfigValue(static_cast<double>(u)));
  }
  bool number_float(Json::number_float_t d, const std::string&) { return Add(ConfigValue(static_cast<double>(d))); }
  bool string(std::string& s) { return Add(ConfigValue(std::move(s))); }
  bool binary(Json::binary_t&) { return Add(ConfigValue()); }
  bool start_object(std::size_t) {
    ConfigMap m;
    // The room growth by doubling would end at, taken at once.
    if (objects_opened_ < member_counts_.size()) m.Reserve(std::bit_ceil(member_counts_[objects_opened_]));
    objects_opened_++;
    return Open(ConfigValue(std::move(m)));
  }
  bool start_array(std::size_t) { return Open(ConfigValue(ConfigValue::List())); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    Frame& f = open_.back();
    f.child_level = f.level + KeyParts(k);
    if (f.child_level > kMaxConfigDepth) {
      // The key starts at the first quote after what was read before it.
      size_t from = static_cast<size_t>(f.before_key - text_.data()) + 1;
      size_t quote = text_.find('"', std::min(from, text_.size()));
      auto [line, col] = LineColumnAt(text_, quote == std::string_view::npos ? from : quote);
      error_ = KeyTooDeep(file_, line, col);
      return false;
    }
    f.key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    const auto* pe = dynamic_cast<const Json::parse_error*>(&ex);
    size_t offset = pe && pe->byte > 0 ? pe->byte - 1 : 0;
    auto [line, col] = LineColumnAt(text_, offset);
    error_ = ConfigParseError(file_, line, col, JsonReason(ex.what()));
    return false;
  }

 private:
  struct Frame {
    ConfigValue value;  // a map or a list
    std::string key;    // a map's pending key
    int level = 0;
    int child_level = 0;
    const char* before_key = nullptr;  // the last character read before the next key
  };

  // The level of a value about to be added, or -1 when it lies too deep.
  int NextLevel() {
    if (open_.empty()) return 0;
    Frame& f = open_.back();
    if (f.value.is_map()) return f.child_level;
    int level = f.level + 1;
    if (level > kMaxConfigDepth) {
      auto [line, col] = LineColumnAt(text_, static_cast<size_t>(last_read_ - text_.data()));
      error_ = ConfigParseError(file_, line, col, Sprintf("values nested deeper than %d levels", kMaxConfigDepth));
      return -1;
    }
    return level;
  }

  void Place(ConfigValue v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = open_.back();
    if (ConfigMap* m = f.value.If<ConfigMap>()) {
      m->Set(std::move(f.key), std::move(v));
      f.before_key = last_read_;
    } else {
      f.value.If<ConfigValue::List>()->push_back(std::move(v));
    }
  }

  bool Add(ConfigValue v) {
    if (NextLevel() < 0) return false;
    Place(std::move(v));
    return true;
  }

  bool Open(ConfigValue container) {
    int level = NextLevel();
    if (level < 0) return false;
    open_.push_back(Frame{std::move(container), {}, level, level, last_read_});
    return true;
  }

  bool Close() {
    ConfigValue v = std::move(open_.back().value);
    open_.pop_back();
    Place(std::move(v));
    return true;
  }

  std::string_view text_;
  std::string_view file_;
  const char* last_read_;
  std::vector<uint32_t> member_counts_;  // see JsonMemberCounts
  size_t objects_opened_ = 0;
  std::vector<Frame> open_;
  ConfigValue root_;
  base::Error error_;
};

// ---- TOML ----

base::Error TooDeepAt(std::string_view file, const toml::source_region& where) {
  return ConfigParseError(file, static_cast<int>(where.begin.line), static_cast<int>(where.begin.column),
                          Sprintf("values nested deeper than %d levels", kMaxConfigDepth));
}

// The library makes the nested tables of a dotted key itself, recursively,
// so a key of very many parts must be refused before the text reaches it.
// This scan finds each chain of key parts (bare words or quoted texts joined
// by dots) outside comments and texts; a chain longer than the depth bound
// is refused at its start. Numbers and dates make short chains too, which is
// harmless: only a chain past the bound is an error.
base::Error CheckTomlKeyChains(std::string_view text, std::string_view file) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  };
  size_t i = 0, chain_start = 0;
  int parts = 0;
  bool after_part = false, after_dot = false;
  auto part_at = [&](size_t start) -> base::Error {
    if (after_dot) {
      ++parts;
    } else {
      parts = 1;
      chain_start = start;
    }
    after_part = true;
    after_dot = false;
    if (parts > kMaxConfigDepth) {
      auto [line, col] = LineColumnAt(text, chain_start);
      return KeyTooDeep(file, line, col);
    }
    return nullptr;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '.' && after_part) {
      after_part = false;
      after_dot = true;
      ++i;
    } else if (is_word(c)) {
      size_t start = i;
      while (i < text.size() && is_word(text[i])) ++i;
      if (auto err = part_at(start)) return err;
    } else if (c == '"' || c == '\'') {
      const size_t start = i;
      const std::string_view triple = c == '"' ? std::string_view("\"\"\"") : std::string_view("'''");
      if (text.substr(i, 3) == triple) {
        size_t at = i + 3;
        while (true) {
          if (at >= text.size()) return nullptr;  // not closed: the library reports it
          if (c == '"' && text[at] == '\\') {
            at += 2;
          } else if (text.substr(at, 3) == triple) {
            break;
          } else {
            ++at;
          }
        }
        i = at + 3;
        while (i < text.size() && text[i] == c) ++i;  // up to two more quotes end the text
      } else {
        ++i;
        while (i < text.size() && text[i] != c && text[i] != '\n') {
          i += (c == '"' && text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
        }
        if (i >= text.size() || text[i] != c) return nullptr;  // the library reports it
        ++i;
      }
      if (auto err = part_at(start)) return err;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else {
      parts = 0;
      after_part = after_dot = false;
      ++i;
    }
  }
  return nullptr;
}

// `level` is the level of the node: the top table is at 0, a key's value one
// level per part of the key below its table, a list's elements one below it.
// The parsed tree is taken apart as it is converted: each converted value is
// freed at once and strings are moved out, so the parse and its conversion
// do not both hold a whole copy of a large file's values at the same time.
Result<ConfigValue> FromToml(toml::node& n, std::string_view file, int level) {
  if (toml::table* t = n.as_table()) {
    // toml++ keeps a table sorted by key; the source positions give back the
    // file order. No two values of a table start at the same place, so a
    // sort in place gives that order without a buffer of its own.
    std::vector<toml::table::iterator> items;
    items.reserve(t->size());
    for (auto it = t->begin(); it != t->end(); ++it) items.push_back(it);
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto& pa = a->second.source().begin;
      const auto& pb = b->second.source().begin;
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    ConfigMap map;
    map.Reserve(items.size());
    for (const auto& it : items) {
      const toml::key& k = it->first;
      toml::node& v = it->second;
      const int child = level + KeyParts(k.str());
      if (child > kMaxConfigDepth) {
        const auto& at = k.source().begin.line > 0 ? k.source() : v.source();
        return Fail(KeyTooDeep(file, static_cast<int>(at.begin.line), static_cast<int>(at.begin.column)));
      }
      auto cv = FromToml(v, file, child);
      if (!cv) return cv;
      map.Set(std::string(k.str()), std::move(*cv));
      t->erase(it);
    }
    return ConfigValue(std::move(map));
  }
  if (toml::array* a = n.as_array()) {
    ConfigValue::List list;
    list.reserve(a->size());
    for (auto& e : *a) {
      if (level + 1 > kMaxConfigDepth) return Fail(TooDeepAt(file, e.source()));
      auto cv = FromToml(e, file, level + 1);
      if (!cv) return cv;
      list.push_back(std::move(*cv));
    }
    a->clear();
    return ConfigValue(std::move(list));
  }
  if (auto* s = n.as_string()) return ConfigValue(std::move(s->get()));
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

  // `level` as for TOML: the top mapping at 0, a key's value one level per
  // part of the key below its mapping, a sequence's elements one below it.
  Result<ConfigValue> Convert(const YAML::Node& n, int level) {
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
          if (level + 1 > kMaxConfigDepth) {
            const YAML::Mark m = e.Mark();
            return Fail(ConfigParseError(file, m.line + 1, m.column + 1,
                                         Sprintf("values nested deeper than %d levels", kMaxConfigDepth)));
          }
          auto v = Convert(e, level + 1);
          if (!v) return v;
          list.push_back(std::move(*v));
        }
        return ConfigValue(std::move(list));
      }
      case YAML::NodeType::Map: {
        ConfigMap map;
        map.Reserve(n.size());
        for (const auto& kv : n) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            const YAML::Mark m = kv.first.Mark();
            return Fail(ConfigParseError(file, m.line + 1, m.column + 1, "a mapping key must be a scalar"));
          }
          std::string key = kv.first.IsNull() ? std::string() : kv.first.Scalar();
          const int child = level + KeyParts(key);
          if (child > kMaxConfigDepth) {
            const YAML::Mark m = kv.first.Mark();
            return Fail(KeyTooDeep(file, m.line + 1, m.column + 1));
          }
          auto v = Convert(kv.second, child);
          if (!v) return v;
          map.Set(std::move(key), std::move(*v));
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

int KeyParts(std::string_view key) {
  return 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
}

base::Error KeyTooDeep(std::string_view file, int line, int column) {
  return ConfigParseError(file, line, column, Sprintf("key nested deeper than %d levels", kMaxConfigDepth));
}

base::Error ConfigParseError(std::string_view file, int line, int column, std::string_view what) {
  return Errorf("%s:%d:%d: %s", file, line, column, what);
}

bool IsConfigFormat(std::string_view format) {
  return std::find(kConfigFileExtensions.begin(), kConfigFileExtensions.end(), format) !=
         kConfigFileExtensions.end();
}

Result<ConfigValue> ReadJsonConfig(std::string_view text, std::string_view file) {
  JsonBuilder builder(text, file);
  bool ok = false;
  try {
    ok = Json::sax_parse(TrackedIterator(text.data(), builder.last_read()),
                         TrackedIterator(text.data() + text.size(), builder.last_read()), &builder);
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", file, e.what()));
  }
  if (!ok) {
    if (builder.error()) return Fail(builder.error());
    return Fail(Errorf("%s: the text does not parse", file));
  }
  if (!builder.root().is_map()) {
    size_t first = text.find_first_not_of(" \t\r\n");
    auto [line, col] = LineColumnAt(text, first == std::string_view::npos ? 0 : first);
    return Fail(ConfigParseError(file, line, col, "the top level is not an object"));
  }
  return std::move(builder.root());
}

Result<ConfigValue> ReadTomlConfig(std::string_view text, std::string_view file) {
  if (auto err = CheckTomlKeyChains(text, file)) return Fail(err);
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
