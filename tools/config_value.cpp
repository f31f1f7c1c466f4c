#include "tools/config_value.h"

#include <charconv>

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

void AppendValue(std::string& out, const ConfigValue& v) {
  switch (v.kind()) {
    case ConfigValue::Kind::kNull: out += "null"; break;
    case ConfigValue::Kind::kBool: out += *v.If<bool>() ? "true" : "false"; break;
    case ConfigValue::Kind::kInt: out += std::to_string(*v.If<int64_t>()); break;
    case ConfigValue::Kind::kDouble: {
      char buf[64];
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

// The index. A slot holds 0 (empty) or an entry's position + 1 in its low
// kPositionBits bits and the top bits of the key's hash above them, so that
// a probe tells most other keys apart without reading their entries. Linear
// probing; the table is a power of two at most three quarters full, and is
// only rebuilt, never thinned: entries are not removed one by one.
namespace {

constexpr int kPositionBits = 40;  // far more entries than memory can hold
constexpr uint64_t kPositionMask = (uint64_t{1} << kPositionBits) - 1;
constexpr size_t kMinSlots = 16;

// FNV-1a over the key in lower case, then mixed so that the low bits (the
// start of the probe) and the top bits (the tag) are both well spread.
uint64_t KeyHash(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (char c : key) {
    h ^= static_cast<unsigned char>(LowerAscii(c));
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

uint64_t Tag(uint64_t hash) { return hash >> kPositionBits; }

// Places a key known to be absent; the table has a free slot.
void PlaceSlot(std::vector<uint64_t>& slots, uint64_t hash, size_t pos) {
  const size_t mask = slots.size() - 1;
  size_t i = hash & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = (Tag(hash) << kPositionBits) | (static_cast<uint64_t>(pos) + 1);
}

// The table size for `n` entries.
size_t SlotsFor(size_t n) {
  size_t size = kMinSlots;
  while (size / 4 * 3 < n) size *= 2;
  return size;
}

}  // namespace

ConfigMap::ConfigMap() = default;
ConfigMap::ConfigMap(const ConfigMap&) = default;
ConfigMap::ConfigMap(ConfigMap&&) noexcept = default;
ConfigMap& ConfigMap::operator=(const ConfigMap&) = default;
ConfigMap& ConfigMap::operator=(ConfigMap&&) noexcept = default;
ConfigMap::~ConfigMap() = default;

size_t ConfigMap::size() const { return entries_.size(); }
bool ConfigMap::empty() const { return entries_.empty(); }
ConfigMap::const_iterator ConfigMap::begin() const { return entries_.begin(); }
ConfigMap::const_iterator ConfigMap::end() const { return entries_.end(); }

size_t ConfigMap::FindSlot(std::string_view key) const {
  if (slots_.empty()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (KeysEqual(entries_[i].key, key)) return i;
    }
    return entries_.size();
  }
  const uint64_t hash = KeyHash(key);
  const uint64_t tag = Tag(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return entries_.size();
    if ((slot >> kPositionBits) == tag) {
      const size_t pos = static_cast<size_t>(slot & kPositionMask) - 1;
      if (KeysEqual(entries_[pos].key, key)) return pos;
    }
  }
}

const ConfigValue* ConfigMap::Find(std::string_view key) const {
  size_t i = FindSlot(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

ConfigValue* ConfigMap::Find(std::string_view key) {
  size_t i = FindSlot(key);
  return i < entries_.size() ? &entries_[i].value : nullptr;
}

void ConfigMap::Reindex(size_t n) {
  slots_.assign(SlotsFor(n), 0);
  for (size_t i = 0; i < entries_.size(); ++i) PlaceSlot(slots_, KeyHash(entries_[i].key), i);
}

void ConfigMap::Append(std::string key, ConfigValue value) {
  const size_t n = entries_.size() + 1;
  if (!slots_.empty() && n <= slots_.size() / 4 * 3) {
    PlaceSlot(slots_, KeyHash(key), entries_.size());
  } else if (n > kIndexFrom) {
    // Grown by doubling, so the rebuilds cost constant time per entry.
    entries_.push_back(Entry{std::move(key), std::move(value)});
    Reindex(n);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

void ConfigMap::Set(std::string key, ConfigValue value) {
  if (ConfigValue* old = Find(key)) {
    *old = std::move(value);
    return;
  }
  Append(std::move(key), std::move(value));
}

void ConfigMap::Reserve(size_t n) {
  entries_.reserve(n);
  if (n > kIndexFrom && (slots_.empty() || n > slots_.size() / 4 * 3)) Reindex(n);
}

ConfigValue& ConfigMap::ValueAt(size_t position) { return entries_[position].value; }

std::vector<ConfigMap::Entry> ConfigMap::TakeEntries() {
  slots_.clear();
  return std::exchange(entries_, {});
}

void ConfigMap::Merge(std::string key, ConfigValue value) {
  ConfigValue* old = Find(key);
  if (old == nullptr) {
    Append(std::move(key), std::move(value));
    return;
  }
  if (!old->is_map() || !value.is_map()) {
    *old = std::move(value);
    return;
  }
  // Both maps: iterative, one pending (target, key, value) per entry of a
  // map met on both sides. Later entries are taken first off the stack, so
  // they are pushed in reverse: a new map's entries are merged in order.
  struct Pending {
    ConfigMap* into;
    std::string key;
    ConfigValue value;
  };
  std::vector<Pending> work;
  auto push_entries = [&work](ConfigMap* into, ConfigValue& from) {
    std::vector<Entry> entries = from.If<ConfigMap>()->TakeEntries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      work.push_back(Pending{into, std::move(it->key), std::move(it->value)});
    }
  };
  push_entries(old->If<ConfigMap>(), value);
  while (!work.empty()) {
    Pending p = std::move(work.back());
    work.pop_back();
    ConfigValue* at = p.into->Find(p.key);
    if (at == nullptr) {
      p.into->Append(std::move(p.key), std::move(p.value));
    } else if (!at->is_map() || !p.value.is_map()) {
      *at = std::move(p.value);
    } else {
      push_entries(at->If<ConfigMap>(), p.value);
    }
  }
}

const ConfigValue* ConfigMap::FindPath(std::string_view dotted_key) const {
  const ConfigMap* m = this;
  while (true) {
    size_t dot = dotted_key.find('.');
    const ConfigValue* v = m->Find(dotted_key.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    m = v->If<ConfigMap>();
    if (m == nullptr) return nullptr;
    dotted_key.remove_prefix(dot + 1);
  }
}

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
      m->Append(std::string(part), ConfigMap());
      next = &m->entries_.back().value;
    } else if (!next->is_map()) {
      *next = ConfigMap();
    }
    m = next->If<ConfigMap>();
    dotted_key.remove_prefix(dot + 1);
  }
}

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
