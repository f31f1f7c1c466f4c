// Helpers of the generated JSON writers and readers of the schema records
// (the proto3 JSON mapping).
//
// Writing: identifiers as their text form in quotes, points in time as
// RFC 3339 texts in UTC ending in "Z" (0, 3, 6 or 9 fractional digits),
// enumerations by name (a number without a name as the number), 64-bit
// integers as quoted decimals, byte strings as base64.
// Reading: integers given as numbers or as quoted numbers, enumerations by
// their exact name (through the registered name table) or by number, points
// in time at any offset, held in UTC afterwards.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "record/enum.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace tovu::record::record_json {

// ---- Writing ----

// Appends a separating comma unless this is the object's first member, then
// the member's key, given with its quotes and colon ("\"id\":").
inline void AppendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.append(key);
}

void AppendUUID(std::string& out, const UUID& id);
// Fails for instants outside 0001-01-01 .. 9999-12-31 with the range texts
// of the binary form.
base::Error AppendTime(std::string& out, const base::Time& t);
void AppendEnum(std::string& out, int32_t number, const EnumNameTable& names);
void AppendUint64(std::string& out, uint64_t v);  // quoted
void AppendInt64(std::string& out, int64_t v);    // quoted
void AppendUint32(std::string& out, uint32_t v);
void AppendInt32(std::string& out, int32_t v);
void AppendBool(std::string& out, bool v);
void AppendBytes(std::string& out, base::ByteView v);  // base64

// ---- Reading ----
// `field` names the member in error texts. The JSON null is handled by the
// generated code (it leaves a field as it is) before these are called, except
// for identifiers, which read every value through UUID's own JSON form.

base::Error ReadString(const base::json::Value& v, std::string_view field, std::string* out);
base::Error ReadBool(const base::json::Value& v, std::string_view field, bool* out);
base::Error ReadUint64(const base::json::Value& v, std::string_view field, uint64_t* out);
base::Error ReadInt64(const base::json::Value& v, std::string_view field, int64_t* out);
base::Error ReadUint32(const base::json::Value& v, std::string_view field, uint32_t* out);
base::Error ReadInt32(const base::json::Value& v, std::string_view field, int32_t* out);
// Names are looked up in `values` (the enumeration's name-to-number table);
// `enum_name` is its registered name ("tovu.Actor_Kind"), for the error text.
base::Error ReadEnum(const base::json::Value& v, std::string_view field, std::string_view enum_name,
                     const EnumValueTable& values, int32_t* out);
base::Error ReadUUID(const base::json::Value& v, std::string_view field, UUID* out);
base::Error ReadTime(const base::json::Value& v, std::string_view field, base::Time* out);
base::Error ReadBytes(const base::json::Value& v, std::string_view field, base::Bytes* out);
base::Error ReadBytes(const base::json::Value& v, std::string_view field, std::string* out);

// Errors of the generated readers.
[[gnu::cold]] base::Error NotAnObject(const base::json::Value& v, std::string_view type_name);
[[gnu::cold]] base::Error NotAnArray(const base::json::Value& v, std::string_view field);
[[gnu::cold]] base::Error UnknownField(std::string_view key, std::string_view type_name);

}  // namespace tovu::record::record_json
