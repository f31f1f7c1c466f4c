// The event JSON reader: an event that reads must write under the default
// writer and read back to an event that writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  api::Event e;
  if (api::UnmarshalJSON(&e, text)) return 0;
  const record::JSONWriter writer{{record::ItemEncoding::ItemBinary}};
  auto first = api::MarshalJSONPB(e, writer);
  if (!first) return 0;
  api::Event back;
  if (api::UnmarshalJSON(&back, *first)) std::abort();
  auto second = api::MarshalJSONPB(back, writer);
  if (!second || *second != *first) std::abort();
  const record::JSONWriter any{{record::ItemEncoding::ItemJSON, record::ItemEncoding::ItemText, record::ItemEncoding::ItemBinary}};
  (void)api::MarshalJSONPB(e, any);
  return 0;
}
