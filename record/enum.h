// Name tables of the schema enumerations.
//
// Every generated enumeration E has two tables, E_name (value to name) and
// E_value (name to value), both views of one constant list of its values, so
// they exist before any code runs and need no start-up. Lookups are linear:
// the enumerations have a handful of values.
//
// Thread safety: constant data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovu::record {

struct EnumValue {
  int32_t number;
  std::string_view name;
};

// Value -> name.
class EnumNameTable {
 public:
  constexpr explicit EnumNameTable(std::span<const EnumValue> values) : values_(values) {}

  // The first name of the value, or nothing for a number without a name.
  constexpr std::optional<std::string_view> Find(int32_t number) const {
    for (const EnumValue& v : values_) {
      if (v.number == number) return v.name;
    }
    return std::nullopt;
  }
  constexpr size_t size() const { return values_.size(); }
  constexpr const EnumValue* begin() const { return values_.data(); }
  constexpr const EnumValue* end() const { return values_.data() + values_.size(); }

 private:
  std::span<const EnumValue> values_;
};

// Name -> value; names match exactly (letter case counts).
class EnumValueTable {
 public:
  constexpr explicit EnumValueTable(std::span<const EnumValue> values) : values_(values) {}

  constexpr std::optional<int32_t> Find(std::string_view name) const {
    for (const EnumValue& v : values_) {
      if (v.name == name) return v.number;
    }
    return std::nullopt;
  }
  constexpr size_t size() const { return values_.size(); }
  constexpr const EnumValue* begin() const { return values_.data(); }
  constexpr const EnumValue* end() const { return values_.data() + values_.size(); }

 private:
  std::span<const EnumValue> values_;
};

// The name of a value, or its decimal number when it has none.
std::string EnumValueText(const EnumNameTable& names, int32_t number);

// The text upper-cased by the Unicode simple upper-case mapping, character by
// character (the case folding of the enumerations' UnmarshalText).
std::string EnumTextUpper(std::string_view text);

}  // namespace tovu::record
