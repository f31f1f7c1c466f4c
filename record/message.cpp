/*
 * Connects whole JSON texts to the record's own virtual JSON methods.
 */
#include "record/message.h"

#include "record/json_writer.h"

namespace tovu::record {

base::Result<std::string> MarshalJSON(const Message& m) { return MarshalJSON(m, JSONWriter{}); }

base::Result<std::string> MarshalJSON(const Message& m, const JSONWriter& writer) {
  std::string out;
  if (base::Error err = m.MarshalJSONTo(out, writer)) return base::Fail(err);
  return out;
}

base::Error UnmarshalJSON(std::string_view text, Message* m) {
  auto value = base::json::Parse(text);
  if (!value) return value.error();
  // Parsing has succeeded by now, so malformed text leaves *m as it was; an error from
  // UnmarshalJSONFrom comes after the reset.
  m->Reset();
  return m->UnmarshalJSONFrom(*value);
}

}  // namespace tovu::record
