// ConfigValue: the dynamic value tree that every configuration reader makes.
//
// A value is null, a bool, a signed 64-bit integer, a double, a text, a list
// of values or a map. A ConfigMap keeps its keys in the order they were first
// set (file order) and matches keys without regard to ASCII letter case, so a
// key read from a file as "Account-Name" answers to "account-name". Dotted
// lookups ("tls.certdir") walk nested maps one part per dot.
//
// Thread safety: a value is a plain value; concurrent reads of one value are
// safe, a write needs exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovu::tools {

class ConfigValue;

// ASCII lower case of a key; other bytes are kept.
std::string LowerKey(std::string_view key);

// True when two keys are equal without regard to ASCII letter case.
bool KeysEqual(std::string_view a, std::string_view b);

// A map from text keys to values, in insertion order. Look-ups take
// constant time on average: a map of more than a few entries keeps an index
// of its keys.
class ConfigMap {
 public:
  struct Entry;
  using const_iterator = std::vector<Entry>::const_iterator;

  ConfigMap();
  ConfigMap(const ConfigMap&);
  ConfigMap(ConfigMap&&) noexcept;
  ConfigMap& operator=(const ConfigMap&);
  ConfigMap& operator=(ConfigMap&&) noexcept;
  ~ConfigMap();

  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  // The value under one key (no dots are interpreted), or nullptr.
  const ConfigValue* Find(std::string_view key) const;
  ConfigValue* Find(std::string_view key);

  // Sets one key. An entry with the same key (any letter case) is replaced
  // in place and keeps its position and spelling; otherwise the entry is
  // appended.
  void Set(std::string key, ConfigValue value);

  // Like Set, but when the old and the new value are both maps the new
  // map's entries are merged into the old map, recursively.
  void Merge(std::string key, ConfigValue value);

  // Hands over the entries, leaving the map empty.
  std::vector<Entry> TakeEntries();

  // The value at a dotted path, or nullptr when a part is missing or a step
  // on the way is not a map.
  const ConfigValue* FindPath(std::string_view dotted_key) const;

  // Sets the value at a dotted path, making maps on the way; a step that
  // holds something other than a map is replaced by a map.
  void SetPath(std::string_view dotted_key, ConfigValue value);

  friend bool operator==(const ConfigMap& a, const ConfigMap& b);

 private:
  struct Index;
  // Small maps are scanned; past this many entries the index is kept.
  static constexpr size_t kIndexFrom = 8;

  size_t FindSlot(std::string_view key) const;

  std::vector<Entry> entries_;
  std::unique_ptr<Index> index_;  // key (any case) -> position in entries_
};

class ConfigValue {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kList, kMap };
  using List = std::vector<ConfigValue>;

  ConfigValue() = default;
  ConfigValue(std::nullptr_t) {}  // NOLINT: null
  ConfigValue(bool v) : v_(v) {}  // NOLINT
  ConfigValue(int v) : v_(int64_t{v}) {}  // NOLINT
  ConfigValue(int64_t v) : v_(v) {}  // NOLINT
  ConfigValue(double v) : v_(v) {}  // NOLINT
  ConfigValue(std::string v) : v_(std::move(v)) {}  // NOLINT
  ConfigValue(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  ConfigValue(const char* v) : v_(std::string(v)) {}  // NOLINT
  ConfigValue(List v) : v_(std::move(v)) {}  // NOLINT
  ConfigValue(ConfigMap v) : v_(std::move(v)) {}  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_map() const { return kind() == Kind::kMap; }

  // The value as T (bool, int64_t, double, std::string, List, ConfigMap), or
  // nullptr when it holds another kind.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* If() {
    return std::get_if<T>(&v_);
  }

  // Dotted lookup inside a map value; nullptr when this is not a map or the
  // path is missing.
  const ConfigValue* Find(std::string_view dotted_key) const;

  // A JSON-like text of the value for messages and tests: texts quoted,
  // maps as {"k": v, ...} in order, lists as [v, ...], null as null.
  std::string String() const;

  friend bool operator==(const ConfigValue& a, const ConfigValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, ConfigMap> v_;
};

struct ConfigMap::Entry {
  std::string key;
  ConfigValue value;
  friend bool operator==(const Entry& a, const Entry& b) = default;
};

}  // namespace tovu::tools
