/*
 * Runs texts through ReadPropertiesConfig and checks either the resulting value tree or the error.
 * Two tables of cases drive parameterised tests: one compares the whole tree as printed by
 * String(), the other the whole message with its file, line and column. Escapes are tested apart
 * by looking up single keys, so that the decoded bytes are compared directly and not in their
 * printed form. The cases share no state and may run in any order.
 */
#include "tools/properties_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/config_test_util.h"

namespace tovu::tools {
namespace {

using testing_util::ErrorCase;
using testing_util::TreeCase;

class PropertiesTree : public ::testing::TestWithParam<TreeCase> {};

// Comparing the printed tree also fixes the order of entries: in "later_entry_wins" the new value
// of `a` stays in the first place, before `b`.
TEST_P(PropertiesTree, ReadsTheEntries) {
  const TreeCase& c = GetParam();
  auto v = ReadPropertiesConfig(c.text, "app.properties");
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->String(), c.tree);
}

// Inputs are ordinary literals, expected trees raw ones. In "even_backslashes_do_not_continue" the
// reader sees x and two backslashes before the line end: one escaped backslash, so the entry ends
// there, and the printed tree doubles it again. The name function feeds GoogleTest, which needs
// unique names of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertiesTree,
    ::testing::Values(
        TreeCase{"equals", "a=1", R"({"a": "1"})"},
        TreeCase{"colon", "a:1", R"({"a": "1"})"},
        TreeCase{"space", "a 1", R"({"a": "1"})"},
        TreeCase{"blanks_around_separator", "a \t = \f 1", R"({"a": "1"})"},
        TreeCase{"blanks_then_colon", "a   :x", R"({"a": "x"})"},
        TreeCase{"key_alone", "a", R"({"a": ""})"},
        TreeCase{"empty_value", "a=", R"({"a": ""})"},
        TreeCase{"only_first_separator_counts", "a = b = c:d", R"({"a": "b = c:d"})"},
        TreeCase{"value_keeps_trailing_blanks", "a=1  ", R"({"a": "1  "})"},
        TreeCase{"indented_entry", "   a=1", R"({"a": "1"})"},
        TreeCase{"comments", "# one\n! two\n   # indented\na=1\n", R"({"a": "1"})"},
        TreeCase{"hash_inside_value_is_text", "a=x # y", R"({"a": "x # y"})"},
        TreeCase{"blank_lines", "\n\n  \t\na=1\n\n", R"({"a": "1"})"},
        TreeCase{"continuation_drops_leading_blanks", "a=one \\\n     two\\\n\tthree", R"({"a": "one twothree"})"},
        TreeCase{"continuation_before_value", "a = \\\n   v", R"({"a": "v"})"},
        TreeCase{"continued_line_may_look_like_a_comment", "a=x\\\n # y", R"({"a": "x# y"})"},
        TreeCase{"even_backslashes_do_not_continue", "a=x\\\\\nb=y", R"({"a": "x\\", "b": "y"})"},
        TreeCase{"backslash_at_end_of_text", "a=x\\", R"({"a": "x"})"},
        TreeCase{"comment_lines_do_not_continue", "# c \\\na=1", R"({"a": "1"})"},
        TreeCase{"crlf_and_cr_line_ends", "a=1\r\nb=2\rc=3\r\n", R"({"a": "1", "b": "2", "c": "3"})"},
        TreeCase{"escaped_separators_in_key", "a\\=b\\:c\\ d=1", R"({"a=b:c d": "1"})"},
        TreeCase{"dotted_keys_are_groups", "tls.certdir=/x\naccount-name=n\ntls.timeout=2\n",
                 R"({"tls": {"certdir": "/x", "timeout": "2"}, "account-name": "n"})"},
        TreeCase{"deep_groups", "actors.relay.service.type=demo.relay\nactors.relay.kind=worker",
                 R"({"actors": {"relay": {"service": {"type": "demo.relay"}, "kind": "worker"}}})"},
        TreeCase{"later_entry_wins", "a=1\nb=2\na=3", R"({"a": "3", "b": "2"})"},
        TreeCase{"empty_text", "", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertiesEscapes, DecodeToTheirCharacters) {
  // Each doubled backslash reaches the reader as one. The value of `other` thus arrives as \q\\\#
  // and gives q, a backslash and #: before a character without a special meaning the backslash is
  // dropped.
  auto v = ReadPropertiesConfig(
      "tab=a\\tb\nnl=a\\nb\ncr=\\r\nff=\\f\nlatin=\\u00e9\neuro=\\u20AC\npair=\\uD83D\\uDE00\n"
      "other=\\q\\\\\\#\nlone=\\uD800x\n",
      "f");
  ASSERT_TRUE(v) << v.error().Message();
  // A missing key or a value that is no text becomes "<missing>", so the comparison fails readably
  // instead of following a null pointer.
  auto text = [&](const char* k) {
    const ConfigValue* e = v->Find(k);
    return e && e->If<std::string>() ? *e->If<std::string>() : std::string("<missing>");
  };
  EXPECT_EQ(text("tab"), "a\tb");
  EXPECT_EQ(text("nl"), "a\nb");
  EXPECT_EQ(text("cr"), "\r");
  EXPECT_EQ(text("ff"), "\f");
  EXPECT_EQ(text("latin"), "\xC3\xA9");
  EXPECT_EQ(text("euro"), "\xE2\x82\xAC");
  // The two halves join into one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes
  // in UTF-8.
  EXPECT_EQ(text("pair"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(text("other"), "q\\#");
  EXPECT_EQ(text("lone"), "\xEF\xBF\xBDx");  // a lone surrogate becomes U+FFFD
}

class PropertiesError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PropertiesError, NamesFileAndPlace) {
  const ErrorCase& c = GetParam();
  auto v = ReadPropertiesConfig(c.text, "conf/app.props");
  ASSERT_FALSE(v) << v->String();
  EXPECT_EQ(v.error().Message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PropertiesError,
    ::testing::Values(
        ErrorCase{"bad_hex", "a=1\nkey = ab\\u12G4", "conf/app.props:2:9: malformed \\uXXXX escape"},
        ErrorCase{"short_escape", "a=\\u12", "conf/app.props:1:3: malformed \\uXXXX escape"},
        ErrorCase{"escape_after_continuation", "a=x\\\n   \\uZZZZ", "conf/app.props:2:4: malformed \\uXXXX escape"},
        ErrorCase{"empty_key", "a=1\n\n = x", "conf/app.props:3:2: empty key"},
        ErrorCase{"empty_key_part", "tls..certdir=x",
                  "conf/app.props:1:1: empty part in the dotted key \"tls..certdir\""},
        ErrorCase{"trailing_dot", "  tls.=x", "conf/app.props:1:3: empty part in the dotted key \"tls.\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovu::tools
