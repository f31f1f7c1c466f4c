/*
 * Wraps an Error record in an error value and gets it back, so a record taken from a reply can be
 * passed on unchanged by ToErrorRecord.
 */
#include "nrpc/errors.h"

#include "base/format.h"

namespace tovu::nrpc {

std::string ErrorTypeName(Error_Type type) {
  auto name = Error_Type_name.Find(static_cast<int32_t>(type));
  return name ? std::string(*name) : std::string();
}

std::string RPCError::ErrorText() const {
  return base::Sprintf("%s error: %s", ErrorTypeName(rec.Type), rec.Message);
}

base::Error NewRPCError(Error rec) { return base::MakeValueError(RPCError{std::move(rec)}); }

// The pointer leads into the value that `err` carries; copy the record to keep it longer.
const Error* AsRPCError(const base::Error& err) {
  const RPCError* v = base::ErrorValue<RPCError>(err);
  return v != nullptr ? &v->rec : nullptr;
}

Error ToErrorRecord(const base::Error& err) {
  if (const Error* rec = AsRPCError(err)) return *rec;
  Error rec;
  rec.Type = Error_Type::CLIENT;
  rec.Message = err.Message();
  return rec;
}

}  // namespace tovu::nrpc
