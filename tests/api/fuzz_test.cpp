// Bounded random-mutation test of the decoders: valid encodings of every
// record, and their JSON forms, are mutated (bytes flipped, cut, repeated,
// overwritten with long varints, spliced) and read back. Decoding must never
// crash or read out of bounds (run under ASan/UBSan), and whatever decodes
// must encode again and decode to the same record.
//
// The seed is fixed; each record gets a fixed number of cases, of which all
// but the first few are cut short by an equal share of a few seconds, so that
// a slow (sanitizer) build still reaches every record. Events are also written under every item encoding and
// their JSON mutated, so that the event reader sees text and JSON items.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/event_json.h"
#include "record/json_writer.h"
#include "record/registry.h"
#include "api/tovu.rec.h"
#include "codec_test_util.h"
#include "random_records.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

namespace pb = google::protobuf;
using namespace ::tovu::testing;

constexpr int kBinaryCases = 4000;
constexpr int kJSONCases = 500;
// Cases every record gets whatever the time: the time share only cuts the rest.
constexpr int kMinBinaryCases = 100;
constexpr int kMinJSONCases = 20;
constexpr auto kTimeBudget = std::chrono::seconds(4);

class Mutator {
 public:
  explicit Mutator(RandomRecords& rnd) : rnd_(rnd) {}

  std::string Mutate(std::string s, const std::string& other, bool text) {
    const int steps = 1 + static_cast<int>(rnd_.Uniform(4));
    for (int i = 0; i < steps; ++i) Step(s, other, text);
    return s;
  }

 private:
  size_t Pos(const std::string& s) { return s.empty() ? 0 : static_cast<size_t>(rnd_.Uniform(s.size() + 1)); }

  void Step(std::string& s, const std::string& other, bool text) {
    static const char* const kJSONTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "null", "true", "-1",
                                              "1e999", "\"\\u0000\"", "18446744073709551616", "\\", "0.5"};
    switch (rnd_.Uniform(8)) {
      case 0:  // flip a byte
        if (!s.empty()) s[Pos(s) % s.size()] ^= static_cast<char>(1 + rnd_.Uniform(255));
        break;
      case 1:  // cut the end
        s.resize(Pos(s));
        break;
      case 2:  // delete a range
        if (!s.empty()) {
          size_t at = Pos(s) % s.size();
          s.erase(at, 1 + rnd_.Uniform(8));
        }
        break;
      case 3:  // repeat a range
        if (!s.empty()) {
          size_t at = Pos(s) % s.size();
          std::string part = s.substr(at, 1 + rnd_.Uniform(16));
          s.insert(Pos(s), part);
        }
        break;
      case 4: {  // insert special bytes
        if (text) {
          s.insert(Pos(s), kJSONTokens[rnd_.Uniform(std::size(kJSONTokens))]);
        } else {
          static const std::string kBytes[] = {std::string(10, '\xFF'), std::string(11, '\x80'),
                                               std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 10),
                                               std::string("\x13", 1), std::string("\x14", 1),
                                               std::string("\x0F", 1), std::string("\x00", 1),
                                               std::string("\x0A\x10", 2), std::string("\x7F", 1)};
          s.insert(Pos(s), kBytes[rnd_.Uniform(std::size(kBytes))]);
        }
        break;
      }
      case 5:  // splice in a part of another encoding
        if (!other.empty()) {
          size_t at = static_cast<size_t>(rnd_.Uniform(other.size()));
          s.insert(Pos(s), other.substr(at, 1 + rnd_.Uniform(32)));
        }
        break;
      case 6:  // set a byte to a random value
        if (!s.empty()) s[Pos(s) % s.size()] = static_cast<char>(rnd_.Uniform(256));
        break;
      default:  // random bytes
        s.insert(Pos(s), rnd_.Bytes(6));
    }
  }

  RandomRecords& rnd_;
};

// A record that decoded encodes again, and that encoding decodes to itself.
void ExpectStable(const Message& m, const std::string& name) {
  auto b = m.Marshal();
  ASSERT_TRUE(b.has_value()) << name << ": " << b.error().Message();
  ASSERT_EQ(static_cast<size_t>(m.Size()), b->size()) << name;
  std::unique_ptr<Message> again = NewMessage(name);
  base::Error err = again->Unmarshal(b->view());
  ASSERT_FALSE(err) << name << ": " << err.Message();
  auto b2 = again->Marshal();
  ASSERT_TRUE(b2.has_value());
  ASSERT_EQ(b2->str(), b->str()) << name;
}

