/*
 * Converts item lists and encoding names between forms. MarshalText derives its words from the
 * names ToString returns, while UnmarshalText matches against its own table, so a new encoding has
 * to be added in both places to survive a round trip.
 */
#include "record/item.h"

#include "base/format.h"
#include "base/unicode.h"

namespace tovu::record {

std::vector<base::Bytes> ItemsAsChunks(const std::vector<Item>& items) {
  return std::vector<base::Bytes>(items.begin(), items.end());
}

std::vector<Item> ChunksAsItems(const std::vector<base::Bytes>& chunks) {
  return std::vector<Item>(chunks.begin(), chunks.end());
}

std::string MarshalYAML(const Item& item) { return item.ToString(); }

std::string ToString(ItemEncoding e) {
  switch (e) {
    case ItemEncoding::ItemBinary:
      return "ItemBinary";
    case ItemEncoding::ItemText:
      return "ItemText";
    case ItemEncoding::ItemJSON:
      return "ItemJSON";
  }
  // Reached by numbers outside the three cases: 7 gives "ItemEncoding(7)". The "Item" head matters
  // here too, because MarshalText cuts four characters off whatever this function returns.
  return base::Sprintf("ItemEncoding(%d)", static_cast<int32_t>(e));
}

std::string MarshalText(ItemEncoding e) {
  // The name without its "Item" head, in lower case: "binary", "encoding(7)".
  std::string s = ToString(e).substr(4);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

base::Error UnmarshalText(std::string_view text, ItemEncoding* e) {
  static constexpr struct {
    std::string_view text;
    ItemEncoding value;
  } kTexts[] = {
      {"binary", ItemEncoding::ItemBinary},
      {"text", ItemEncoding::ItemText},
      {"json", ItemEncoding::ItemJSON},
  };
  for (const auto& t : kTexts) {
    if (base::EqualFoldSimple(text, t.text)) {
      *e = t.value;
      return nullptr;
    }
  }
  return base::Errorf("Invalid ItemEncoding: '%s'", text);
}

}  // namespace tovu::record
