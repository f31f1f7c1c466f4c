/*
 * Checks how items become byte chunks and YAML text, and how an item encoding is printed and
 * parsed. The list conversions must share storage both ways, so equal content alone does not pass.
 * The parsing cases preset the target, so a missing write on success and a stray write on failure
 * both show.
 */
#include "record/item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace tovu::record {
namespace {

TEST(Item, ListConversionsShareBytes) {
  std::vector<Item> items = {Item::FromString("one"), Item(), Item::FromString("three")};
  std::vector<base::Bytes> chunks = ItemsAsChunks(items);
  ASSERT_EQ(chunks.size(), 3u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(chunks[i], items[i]);
    EXPECT_TRUE(chunks[i].SharesWith(items[i])) << i;
  }
  std::vector<Item> back = ChunksAsItems(chunks);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < back.size(); ++i) EXPECT_TRUE(back[i].SharesWith(items[i])) << i;
  EXPECT_TRUE(back[1].empty());  // an empty item stays in the list

  EXPECT_TRUE(ItemsAsChunks({}).empty());
  EXPECT_TRUE(ChunksAsItems({}).empty());
}

TEST(Item, MarshalYAMLGivesTheBytesAsText) {
  EXPECT_EQ(MarshalYAML(Item::FromString("hello: world\n")), "hello: world\n");
  EXPECT_EQ(MarshalYAML(Item()), "");
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "a".
  const std::string binary("a\0\xff", 3);
  EXPECT_EQ(MarshalYAML(Item::FromString(binary)), binary);
}

TEST(ItemEncoding, NamesAndTextForms) {
  struct Case {
    int32_t value;
    std::string name, text;
  };
  // A value without a name keeps its signed number in both forms, so -1 gives "ItemEncoding(-1)"
  // and "encoding(-1)".
  for (const Case& c : std::vector<Case>{{0, "ItemBinary", "binary"},
                                         {1, "ItemText", "text"},
                                         {2, "ItemJSON", "json"},
                                         {7, "ItemEncoding(7)", "encoding(7)"},
                                         {-1, "ItemEncoding(-1)", "encoding(-1)"}}) {
    auto e = static_cast<ItemEncoding>(c.value);
    EXPECT_EQ(ToString(e), c.name);
    EXPECT_EQ(MarshalText(e), c.text);
    EXPECT_EQ(base::Sprintf("%v", e), c.name);
  }
}

TEST(ItemEncoding, UnmarshalTextIgnoresLetterCase) {
  struct Case {
    std::string text;
    ItemEncoding want;
  };
  for (const Case& c : std::vector<Case>{{"binary", ItemEncoding::ItemBinary},
                                         {"BINARY", ItemEncoding::ItemBinary},
                                         {"Text", ItemEncoding::ItemText},
                                         {"JSON", ItemEncoding::ItemJSON},
                                         {"Json", ItemEncoding::ItemJSON},
                                         {"json", ItemEncoding::ItemJSON},
                                         {"j\xc5\xbfon", ItemEncoding::ItemJSON}}) {  // long s folds to s
    SCOPED_TRACE(c.text);
    // 9 is none of the wanted values, so a success that stored nothing would fail the comparison
    // below.
    ItemEncoding e = static_cast<ItemEncoding>(9);
    ASSERT_FALSE(UnmarshalText(c.text, &e));
    EXPECT_EQ(e, c.want);
  }
}

TEST(ItemEncoding, UnmarshalTextFailuresKeepValue) {
  // The whole text must match: spaces and prefixes are refused, and so is "encoding(7)", although
  // MarshalText produces it. Dotless i does not fold to i, unlike the long s accepted above.
  for (std::string text : {"", " json", "json ", "bin", "b\xc4\xb1nary" /* dotless i */, "encoding(7)"}) {
    SCOPED_TRACE(text);
    ItemEncoding e = ItemEncoding::ItemText;
    base::Error err = UnmarshalText(text, &e);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Invalid ItemEncoding: '" + text + "'");
    EXPECT_EQ(e, ItemEncoding::ItemText);
  }
}

}  // namespace
}  // namespace tovu::record
