/*
 * Pins down the exact text Sprintf and Errorf build from verbs and typed arguments, and how Error
 * values compare, print and carry data. The small types at the top supply the text that verbs pick
 * up, so changing one of their strings changes the results expected further down. Payload does the
 * same for errors: its ErrorText calls Sprintf, and that text becomes the message of the Error
 * built around it.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tovu::base {
namespace {

// The three members return different texts, so a result shows which one a verb used: %T takes
// kTypeName, %v and %s take String, and %#v takes GoString.
struct Named {
  static constexpr std::string_view kTypeName = "pkg.Named";
  std::string String() const { return "named!"; }
  std::string GoString() const { return "pkg.Named{}"; }
};

enum class Color : int32_t { RED = 0, GREEN = 1 };
std::string ToString(Color c) { return c == Color::RED ? "RED" : c == Color::GREEN ? "GREEN" : "9"; }

TEST(Sprintf, DirectivesOverTypedArguments) {
  EXPECT_EQ(Sprintf("[%d] %s", 42, "x"), "[42] x");
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal before the minus is applied.
  EXPECT_EQ(Sprintf("%v|%s|%d", -7, std::string("s"), int64_t{-9223372036854775807 - 1}),
            "-7|s|-9223372036854775808");
  EXPECT_EQ(Sprintf("%x %X %#x", 255u, 255, 16), "ff FF 0x10");
  EXPECT_EQ(Sprintf("%x", std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%f", 1.5), "1.500000");
  EXPECT_EQ(Sprintf("%.2f|%v|%v", 3.14159, 0.5, 2.0), "3.14|0.5|2");
  EXPECT_EQ(Sprintf("%q", std::string("a\"b\n\x01")), "\"a\\\"b\\n\\x01\"");
  EXPECT_EQ(Sprintf("%T %T %T", 1, std::string(), Named{}), "int string pkg.Named");
  EXPECT_EQ(Sprintf("%v %s %#v", Named{}, Named{}, Named{}), "named! named! pkg.Named{}");
  EXPECT_EQ(Sprintf("%v %d", Color::GREEN, Color::GREEN), "GREEN 1");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // The width counts the sign: -42 in a field of five gets two zeros, placed after the minus.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]");
}

TEST(Sprintf, ErrorsAndAbsentValues) {
  Error e = Error::New("boom");
  EXPECT_EQ(Sprintf("err: %s / %v", e, Error()), "err: boom / <nil>");
  const Named* none = nullptr;
  EXPECT_EQ(Sprintf("%v", none), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::optional<int>()), "<nil>");
  EXPECT_EQ(Sprintf("%v", std::optional<int>(3)), "3");
}

TEST(Sprintf, VerbThatDoesNotFitPrintsMarker) {
  EXPECT_EQ(Sprintf("%d", std::string("abc")), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%d", true), "%!d(bool=true)");
}

TEST(Sprintf, ArgumentTextIsNeverReadAsAFormat) {
  // A directive inside an argument is printed as it stands.
  EXPECT_EQ(Sprintf("%s", std::string("%s %d %n")), "%s %d %n");
  EXPECT_EQ(Errorf("x: %s", std::string("%%")).Message(), "x: %%");
}

TEST(Sprintf, Durations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  EXPECT_EQ(Sprintf("%v", 5s), "5s");
  EXPECT_EQ(Sprintf("%v", 90min), "1h30m0s");
  EXPECT_EQ(Sprintf("%v", 150ms), "150ms");
  EXPECT_EQ(Sprintf("%v", std::chrono::nanoseconds(0)), "0s");
}

TEST(Error, IdentityComparison) {
  Error a = Error::New("same");
  // Equal text is not enough for equality: a2 is a copy of a and matches it, while b comes from a
  // separate New call.
  Error b = Error::New("same");
  Error a2 = a;
  EXPECT_TRUE(a == a2);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error() == nullptr);
}

struct Payload {
  int code;
  std::string ErrorText() const { return Sprintf("code %d", code); }
};

TEST(Error, CarriesTypedValue) {
  Error e = MakeValueError(Payload{4});
  ASSERT_NE(ErrorValue<Payload>(e), nullptr);
  EXPECT_EQ(ErrorValue<Payload>(e)->code, 4);
  EXPECT_EQ(e.Message(), "code 4");
  EXPECT_EQ(ErrorValue<Payload>(Error::New("x")), nullptr);
}

}  // namespace
}  // namespace tovu::base
