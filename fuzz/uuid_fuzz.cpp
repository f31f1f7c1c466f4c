// UUID text: what parses writes a text form that parses to the same
// identifier; the partial reader never fails where the whole reader succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "record/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto u = record::UUIDFromString(text);
  auto [partial, err] = record::UUIDFromStringPartial(text);
  if (u.has_value() == static_cast<bool>(err)) std::abort();
  record::UUID j;
  (void)j.UnmarshalJSON(text);
  (void)j.Unmarshal(base::ByteView(data, size));
  if (!u) return 0;
  if (partial != *u) std::abort();
  auto back = record::UUIDFromString(u->String());
  if (!back || *back != *u) std::abort();
  record::UUID from_json;
  if (from_json.UnmarshalJSON(u->MarshalJSON()) || from_json != *u) std::abort();
  return 0;
}
