/*
 * Feeds small HCL texts to ReadHclConfig and checks either the tree it builds or the error it
 * gives. Accepted texts are compared through the tree's String() form, so one string comparison
 * covers nesting, key order, number kinds and escaping together. Refused texts are compared by
 * their whole message, which starts with the file name passed in, then line and column. Both
 * tables run as parameterized suites, one test per row, and a last test covers input nested too
 * deeply to be written out in a table.
 */
#include "tools/hcl_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/config_test_util.h"

namespace tovu::tools {
namespace {

using testing_util::ErrorCase;
using testing_util::TreeCase;

// Holds no state: each row arrives through GetParam(), and the row's name becomes the end of the
// test's name, so it must be unique in its table and made of letters, digits and underscores.
class HclTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(HclTree, ReadsTheBody) {
  const TreeCase& c = GetParam();
  auto v = ReadHclConfig(c.text, "app.hcl");
  ASSERT_TRUE(v) << v.error().Message();
  // Key order counts here, and so does the kind of number: 1e3 must print as 1000.0, while 0x1F
  // prints as 31.
  EXPECT_EQ(v->String(), c.tree);
}

// Repeated blocks merge key by key: a = 1, b = 2, then a = 3 gives a the value 3 in its first
// position. A dotted key stays one key, and ${...} passes through unexpanded. With <<- four spaces
// come off each line here, so a line indented by six keeps two, and the blank line stays empty
// without reducing that amount.
INSTANTIATE_TEST_SUITE_P(
    Cases, HclTree,
    ::testing::Values(
        TreeCase{"scalars",
                 "name = \"relay\"\ncount = 5\nneg = -12\nratio = 0.5\nbig = 1e3\nhex = 0x1F\non = true\noff = false\n",
                 R"({"name": "relay", "count": 5, "neg": -12, "ratio": 0.5, "big": 1000.0, "hex": 31, "on": true, )"
                 R"("off": false})"},
        TreeCase{"keys_with_dashes_dots_and_quotes", "nats-url = \"u\"\ntls.certdir = \"d\"\n\"my key\" = 1",
                 R"({"nats-url": "u", "tls.certdir": "d", "my key": 1})"},
        TreeCase{"comments",
                 "# hash\n// slashes\na = 1 # after\n/* block\n   over lines */ b = 2 // after\nc /* inside */ = 3\n",
                 R"({"a": 1, "b": 2, "c": 3})"},
        TreeCase{"string_escapes_and_interpolation",
                 R"(s = "tab\there \"q\" back\\slash \u00e9 ${var.x["k"]}")",
                 R"({"s": "tab\there \"q\" back\\slash é ${var.x[\"k\"]}"})"},
        TreeCase{"block", "tls {\n  certdir = \"certs\"\n  timeout = 2.5\n}\n",
                 R"({"tls": {"certdir": "certs", "timeout": 2.5}})"},
        TreeCase{"labelled_blocks_merge_in_order",
                 "actors \"relay\" {\n  kind = \"worker\"\n}\nactors \"0\" {\n  name = \"Relay\"\n}\n",
                 R"({"actors": {"relay": {"kind": "worker"}, "0": {"name": "Relay"}}})"},
        TreeCase{"bare_and_multiple_labels", "a b \"c\" { x = 1 }\na b d { y = 2 }",
                 R"({"a": {"b": {"c": {"x": 1}, "d": {"y": 2}}}})"},
        TreeCase{"nested_blocks",
                 "actors relay {\n  service {\n    type = \"demo.relay\"\n    settings {\n      interval = 5\n    }\n  }\n}\n",
                 R"({"actors": {"relay": {"service": {"type": "demo.relay", "settings": {"interval": 5}}}}})"},
        TreeCase{"repeated_block_merges", "tls { a = 1 }\ntls { b = 2 }\ntls { a = 3 }",
                 R"({"tls": {"a": 3, "b": 2}})"},
        TreeCase{"lists", "roles = [\"a\", \"b\",]\nempty = []\nmixed = [1, [2, 3], { k = \"v\" }]\nlines = [\n  1,\n  2\n]",
                 R"({"roles": ["a", "b"], "empty": [], "mixed": [1, [2, 3], {"k": "v"}], "lines": [1, 2]})"},
        TreeCase{"objects", "settings = { interval = 5, message = \"hi\", inner = { deep = true } }",
                 R"({"settings": {"interval": 5, "message": "hi", "inner": {"deep": true}}})"},
        TreeCase{"object_with_line_breaks", "o = {\n  a = 1\n  b = 2\n}", R"({"o": {"a": 1, "b": 2}})"},
        TreeCase{"heredoc", "text = <<EOF\n  first\nsecond \"q\" ${x}\nEOF\nafter = 1\n",
                 R"({"text": "  first\nsecond \"q\" ${x}\n", "after": 1})"},
        TreeCase{"heredoc_marker_must_stand_alone", "t = <<EOF\n  EOF\nEOFX\nEOF", R"({"t": "  EOF\nEOFX\n"})"},
        TreeCase{"indented_heredoc", "t = <<-EOT\n    one\n      two\n\n    three\n    EOT\n",
                 R"({"t": "one\n  two\n\nthree\n"})"},
        TreeCase{"empty_heredoc", "t = <<EOF\nEOF", R"({"t": ""})"},
        TreeCase{"heredoc_crlf", "t = <<EOF\r\nx\r\nEOF\r\nb = 1", R"({"t": "x\n", "b": 1})"},
        TreeCase{"commas_between_items", "a = 1, b = 2", R"({"a": 1, "b": 2})"},
        TreeCase{"empty_text", "  \n# only a comment\n", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

class HclError : public ::testing::TestWithParam<ErrorCase> {};

// The file name has a folder in it, so the messages also show that the path is kept as given.
TEST_P(HclError, NamesFileAndPlace) {
  const ErrorCase& c = GetParam();
  auto v = ReadHclConfig(c.text, "etc/app.hcl");
  ASSERT_FALSE(v) << v->String();
  EXPECT_EQ(v.error().Message(), c.message);
}

// Lines and columns count from 1: in "l = [1 2]" the 2 is the eighth character, hence 1:8. An
// unclosed text, comment or heredoc is reported where it opens, but an unclosed block where the
// input ends: two line breaks put that at 3:1.
INSTANTIATE_TEST_SUITE_P(
    Cases, HclError,
    ::testing::Values(
        ErrorCase{"missing_equals", "a = 1\nb 2\n", "etc/app.hcl:2:3: unexpected number 2, expected '=' or '{'"},
        ErrorCase{"missing_value", "a =\n}", "etc/app.hcl:2:1: unexpected '}', expected a value"},
        ErrorCase{"unclosed_block", "tls {\n  a = 1\n", "etc/app.hcl:3:1: unexpected end of file, expected '}'"},
        ErrorCase{"stray_brace", "a = 1\n}", "etc/app.hcl:2:1: unexpected '}', expected a key"},
        ErrorCase{"unclosed_text", "a = \"abc\nb = 1", "etc/app.hcl:1:5: text not closed with \""},
        ErrorCase{"unclosed_comment", "a = 1\n  /* never\nclosed", "etc/app.hcl:2:3: comment not closed with */"},
        ErrorCase{"unclosed_heredoc", "x = 1\nt = <<EOF\nabc\n", "etc/app.hcl:2:5: heredoc not closed by a line \"EOF\""},
        ErrorCase{"list_without_comma", "l = [1 2]", "etc/app.hcl:1:8: unexpected number 2, expected ',' or ']'"},
        ErrorCase{"bare_word_value", "a = yes", "etc/app.hcl:1:5: unexpected identifier \"yes\", expected a value"},
        ErrorCase{"bad_number", "a = 12ab", "etc/app.hcl:1:5: malformed number 12ab"},
        ErrorCase{"number_out_of_range", "a = 99999999999999999999", "etc/app.hcl:1:5: number 99999999999999999999 out of range"},
        ErrorCase{"unknown_escape", "a = \"x\\qy\"", "etc/app.hcl:1:7: unknown escape \\q"},
        ErrorCase{"stray_character", "a = 1\n  @", "etc/app.hcl:2:3: unexpected character '@'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HclDepth, DeepNestingIsRefusedNotOverflowed) {
  // The brackets balance, so nesting depth is the only ground for refusal.
  std::string text = "a = " + std::string(100000, '[') + std::string(100000, ']');
  auto v = ReadHclConfig(text, "deep.hcl");
  ASSERT_FALSE(v);
  // Only the file and line are checked, which leaves the depth limit free to change; the text has
  // no line break, so the line is 1.
  EXPECT_NE(v.error().Message().find("deep.hcl:1:"), std::string::npos) << v.error().Message();
}

}  // namespace
}  // namespace tovu::tools