TEST(Fuzz, MutatedEncodingsAndJSON) {
  RandomRecords rnd(424242);
  Mutator mutator(rnd);
  std::vector<const pb::Descriptor*> records = RandomRecords::AllRecords();
  for (const pb::Descriptor* d : RandomRecords::AllRecords("tovu/control.proto")) records.push_back(d);
  const auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(kTimeBudget) / records.size();
  int decoded = 0, failed = 0;
  std::string other;
  for (const pb::Descriptor* d : records) {
    const std::string name = d->full_name();
    SCOPED_TRACE(name);
    const auto start = std::chrono::steady_clock::now();
    const auto binary_deadline = start + share * 3 / 4;
    const auto deadline = start + share;
    for (int i = 0; i < kBinaryCases && (i < kMinBinaryCases || std::chrono::steady_clock::now() < binary_deadline);
         ++i) {
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      rnd.Fill(ref.get());
      const std::string valid = Serialize(*ref);
      const std::string input = mutator.Mutate(valid, other, false);
      other = valid;
      std::unique_ptr<Message> m = NewMessage(name);
      if (base::Error err = m->Unmarshal(View(input))) {
        ++failed;
        continue;
      }
      ++decoded;
      ExpectStable(*m, name);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (int i = 0; i < kJSONCases && (i < kMinJSONCases || std::chrono::steady_clock::now() < deadline); ++i) {
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      rnd.Fill(ref.get());
      std::unique_ptr<Message> m = NewMessage(name);
      ASSERT_FALSE(m->Unmarshal(View(Serialize(*ref))));
      auto json = MarshalJSON(*m);
      ASSERT_TRUE(json.has_value());
      const std::string input = mutator.Mutate(*json, other, true);
      std::unique_ptr<Message> back = NewMessage(name);
      if (UnmarshalJSON(input, back.get())) {
        ++failed;
        continue;
      }
      ++decoded;
      ExpectStable(*back, name);
      if (::testing::Test::HasFatalFailure()) return;
      auto again = MarshalJSON(*back);
      ASSERT_TRUE(again.has_value()) << again.error().Message();
    }
  }
  // Both outcomes must have been exercised.
  EXPECT_GT(decoded, 100);
  EXPECT_GT(failed, 100);
}

TEST(Fuzz, MutatedEventJSON) {
  RandomRecords rnd(1717);
  Mutator mutator(rnd);
  // Items that fit the text and JSON encodings as well as binary ones.
  static const char* const kItems[] = {"", "plain text", "caf\xC3\xA9 <&>", "{\"a\": [1, 2.5, null]}", "[]",
                                       "\"s\"", "true", "-0.1e3", " {\"nested\":{\"k\":\"\\u2028\"}} "};
  static const std::vector<ItemEncoding> kPreferences[] = {
      {}, {ItemEncoding::ItemText, ItemEncoding::ItemBinary}, {ItemEncoding::ItemJSON, ItemEncoding::ItemText,
                                                              ItemEncoding::ItemBinary}};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::milliseconds>(kTimeBudget) / 4;
  int decoded = 0, failed = 0;
  std::string other;
  // The first 1000 cases always run (the seed fixes them: 43 decode, 957
  // fail), so the counts below hold however slow the machine.
  for (int i = 0; i < 3000 && (i < 1000 || std::chrono::steady_clock::now() < deadline); ++i) {
    Event e;
    for (auto& b : e.ID.bytes) b = static_cast<uint8_t>(rnd.Uniform(256));
    e.Type = rnd.Text();
    e.Index = rnd.Number(64);
    e.ItemCount = rnd.Number(64);
    e.Checksum = Checksum(static_cast<uint32_t>(rnd.Number(32)));
    for (size_t n = rnd.Uniform(4); n > 0; --n) {
      e.Items.push_back(Item::FromString(rnd.OneIn(4) ? rnd.Bytes(12) : std::string(kItems[rnd.Uniform(std::size(kItems))])));
    }
    JSONWriter w;
    setMarshalerEncodings(w, kPreferences[rnd.Uniform(std::size(kPreferences))]);
    auto json = MarshalJSONPB(e, w);
    if (!json) continue;  // no encoding of the list fits these items
    const std::string input = mutator.Mutate(*json, other, true);
    other = *json;
    Event back;
    if (UnmarshalJSON(&back, input)) {
      ++failed;
      continue;
    }
    ++decoded;
    ExpectStable(back, "tovu.Event");
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(MarshalJSONPB(back, JSONWriter{}).has_value());
  }
  EXPECT_GT(decoded, 20);
  EXPECT_GT(failed, 20);
}

}  // namespace
}  // namespace tovu::api
