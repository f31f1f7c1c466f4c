// Helpers of the tests of the records' text forms and comparisons: an
// identifier with a recognisable text, the zero identifier's text, a
// configuration entry, and tables of expected texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/tovu.rec.h"

namespace tovu::testing {

inline constexpr std::string_view kZero = "00000000-0000-0000-0000-000000000000";
// The text of Seq(): the bytes 0 to 15 in order.
inline constexpr std::string_view kSeq = "00010203-0405-0607-0809-0a0b0c0d0e0f";

inline record::UUID Seq() {
  record::UUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i);
  return id;
}

inline api::ConfigEntry Entry(std::string key, std::string value) {
  api::ConfigEntry e;
  e.Key = std::move(key);
  e.Value = std::move(value);
  return e;
}

struct Case {
  std::string name;
  std::string got;
  std::string want;
};

inline void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Whether `text` holds `part`; the failure shows both.
inline void Holds(const std::string& text, std::string_view part) {
  EXPECT_NE(text.find(part), std::string::npos) << text << "\n  does not hold\n" << part;
}

}  // namespace tovu::testing
