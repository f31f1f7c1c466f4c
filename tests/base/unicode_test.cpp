#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tovu::base {
namespace {

TEST(Unicode, ToUpperSimpleMapsEachCharacter) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : {
           Case{"worker", "WORKER"},
           Case{"Mixed_Case-1 ok", "MIXED_CASE-1 OK"},
           Case{"", ""},
           Case{"\xc4\xb1\xc5\xbf", "IS"},                            // dotless i, long s
           Case{"\xc3\x9f", "\xc3\x9f"},                              // sharp s has no one-letter upper case
           Case{"\xc3\xa0\xc3\xa9\xc3\xbf", "\xc3\x80\xc3\x89\xc5\xb8"},  // à é ÿ -> À É Ÿ
           Case{"\xc2\xb5", "\xce\x9c"},                              // micro sign -> capital mu
           Case{"\xc5\x82\xc5\x91", "\xc5\x81\xc5\x90"},              // ł ő -> Ł Ő
           Case{"\xce\xb1\xcf\x82\xcf\x83", "\xce\x91\xce\xa3\xce\xa3"},  // α ς σ -> Α Σ Σ
           Case{"\xd0\xbf\xd1\x80\xd0\xb8\xd1\x91", "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x81"},  // приё -> ПРИЁ
           Case{"\xc7\x85\xc7\x86", "\xc7\x84\xc7\x84"},              // ǅ ǆ -> Ǆ Ǆ
           Case{"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},              // Deseret, four bytes
           Case{"a\xff" "b\xc0", "A\xff" "B\xc0"},                    // invalid bytes kept
           Case{"\xed\xa0\x80x", "\xed\xa0\x80X"},                    // encoded surrogate kept as bytes
       }) {
    EXPECT_EQ(ToUpperSimple(c.in), c.want) << c.in;
  }
}

TEST(Unicode, RuneMappings) {
  EXPECT_EQ(ToUpperRune(U'a'), U'A');
  EXPECT_EQ(ToUpperRune(U'1'), U'1');
  EXPECT_EQ(ToUpperRune(0x0101), 0x0100u);  // ā: alternating pairs
  EXPECT_EQ(ToUpperRune(0x0100), 0x0100u);
  EXPECT_EQ(ToLowerRune(0x0130), U'i');     // İ
  EXPECT_EQ(ToLowerRune(0x212A), U'k');     // Kelvin sign
  EXPECT_EQ(ToLowerRune(0x10FFFF), 0x10FFFFu);
}

TEST(Unicode, EqualFoldSimple) {
  struct Case {
    std::string a, b;
    bool want;
  };
  for (const Case& c : {
           Case{"json", "JSON", true},
           Case{"", "", true},
           Case{"json", "jso", false},
           Case{"jso", "json", false},
           Case{"\xe2\x84\xaa", "k", true},          // Kelvin sign
           Case{"\xc5\xbf", "S", true},              // long s
           Case{"\xc5\xbf", "s", true},
           Case{"\xcf\x82", "\xce\xa3", true},       // final sigma, capital sigma
           Case{"\xc4\xb1", "i", false},             // dotless i folds only under Turkic rules
           Case{"\xc4\xb1", "I", false},
           Case{"\xc4\xb0", "i", false},             // dotted capital I likewise
           Case{"\xc3\x9f", "ss", false},            // no multi-letter folding
           Case{"\xe1\xba\x9e", "\xc3\x9f", true},   // capital sharp s
           Case{"a\xff", "A\xff", true},
           Case{"\xff", "\xfe", false},              // invalid bytes only match themselves
           Case{"\xc3", "\xc3\xa0", false},
       }) {
    EXPECT_EQ(EqualFoldSimple(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFoldSimple(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace tovu::base
