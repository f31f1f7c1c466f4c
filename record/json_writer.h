// JSONWriter: the settings of one writer of the records' JSON form.
//
// A writer carries the list of item encodings it prefers for events (the
// first that fits every item of an event is used). A writer without a list, or
// with an empty one, uses ItemBinary alone. Each writer is used by one thread
// at a time; writing never changes its settings.
#pragma once

#include <vector>

#include "record/item.h"

namespace tovu::record {

struct JSONWriter {
  std::vector<ItemEncoding> encodings;
};

// The writer's preference list, or {ItemBinary} when it has none.
inline std::vector<ItemEncoding> getMarshalerEncodings(const JSONWriter& w) {
  if (w.encodings.empty()) return {ItemEncoding::ItemBinary};
  return w.encodings;
}

inline void setMarshalerEncodings(JSONWriter& w, std::vector<ItemEncoding> encodings) {
  w.encodings = std::move(encodings);
}

}  // namespace tovu::record
