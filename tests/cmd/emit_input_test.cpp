#include "cmd/emit_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tovu::cmd {
namespace {

std::vector<std::string> ItemTexts(const api::Event& e) {
  std::vector<std::string> out;
  for (const record::Item& i : e.Items) out.emplace_back(i.str());
  return out;
}

TEST(EmitInputTest, ReadsTheSampleEnvelopeWithKeysInAnyCaseAndUnknownKeysIgnored) {
  std::istringstream in(R"(  {"ID": "0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f10", "Unknown": {"x": [1, 2]},
    "EVENTS": [
      {"type": "a", "Encoding": "TEXT", "items": ["x", "y"], "index": "3", "extra": true},
      {"Type": "b", "items": ["aGk=", ""]}],
    "eventids": ["0c4b3bd2-56a6-4e2f-9d0e-8b9c2d6e7f11"], "Last": true}
  {"events": []} tail)");
  auto env = LoadEnvelope("-", in);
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
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "\n  {\"events\": []} tail");
}

TEST(EmitInputTest, EventTypesKeepRepeatsInOrder) {
  auto env = EnvelopeFromJSON(R"({"events": [{"type": "t"}, {"type": "u"}, {"type": "t"}]})");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(EventTypes(*env), (std::vector<std::string>{"t", "u", "t"}));
  auto empty = EnvelopeFromJSON("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(EventTypes(*empty).empty());
  EXPECT_TRUE(empty->ID == record::UUID());
}

TEST(EmitInputTest, FirstValueEndsWhereItsStructureEnds) {
  struct Case {
    std::string input;
    std::string value;
  };
  const std::vector<Case> cases = {
      {R"({"a": "}{\"]", "b": [{}]}{"c": 1})", R"({"a": "}{\"]", "b": [{}]})"},
      {" \n\t[1, [2]] 3", "[1, [2]]"},
      {R"("x\"y" z)", R"("x\"y")"},
      {"123 456", "123"},
      {"true}", "true"},
      {"{\"open\": [", "{\"open\": ["},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(ReadFirstJSONValue(in), c.value) << c.input;
  }
}

TEST(EmitInputTest, RefusesWhatIsNotOneEnvelope) {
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
    std::istringstream in(input);
    auto env = LoadEnvelope("-", in);
    ASSERT_FALSE(env) << input;
    EXPECT_TRUE(env.error().Message().starts_with("Cannot read the envelope from standard input: "))
        << env.error().Message();
    EXPECT_NE(env.error().Message().find(part), std::string::npos) << input << ": " << env.error().Message();
  }
}

// The input of a test as a file descriptor: a file in a temporary folder.
class InputFile {
 public:
  explicit InputFile(const std::string& text) {
    char path[] = "/tmp/tovu-emit-input-XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    if (fd_ >= 0 && (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
                     lseek(fd_, 0, SEEK_SET) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  std::string Rest() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(EmitInputTest, FromADescriptorTheFirstValueEndsLikeFromAStream) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": "}{\"]", "b": [{}]}{"c": 1})", R"({"a": "}{\"]", "b": [{}]})"},
      {" \n\t[1, [2]] 3", "[1, [2]]"},
      {R"("x\"y" z)", R"("x\"y")"},
      {"123 456", "123"},
      {"{\"open\": [", "{\"open\": ["},
      {"   ", ""},
  };
  for (const auto& [input, value] : cases) {
    InputFile file(input);
    ASSERT_GE(file.fd(), 0);
    EXPECT_EQ(ReadFirstJSONValue(file.fd()), value) << input;
    // A file is left just after the value (a bare scalar's delimiter read).
    std::istringstream in(input);
    ReadFirstJSONValue(in);
    EXPECT_EQ(file.Rest(), std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())) << input;
  }
}

TEST(EmitInputTest, ReadsAPipeThatStaysOpenAfterTheValue) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string value = R"({"events": [{"type": "t", "encoding": "text", "items": ["a"]}]})";
  const std::string sent = value + " and more";
  ASSERT_EQ(write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  // The writing end stays open: reading must end with the value.
  auto env = LoadEnvelope("-", fds[0]);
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
  for (size_t i = 0; plain.size() < (size_t{3} << 20); ++i) {
    std::string part(i % 1500, static_cast<char>('a' + i % 26));
    plain += part + "\"\\/\n\xc3\xa9";
    escaped += part + "\\\"\\\\\\/\\n\\u00e9";
  }
  std::string bytes;
  for (size_t i = 0; i < (size_t{3} << 19); ++i) bytes += static_cast<char>(i * 7 % 256);
  std::string coded = base::Base64Encode(bytes);
  std::string coded_escaped;
  for (char c : coded) coded_escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  const std::string input = R"({"events": [{"type": "t", "encoding": "text", "items": [")" + escaped + R"(", ""]},
      {"items": [")" + coded_escaped + R"(", ")" + coded + R"("], "type": "b"}]} trailing)";
  InputFile file(input);
  ASSERT_GE(file.fd(), 0);
  auto env = LoadEnvelope("-", file.fd());
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_EQ(env->Events.size(), 2u);
  EXPECT_TRUE(ItemTexts(env->Events[0]) == (std::vector<std::string>{plain, ""}));
  EXPECT_TRUE(ItemTexts(env->Events[1]) == (std::vector<std::string>{bytes, bytes}));
  EXPECT_EQ(file.Rest(), " trailing");
}

TEST(EmitInputTest, OnlyStandardInputIsASource) {
  for (const char* source : {"file.json", "", "--"}) {
    std::istringstream in("{}");
    auto env = LoadEnvelope(source, in);
    ASSERT_FALSE(env) << source;
    EXPECT_NE(env.error().Message().find(std::string("\"") + source + "\""), std::string::npos)
        << env.error().Message();
    EXPECT_EQ(in.tellg(), 0) << "the input was read";
  }
}

}  // namespace
}  // namespace tovu::cmd
