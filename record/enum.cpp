/*
 * Renders enumeration numbers as owned strings, independent of the name table's storage, and
 * upper-cases text through the base library.
 */
#include "record/enum.h"

#include "base/unicode.h"

namespace tovu::record {

std::string EnumValueText(const EnumNameTable& names, int32_t number) {
  if (auto name = names.Find(number)) return std::string(*name);
  return std::to_string(number);
}

std::string EnumTextUpper(std::string_view text) { return base::ToUpperSimple(text); }

}  // namespace tovu::record
