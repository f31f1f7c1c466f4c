/*
 * Checks how JSON envelopes are read from a descriptor and decoded into events. Most tests put the
 * input in an InputFile or an EndlessInput, pass its descriptor to LoadEnvelope, then look at the
 * envelope or at a part of the error message. What the reader left behind matters as much as what
 * it returned: Rest() shows the unread remainder of a file, and Finish() counts the bytes a writer
 * got into its pipe. Finish() closes the reading end, so it has to come after the load. The tests
 * go from plain decoding and the end of a value to refusals, size bounds and very large input.
 */
#include "cmd/emit_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/endless_input.h"
#include "support/sanitized.h"

namespace tovu::cmd {
namespace {

// The input of a test as a file descriptor: a file in a temporary folder.
class InputFile {
 public:
  // Any failure, a short write included, leaves fd_ at -1, so a test must check fd() before using
  // the input. The path is unlinked at once: the file lives on through the descriptor and vanishes
  // when that is closed.
  explicit InputFile(const std::string& text) {
    char path[] = "/tmp/tovu-emit-input-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    // Writing moves the offset to the end of the file, and the reader uses the same descriptor;
    // without the seek back to 0 it would find no input.
    if (fd_ >= 0 && (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                     lseek(fd_, 0, SEEK_SET) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  // Reads on from the offset where the code under test stopped, so the result is exactly what that
  // code did not consume. It moves the offset to the end itself: a second call finds nothing more.
  std::string Rest() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> ItemTexts(const api::Event& e) {
  std::vector<std::string> out;
  for (const record::Item& i : e.Items) out.emplace_back(i.str());
  return out;
}

TEST(EmitInputTest, ReadsTheSampleEnvelopeWithKeysInAnyCaseAndUnknownKeysIgnored) {
  // The keys differ in case between the two events, unknown keys hold both a nested object and a
  // plain bool, and a second complete object follows the first to show that it is left alone.
  InputFile in(R"(  {"ID": "0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f10", "Unknown": {"x": [1, 2]},
    "EVENTS": [
      {"type": "a", "Encoding": "TEXT", "items": ["x", "y"], "index": "3", "extra": true},
      {"Type": "b", "items": ["aGk=", ""]}],
    "eventids": ["0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f11"], "Last": true}
  {"events": []} tail)");
  ASSERT_GE(in.fd(), 0);
  auto env = LoadEnvelope("-", in.fd());
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->ID.String(), "0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f10");
  ASSERT_EQ(env->EventIDs.size(), 1u);
  EXPECT_TRUE(env->Last);
  ASSERT_EQ(env->Events.size(), 2u);
  EXPECT_EQ(env->Events[0].Type, "a");
  EXPECT_EQ(ItemTexts(env->Events[0]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(env->Events[1].Type, "b");
  // Without an encoding items are base64.
  EXPECT_EQ(ItemTexts(env->Events[1]), (std::vector<std::string>{"hi", ""}));
  EXPECT_EQ(EventTypes(*env), (std::vector<std::string>{"a", "b"}));
  // Reading stopped at the end of the first value.
  EXPECT_EQ(in.Rest(), "\n  {\"events\": []} tail");
}

TEST(EmitInputTest, EventTypesKeepRepeatsInOrder) {
  // The type "t" comes twice and must be listed twice, at its own places: the list is neither
  // sorted nor reduced to distinct types.
  auto env = EnvelopeFromJSON(R"({"events": [{"type": "t"}, {"type": "u"}, {"type": "t"}]})");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(EventTypes(*env), (std::vector<std::string>{"t", "u", "t"}));
  auto empty = EnvelopeFromJSON("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(EventTypes(*empty).empty());
  // An envelope without an id is accepted and keeps a default-constructed UUID.
  EXPECT_TRUE(empty->ID == record::UUID());
}

TEST(EmitInputTest, FirstValueEndsWhereItsStructureEnds) {
  struct Case {
    std::string input;
    std::string value;
    std::string rest;  // a file is left just after the value (a bare scalar's delimiter read)
  };
  // Brackets and escaped quotes inside a string do not count towards the structure. A number or a
  // literal has no closing character, so its end shows only once the next byte is read: "123 456"
  // loses its space and leaves "456", and "true}" loses the brace. An input cut off inside its
  // structure is returned as it is, without an error; refusing it is left to the decoding.
  const std::vector<Case> cases = {
      {R"({"a": "}{\"]", "b": [{}]}{"c": 1})", R"({"a": "}{\"]", "b": [{}]})", R"({"c": 1})"},
      {" \n\t[1, [2]] 3", "[1, [2]]", " 3"},
      {R"("x\"y" z)", R"("x\"y")", " z"},
      {"123 456", "123", "456"},
      {"true}", "true", ""},
      {"{\"open\": [", "{\"open\": [", ""},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    InputFile file(c.input);
    ASSERT_GE(file.fd(), 0);
    auto value = ReadFirstJSONValue(file.fd());
    ASSERT_TRUE(value) << value.error().Message();
    EXPECT_EQ(value->str(), c.value) << c.input;
    EXPECT_EQ(file.Rest(), c.rest) << c.input;
  }
}

TEST(EmitInputTest, RefusesWhatIsNotOneEnvelope) {
  // Each pair is an input and a text that the error must contain. The 38-digit id is refused for
  // being unquoted, not for its size as a number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of input"},
      {"   ", "unexpected end of input"},
      {"{\"events\": [", "unexpected end of input"},
      {"[]", "want an object"},
      {"42", "want an object"},
      {R"({"id": 12345678901234567890123456789012345678})", "want a UUID text in quotes"},
      {R"({"id": "not-a-uuid"})", "invalid UUID"},
      {R"({"eventIDs": "0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f10"})", "want an array"},
      {R"({"events": [{"type": "a", "encoding": "rot13", "items": []}]})", "Invalid ItemEncoding: 'rot13'"},
      {R"({"events": [{"type": "a", "items": ["not base64!"]}]})", ""},
      {R"({"last": "yes"})", "want a bool"},
  };
  for (const auto& [input, part] : cases) {
    InputFile in(input);
    ASSERT_GE(in.fd(), 0);
    auto env = LoadEnvelope("-", in.fd());
    ASSERT_FALSE(env) << input;
    EXPECT_TRUE(env.error().Message().starts_with("Cannot read the envelope from standard input: "))
        << env.error().Message();
    EXPECT_NE(env.error().Message().find(part), std::string::npos) << input << ": " << env.error().Message();
  }
}

TEST(EmitInputTest, ReadsAPipeThatStaysOpenAfterTheValue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string value = R"({"events": [{"type": "t", "encoding": "text", "items": ["a"]}]})";
  const std::string sent = value + " and more";
  // The few bytes fit into the pipe's buffer, so this write returns although nobody reads yet, and
  // the test needs no second thread.
  ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The writing end stays open: reading must end with the value.
  auto env = LoadEnvelope("-", fds[0]);
  // Both ends are closed before the first assertion on the result, since a failing ASSERT returns
  // from the test and would leak them.
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_EQ(env->Events.size(), 1u);
  EXPECT_EQ(ItemTexts(env->Events[0]), (std::vector<std::string>{"a"}));
}

TEST(EmitInputTest, DecodesLargeItemsAcrossReadBlocks) {
  // Items longer than a read block, with escapes at the block edges, in both
  // string encodings; the base64 one has escaped slashes.
  std::string plain;
  std::string escaped;
  // Builds the same text twice, decoded in plain and as JSON source in escaped. Each round adds 6
  // bytes of special characters to plain and 14 to escaped, after a run of i % 1500 letters; the
  // changing run length moves the escapes to ever different offsets.
  for (size_t i = 0; plain.size() < (size_t{3} << 20); ++i) {
    std::string part(i % 1500, static_cast<char>('a' + i % 26));
    plain += part + "\"\\/\n\xc3\xa9";
    escaped += part + "\\\"\\\\\\/\\n\\u00e9";
  }
  std::string bytes;
  // As 7 is odd, i * 7 % 256 goes through all 256 byte values in each 256 steps. The 1.5 MiB of
  // bytes become 2 MiB of base64, without padding because the length is a multiple of 3.
  for (size_t i = 0; i < (size_t{3} << 19); ++i) bytes += static_cast<char>(i * 7 % 256);
  std::string coded = base::Base64Encode(bytes);
  std::string coded_escaped;
  // JSON allows a slash to be written as "\/", so coded and coded_escaped must decode to the same
  // bytes.
  for (char c : coded) coded_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string input = R"({"events": [{"type": "t", "encoding": "text", "items": [")" + escaped + R"(", ""]},
      {"items": [")" + coded_escaped + R"(", ")" + coded + R"("], "type": "b"}]} trailing)";
  InputFile file(input);
  ASSERT_GE(file.fd(), 0);
  auto env = LoadEnvelope("-", file.fd());
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_EQ(env->Events.size(), 2u);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of text on a failure.
  EXPECT_TRUE(ItemTexts(env->Events[0]) == (std::vector<std::string>{plain, ""}));
  EXPECT_TRUE(ItemTexts(env->Events[1]) == (std::vector<std::string>{bytes, bytes}));
  EXPECT_EQ(file.Rest(), " trailing");
}

using testsupport::EndlessInput;

constexpr size_t kMiB = size_t{1} << 20;
// The most an endless writer offers; the reader must stop far earlier.
constexpr size_t kOffered = size_t{256} << 20;

TEST(EmitInputTest, InputThatCannotBeValidIsRefusedAsItArrives) {
  struct Case {
    const char* name;
    std::string head, pattern;
    std::string error;  // a part of the error
  };
  // The head is sent once, then the pattern repeats. Offsets in the errors count from the start of
  // the value: after two spaces and a newline the NUL is still at offset 0. With "[\n" the 129th
  // open bracket is byte 257, so the nesting limit is passed long before the input could end.
  const std::vector<Case> cases = {
      {"NUL bytes", "", std::string(1, '\0'), "invalid character '\\x00' at offset 0"},
      {"NUL bytes after white space", "  \n", std::string(1, '\0'), "invalid character '\\x00' at offset 0"},
      {"NUL bytes in a string", R"({"events": [{"type": "t", "encoding": "text", "items": ["ab)",
       std::string(1, '\0'), "invalid character"},
      {"NUL bytes in a bare value", "{\"last\": tr", std::string(1, '\0'), "invalid character"},
      {"an endless '['", "", "[\n", "nesting deeper than 128"},
      {"an endless '{\"a\":'", "", "{\"a\":", "nesting deeper than 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessInput in(c.head, c.pattern, kOffered);
    ASSERT_GE(in.fd(), 0);
    auto env = LoadEnvelope("-", in.fd());
    // Finish() closes the reading end, which releases a writer blocked on a full pipe, and joins
    // it; the count is final only then.
    const size_t sent = in.Finish();
    ASSERT_FALSE(env);
    EXPECT_NE(env.error().Message().find(c.error), std::string::npos) << env.error().Message();
    // One read block and the pipe's buffer at most.
    EXPECT_LT(sent, 4 * kMiB);
  }
}

TEST(EmitInputTest, InputPastTheBoundIsRefusedAtTheBound) {
  const size_t bound = kMiB;
  const std::string too_large = "the envelope is larger than 1048576 bytes";
  const std::string items = R"({"events": [{"type": "t", "encoding": "text", "items": [)";
  struct Case {
    const char* name;
    std::string head, pattern;
  };
  // White space before a value counts towards the bound too; otherwise the last case would keep
  // the reader busy for as long as the writer goes on.
  const std::vector<Case> endless = {
      {"an endless string", items + "\"", "a"},
      {"endless items", items, "\"a\", "},
      {"endless white space", "", " \n"},
  };
  for (const Case& c : endless) {
    SCOPED_TRACE(c.name);
    EndlessInput in(c.head, c.pattern, kOffered);
    ASSERT_GE(in.fd(), 0);
    auto env = LoadEnvelope("-", in.fd(), bound);
    const size_t sent = in.Finish();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().Message(), "Cannot read the envelope from standard input: " + too_large);
    EXPECT_GE(sent, bound);
    // The slack of 2 MiB is for bytes that were read ahead or still lay in the pipe when the
    // reader gave up.
    EXPECT_LT(sent, bound + 2 * kMiB);
  }
  // A file: the value must end within the bound; what follows it is not read.
  const std::string end = "\"]}]}";
  // The filling is the bound less the head, the opening quote (the 1) and the end, which makes the
  // value exactly 1048576 bytes long.
  const std::string exact = items + "\"" + std::string(bound - items.size() - 1 - end.size(), 'a') + end;
  ASSERT_EQ(exact.size(), bound);
  // The exact value passes, and so does the one with text after it, which is not counted. The
  // leading newline puts the end of the value at byte 1048577, one past the bound, so that one is
  // refused.
  for (const std::string& text : {exact, exact + " and whatever follows", "\n" + exact}) {
    InputFile file(text);
    ASSERT_GE(file.fd(), 0);
    auto env = LoadEnvelope("-", file.fd(), bound);
    if (text.starts_with("\n")) {
      ASSERT_FALSE(env);
      EXPECT_NE(env.error().Message().find(too_large), std::string::npos) << env.error().Message();
      continue;
    }
    ASSERT_TRUE(env) << env.error().Message();
    ASSERT_EQ(env->Events.size(), 1u);
    EXPECT_EQ(env->Events[0].Items.at(0).size(), bound - items.size() - 1 - end.size());
  }
}

TEST(EmitInputTest, AnEnvelopeOfFiveHundredMegabytesIsRead) {
  // Through a pipe, as `emit` takes it, under the program's own bound.
  // ThreadSanitizer checks the reader and the writer on their pipe, which a
  // fifth of the size fills and drains as often as it needs: each copy of
  // the whole input costs it a pass over that much shadow memory.
  const size_t size = size_t{testsupport::kThreadSanitized ? 100 : 500} << 20;
  const std::string head = R"({"events": [{"type": "t", "encoding": "text", "items": [")";
  const std::string tail = R"(", "b"]}]})";
  // The limit covers the head and the pattern together, and the tail comes on top of it: size -
  // tail.size() plus the tail gives exactly size bytes. The last pattern is cut short where
  // needed.
  EndlessInput in(head, "abcdefgh", size - tail.size(), tail);
  ASSERT_GE(in.fd(), 0);
  auto env = LoadEnvelope("-", in.fd());
  // The envelope's closing brace is the last byte sent, so a reader that got that far has let the
  // writer finish, and the count is the full size.
  EXPECT_EQ(in.Finish(), size);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_EQ(env->Events.size(), 1u);
  ASSERT_EQ(env->Events[0].Items.size(), 2u);
  EXPECT_EQ(env->Events[0].Items[0].size(), size - head.size() - tail.size());
  EXPECT_EQ(env->Events[0].Items[1].str(), "b");
}

TEST(EmitInputTest, OnlyStandardInputIsASource) {
  for (const char* source : {"file.json", "", "--"}) {
    // "{}" is a valid envelope, so a refusal here can come only from the name of the source, not
    // from the content.
    InputFile in("{}");
    ASSERT_GE(in.fd(), 0);
    auto env = LoadEnvelope(source, in.fd());
    ASSERT_FALSE(env) << source;
    EXPECT_NE(env.error().Message().find(std::string("\"") + source + "\""), std::string::npos)
        << env.error().Message();
    EXPECT_EQ(in.Rest(), "{}") << "the input was read";
  }
}

}  // namespace
}  // namespace tovu::cmd
