// The JSON readers: the base reader (a value it reads compacts to a text that
// reads again and compacts to itself) and the records' JSON form (the first
// byte picks the record of the registry; what reads must write).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "record/message.h"
#include "fuzz/registered_records.h"
#include "record/registry.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovu;
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto v = base::json::Parse(text)) {
    std::string compact;
    base::json::AppendCompact(compact, v->raw);
    auto back = base::json::Parse(compact);
    if (!back) std::abort();
    std::string twice;
    base::json::AppendCompact(twice, back->raw);
    if (twice != compact) std::abort();
    std::string escaped;
    base::json::AppendCompactEscaped(escaped, v->raw);
    if (!base::json::Parse(escaped)) std::abort();
  }
  std::string quoted;
  base::json::AppendString(quoted, text);
  auto s = base::json::Parse(quoted);
  if (!s || s->kind != base::json::Kind::String) std::abort();
  // Valid UTF-8 comes back unchanged.
  if (base::json::ValidUtf8(text) && s->text != text) std::abort();

  const auto& names = fuzz::RegisteredRecords();
  if (names.empty()) return 0;
  auto m = record::NewMessage(names[data[0] % names.size()]);
  if (!m) std::abort();
  if (record::UnmarshalJSON(text, m.get())) return 0;
  (void)record::MarshalJSON(*m);
  return 0;
}
