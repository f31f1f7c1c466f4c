// Small helpers shared by the envelope tests.
#pragma once

#include <string>
#include <vector>

#include "record/uuid.h"
#include "base/bytes.h"
#include "envelope/message.h"

namespace tovu::envelope::testing {

// Unwraps the result without a check, so callers get a plain UUID and have no failure to handle.
inline record::UUID NewID() { return record::UUIDV4().value(); }

inline base::Bytes B(const std::string& s) { return base::Bytes::FromString(s); }

// An empty chunk stays as an empty string, so comparisons also see where zero-length chunks fell.
inline std::vector<std::string> Texts(const std::vector<base::Bytes>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.ToString());
  return out;
}

// Chunks "ab" and "" give {2, 0}.
inline std::vector<size_t> Sizes(const std::vector<base::Bytes>& chunks) {
  std::vector<size_t> out;
  for (const auto& c : chunks) out.push_back(c.size());
  return out;
}

}  // namespace tovu::envelope::testing
