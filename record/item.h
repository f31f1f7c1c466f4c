// Item: one opaque byte string of an event's payload, and ItemEncoding, the
// way an item is written in the JSON form of an event.
//
// Items are shared immutable byte buffers: converting between item lists and
// byte-string lists shares the bytes and copies none. EnvelopeMaxSize is the
// byte limit that the envelope senders apply to a fragment.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovu::record {

using Item = base::Bytes;

// The fragment byte limit of an output that an actor opens (a processing
// context's whole-envelope send uses a third of it).
inline constexpr int64_t EnvelopeMaxSize = 768000;

// Same length and order, each element sharing its item's bytes.
std::vector<base::Bytes> ItemsAsChunks(const std::vector<Item>& items);
// The reverse conversion, sharing the bytes likewise.
std::vector<Item> ChunksAsItems(const std::vector<base::Bytes>& chunks);

// The item as the text of a YAML string scalar: its bytes as they are.
std::string MarshalYAML(const Item& item);

enum class ItemEncoding : int32_t {
  ItemBinary = 0,
  ItemText = 1,
  ItemJSON = 2,
};

// "ItemBinary", "ItemText", "ItemJSON", or "ItemEncoding(%d)".
std::string ToString(ItemEncoding e);
// "binary", "text", "json", or for other values "encoding(%d)".
std::string MarshalText(ItemEncoding e);
// Reads "binary", "text" or "json" ignoring letter case (Unicode simple case
// folding). Without a match: the error "Invalid ItemEncoding: '<text>'" and
// *e keeps its value.
base::Error UnmarshalText(std::string_view text, ItemEncoding* e);

}  // namespace tovu::record
