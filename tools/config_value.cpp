/*
 * Holds the lookup, update and text output behind the configuration tree, in which a map is a
 * vector of entries and an entry's value may be another map. A single-key lookup goes through one
 * slot search, which scans small maps and asks a hash index in larger ones; the index and the scan
 * share one case folding, so they agree on which keys are equal. Dotted reads and writes repeat
 * that step once per part, and merging walks two trees with an explicit stack. Pointers handed out
 * by lookups point into the entry vector, so appending to or emptying that map makes them invalid.
 */
#include "tools/config_value.h"

#include <charconv>
#include <unordered_map>

namespace tovu::tools {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Recurses once per nesting level of lists and maps. The dereferences of If rely on each case
// asking for the type that belongs to its kind.
void AppendValue(std::string& out, const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kNull: out += "null"; break;
    case ConfigValue::Kind::kBool: out += *v.If<bool>() ? "true" : "false"; break;
    case ConfigValue::Kind::kInt: out += std::to_string(*v.If<int64_t>()); break;
    case ConfigValue::Kind::kDouble: {
      char buf[64];
      // Gives the shortest text that reads back as the same double and writes no terminating zero,
      // so the length comes from r.ptr. 4.0 comes out as "4" and gets ".0" below, while "0.5",
      // "1e+30", "inf" and "nan" already hold one of the searched characters.
      auto r = std::to_chars(buf, buf + sizeof buf, *v.If<double>());
      std::string_view text(buf, r.ptr - buf);
      out += text;
      // Keep a double recognisable as one.
      if (text.find_first_of(".eni") == std::string_view::npos) out += ".0";
      break;
    }
    case ConfigValue::Kind::kString: AppendQuoted(out, *v.If<std::string>()); break;
    case ConfigValue::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.If<ConfigValue::List>()) {
        if (!first) out += ", ";
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case ConfigValue::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& e : *v.If<ConfigMap>()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, e.key);
        out += ": ";
        AppendValue(out, e.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool KeysEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Hashing and equality of keys without regard to ASCII letter case.
struct CaseFoldHash {
  using is_transparent = void;
  // Folds each byte before mixing it in, because keys that KeysEqual calls equal must hash alike:
  // "Port" and "port" have to reach the same slot.
  size_t operator()(std::string_view key) const {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (char c : key) {
      h ^= static_cast<unsigned char>(LowerAscii(c));
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};
struct CaseFoldEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return KeysEqual(a, b); }
};

// Maps a key to a position rather than a pointer, so the index survives a reallocation of the
// vector and can be copied along with the entries.
struct ConfigMap::Index {
  std::unordered_map<std::string, size_t, CaseFoldHash, CaseFoldEqual> slots;
};

ConfigMap::ConfigMap() = default;
ConfigMap::ConfigMap(const ConfigMap& o)
    : entries_(o.entries_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
ConfigMap::ConfigMap(ConfigMap&&) noexcept = default;
ConfigMap& ConfigMap::operator=(const ConfigMap& o) {
  // Without this test, self-assignment would do needless copying of the whole tree.
  if (this != &o) {
    entries_ = o.entries_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}
ConfigMap& ConfigMap::operator=(ConfigMap&&) noexcept = default;
ConfigMap::~ConfigMap() = default;

size_t ConfigMap::size() const { return entries_.size(); }
bool ConfigMap::empty() const { return entries_.empty(); }
ConfigMap::const_iterator ConfigMap::begin() const { return entries_.begin(); }
ConfigMap::const_iterator ConfigMap::end() const { return entries_.end(); }

// Returns the position of the key, or entries_.size() when it is absent; both Find overloads turn
// that value into nullptr.
size_t ConfigMap::FindSlot(std::string_view key) const {
  if (index_) {
    auto it = index_->slots.find(key);
    return it == index_->slots.end() ? entries_.size() : it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (KeysEqual(entries_[i].key, key)) return i;
  }
  return entries_.size();
}

const ConfigValue* ConfigMap::Find(std::string_view key) const {
  size_t i = FindSlot(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

ConfigValue* ConfigMap::Find(std::string_view key) {
  size_t i = FindSlot(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

// Replacing leaves the entry's position and key alone, so the index needs no update on that path.
void ConfigMap::Set(std::string key, ConfigValue value) {
  if (ConfigValue* old = Find(key)) {
    *old = std::move(value);
    return;
  }
  // The new key's position is the size before the push below. With kIndexFrom at 8, the ninth
  // entry builds the index from the eight present and adds itself as position 8. The key is copied
  // into the index here because the push moves it away.
  if (index_) {
    index_->slots.emplace(key, entries_.size());
  } else if (entries_.size() + 1 > kIndexFrom) {
    index_ = std::make_unique<Index>();
    index_->slots.reserve(entries_.size() + 1);
    for (size_t i = 0; i < entries_.size(); ++i) index_->slots.emplace(entries_[i].key, i);
    index_->slots.emplace(key, entries_.size());
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

std::vector<ConfigMap::Entry> ConfigMap::TakeEntries() {
  // The index must go together with the entries, or later lookups would return positions that no
  // longer exist.
  index_.reset();
  return std::exchange(entries_, {});
}

void ConfigMap::Merge(std::string key, ConfigValue value) {
  // Iterative: one pending (target, key, value) per map met on both sides.
  struct Pending {
    ConfigMap* into;
    std::string key;
    ConfigValue value;
  };
  // The stack holds raw pointers to maps inside the tree. Last in, first out keeps them valid: a
  // nested map's entries are finished before the next entry of its parent is handled, so an append
  // that moves the parent's entries happens when no pointer into them is still pending.
  std::vector<Pending> work;
  work.push_back(Pending{this, std::move(key), std::move(value)});
  while (!work.empty()) {
    Pending p = std::move(work.back());
    work.pop_back();
    ConfigValue* old = p.into->Find(p.key);
    ConfigMap* old_map = old ? old->If<ConfigMap>() : nullptr;
    ConfigMap* new_map = p.value.If<ConfigMap>();
    // Unless both sides are maps the new value wins whole, even when it is null or replaces a map
    // by a scalar.
    if (old_map == nullptr || new_map == nullptr) {
      p.into->Set(std::move(p.key), std::move(p.value));
      continue;
    }
    // Later entries are taken first off the stack, so push them in reverse:
    // the new map's entries are merged in their order.
    std::vector<Entry> entries = new_map->TakeEntries();
    // Merging {x: 2, y: 3} into {x: 1} pushes y, then x; x is popped first and becomes 2, then y
    // is appended.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      work.push_back(Pending{old_map, std::move(it->key), std::move(it->value)});
    }
  }
}

// Splits at each dot: "tls.certdir" finds "tls" here, then "certdir" in that map. A key that
// itself contains a dot, stored through Set, cannot be reached this way.
const ConfigValue* ConfigMap::FindPath(std::string_view dotted_key) const {
  const ConfigMap* m = this;
  while (true) {
    size_t dot = dotted_key.find('.');
    // With no dot left, the npos length makes substr return the whole rest, which is the last
    // part.
    const ConfigValue* v = m->Find(dotted_key.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    m = v->If<ConfigMap>();
    if (m == nullptr) return nullptr;
    dotted_key.remove_prefix(dot + 1);
  }
}

// Setting "a.b" to 1 in {a: 5} discards the 5 and gives {a: {b: 1}}.
void ConfigMap::SetPath(std::string_view dotted_key, ConfigValue value) {
  ConfigMap* m = this;
  while (true) {
    size_t dot = dotted_key.find('.');
    if (dot == std::string_view::npos) {
      m->Set(std::string(dotted_key), std::move(value));
      return;
    }
    std::string_view part = dotted_key.substr(0, dot);
    ConfigValue* next = m->Find(part);
    if (next == nullptr) {
      m->Set(std::string(part), ConfigMap());
      // Looked up again because Set returns nothing and its append may have moved the entries.
      next = m->Find(part);
    } else if (!next->is_map()) {
      *next = ConfigMap();
    }
    m = next->If<ConfigMap>();
    dotted_key.remove_prefix(dot + 1);
  }
}

// Order and spelling count here: {a, b} differs from {b, a}, and key "A" from "a", although
// lookups treat the latter two as one. The index is left out since it follows from the entries.
bool operator==(const ConfigMap& a, const ConfigMap& b) { return a.entries_ == b.entries_; }

const ConfigValue* ConfigValue::Find(std::string_view dotted_key) const {
  const ConfigMap* m = If<ConfigMap>();
  return m ? m->FindPath(dotted_key) : nullptr;
}

std::string ConfigValue::String() const {
  std::string out;
  AppendValue(out, *this);
  return out;
}

}  // namespace tovu::tools
