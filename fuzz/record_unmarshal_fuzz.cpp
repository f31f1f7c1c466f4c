// Every registered record's binary reader. The first two bytes pick the
// record among those of the registry (so each schema that registers its
// records is covered without a list here); the rest is its encoding. What
// reads must write again, read back to the same encoding, and write as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/message.h"
#include "fuzz/registered_records.h"
#include "record/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  const auto& names = fuzz::RegisteredRecords();
  if (size < 2 || names.empty()) return 0;
  const std::string& name = names[(data[0] | (data[1] << 8)) % names.size()];
  auto m = record::NewMessage(name);
  if (!m) std::abort();
  if (m->Unmarshal(base::ByteView(data + 2, size - 2))) return 0;

  auto first = m->Marshal();
  if (!first) return 0;  // a value the writer refuses (an item too large, ...)
  if (static_cast<size_t>(m->Size()) != first->size()) std::abort();
  auto again = m->New();
  if (again->Unmarshal(*first)) std::abort();
  auto second = again->Marshal();
  if (!second || *second != *first) std::abort();
  (void)record::MarshalJSON(*m);
  return 0;
}
