/*
 * Each writer appends one JSON value to a string the caller owns, and each reader checks the kind
 * of a parsed value, converts it and stores it through a pointer. Integers of both widths and
 * numeric enumerations are read by ReadInteger, while decimal output and the parts of a time are
 * written by AppendDigits. Readers assign to their target as the last step, so a failed read
 * leaves the field as it was; ReadUUID is the exception, since the identifier's parser stores
 * bytes as it goes.
 */
#include "record/record_json.h"

#include <charconv>
#include <limits>

#include "record/wire.h"
#include "base/base64.h"
#include "base/format.h"

namespace tovu::record::record_json {

namespace json = base::json;
using base::Error;
using base::Errorf;

namespace {

using json::KindName;

// The message carries the value's own source text, so a caller sees exactly what was refused,
// quotes included.
Error WrongKind(const json::Value& v, std::string_view field, const char* want) {
  return Errorf("json: cannot read %s %s into field %s (want %s)", KindName(v.kind), std::string(v.raw), field,
                want);
}

// Digits come out lowest first, so they collect in buf and are copied backwards. The width is a
// minimum that pads with zeros: 7 at width 2 gives "07", and 2024 at width 2 stays "2024". A
// 64-bit value needs at most 20 digits; width must not exceed the 24 bytes of buf.
void AppendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 || n < width);
  while (n > 0) out.push_back(buf[--n]);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years that begin in March the leap day comes last, so month
  // lengths follow one formula. Day 0 becomes 719468, which is era 4, day 135080 of the era, year
  // 369 of the era and day 306 of that year, and so 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative days are
  // lowered first to round down; otherwise doe would be negative and wrap when made unsigned.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365, which keeps yoe within 0 to 399 even on the
  // last day of an era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five months from there has 153 days. Day 306
  // gives mp 10, which is January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began the March before, so the civil year is one
  // higher.
  if (m <= 2) ++y;
}

// A number value, or a string holding one (the mapping accepts both).
base::Result<json::Value> NumberOf(const json::Value& v, std::string_view field) {
  if (v.kind == json::Kind::Number) return v;
  if (v.kind == json::Kind::String) {
    auto inner = json::Parse(v.text);
    // The text must parse to a number itself: "12" in quotes passes, while "true" in quotes parses
    // but falls through to the error.
    if (inner && inner->kind == json::Kind::Number) return *std::move(inner);
  }
  return base::Fail(WrongKind(v, field, "number"));
}

// Values in the input outlive this call, but a quoted number is parsed from
// v.text; the parsed Value borrows it, so reading happens while v lives.
template <class T>
Error ReadInteger(const json::Value& v, std::string_view field, T* out) {
  auto num = NumberOf(v, field);
  if (!num) return num.error();
  if constexpr (std::is_signed_v<T>) {
    auto r = json::ToInt64(*num);
    if (!r) return r.error();
    // The conversion is done at 64 bits and narrowed only after this check. For int32_t,
    // 2147483648 converts well but is refused here instead of wrapping to a negative number.
    if (*r < std::numeric_limits<T>::min() || *r > std::numeric_limits<T>::max()) {
      return Errorf("json: number %s out of range for field %s", std::string(v.raw), field);
    }
    *out = static_cast<T>(*r);
  } else {
    auto r = json::ToUint64(*num);
    if (!r) return r.error();
    if (*r > std::numeric_limits<T>::max()) {
      return Errorf("json: number %s out of range for field %s", std::string(v.raw), field);
    }
    *out = static_cast<T>(*r);
  }
  return nullptr;
}

}  // namespace

void AppendUUID(std::string& out, const UUID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id.bytes[i] >> 4]);
    out.push_back(kHex[id.bytes[i] & 15]);
  }
  out.push_back('"');
}

Error AppendTime(std::string& out, const base::Time& t) {
  const wire::Timestamp ts = wire::ToTimestamp(t);
  // This comes before the first append, so a time out of range leaves out unchanged. It also keeps
  // the year positive and within four digits for the code below.
  if (Error err = wire::CheckTimestamp(ts)) return err;
  int64_t days = ts.seconds / 86400;
  int64_t secs = ts.seconds % 86400;
  // The remainder takes the sign of the dividend, so times before 1970 borrow a day. Second -1
  // becomes day -1 and second 86399, written as 1969-12-31T23:59:59Z.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  CivilFromDays(days, year, month, day);
  out.push_back('"');
  AppendDigits(out, static_cast<uint64_t>(year), 4);
  out.push_back('-');
  AppendDigits(out, month, 2);
  out.push_back('-');
  AppendDigits(out, day, 2);
  out.push_back('T');
  AppendDigits(out, static_cast<uint64_t>(secs / 3600), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(secs / 60 % 60), 2);
  out.push_back(':');
  AppendDigits(out, static_cast<uint64_t>(secs % 60), 2);
  if (ts.nanos != 0) {
    // 3, 6 or 9 digits, as few as the value needs.
    uint64_t frac = static_cast<uint64_t>(ts.nanos);
    // Drops groups of three zeros from the end: 500000000 shrinks to 500 with 3 digits and prints
    // ".500". A value of 1500 keeps all 9 digits and prints ".000001500", where the padding holds
    // the place value.
    int digits = 9;
    while (digits > 3 && frac % 1000 == 0) {
      frac /= 1000;
      digits -= 3;
    }
    out.push_back('.');
    AppendDigits(out, frac, digits);
  }
  out.append("Z\"");
  return nullptr;
}

void AppendEnum(std::string& out, int32_t number, const EnumNameTable& names) {
  // The name is copied between the quotes without escaping, so table names must be plain text.
  if (auto name = names.Find(number)) {
    out.push_back('"');
    out.append(*name);
    out.push_back('"');
    return;
  }
  AppendInt32(out, number);
}

// Quoted because many JSON readers hold numbers as doubles, which are exact only up to 2^53.
void AppendUint64(std::string& out, uint64_t v) {
  out.push_back('"');
  AppendDigits(out, v, 1);
  out.push_back('"');
}

void AppendInt64(std::string& out, int64_t v) {
  out.push_back('"');
  if (v < 0) out.push_back('-');
  // Negates in unsigned arithmetic, since the lowest int64_t has no positive counterpart and
  // negating it as signed would overflow. That value yields 9223372036854775808 after the minus
  // sign.
  AppendDigits(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v), 1);
  out.push_back('"');
}

void AppendUint32(std::string& out, uint32_t v) { AppendDigits(out, v, 1); }

void AppendInt32(std::string& out, int32_t v) {
  if (v < 0) out.push_back('-');
  // A value of -5 widens to 2^64 - 5, and subtracting that from 0 gives 5.
  AppendDigits(out, v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v), 1);
}

void AppendBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

void AppendBytes(std::string& out, base::ByteView v) {
  out.push_back('"');
  out.append(base::Base64Encode(v));
  out.push_back('"');
}

Error ReadString(const json::Value& v, std::string_view field, std::string* out) {
  if (v.kind != json::Kind::String) return WrongKind(v, field, "string");
  *out = v.text;
  return nullptr;
}

Error ReadBool(const json::Value& v, std::string_view field, bool* out) {
  if (v.kind != json::Kind::Bool) return WrongKind(v, field, "bool");
  *out = v.boolean;
  return nullptr;
}

Error ReadUint64(const json::Value& v, std::string_view field, uint64_t* out) { return ReadInteger(v, field, out); }
Error ReadInt64(const json::Value& v, std::string_view field, int64_t* out) { return ReadInteger(v, field, out); }
Error ReadUint32(const json::Value& v, std::string_view field, uint32_t* out) { return ReadInteger(v, field, out); }
Error ReadInt32(const json::Value& v, std::string_view field, int32_t* out) { return ReadInteger(v, field, out); }

Error ReadEnum(const json::Value& v, std::string_view field, std::string_view enum_name,
               const EnumValueTable& values, int32_t* out) {
  if (v.kind == json::Kind::String) {
    // A string is taken only as a name, so a quoted number such as "3" fails unless the table has
    // that name, unlike in the integer readers.
    if (auto number = values.Find(v.text)) {
      *out = *number;
      return nullptr;
    }
    return Errorf("unknown value %q for enum %s", std::string(v.raw), enum_name);
  }
  // The number is not looked up in the table, so values without a name are kept and AppendEnum
  // writes them back as numbers.
  if (v.kind == json::Kind::Number) return ReadInteger(v, field, out);
  return WrongKind(v, field, "enumeration name or number");
}

Error ReadUUID(const json::Value& v, std::string_view /*field*/, UUID* out) {
  // Passes the source text with its quotes, because UnmarshalJSON strips the outer two bytes
  // itself.
  return out->UnmarshalJSON(v.raw);
}

Error ReadTime(const json::Value& v, std::string_view field, base::Time* out) {
  if (v.kind != json::Kind::String) return WrongKind(v, field, "RFC 3339 time string");
  auto t = base::Time::ParseRFC3339(v.text);
  if (!t) return Errorf("bad Timestamp: %s", t.error().Message());
  // The range applies to the instant, not to the written date: 0001-01-01T00:00:00+01:00 lies an
  // hour before the first allowed instant and is refused.
  if (Error err = wire::CheckTimestamp(wire::ToTimestamp(*t))) return err;
  // A Timestamp holds the instant alone: like the binary form, the JSON form
  // reads into UTC whatever offset the text was written with.
  *out = t->UTC();
  return nullptr;
}

Error ReadBytes(const json::Value& v, std::string_view field, std::string* out) {
  if (v.kind != json::Kind::String) return WrongKind(v, field, "base64 string");
  auto bytes = base::Base64Decode(v.text);
  if (!bytes) return bytes.error();
  *out = *std::move(bytes);
  return nullptr;
}

Error ReadBytes(const json::Value& v, std::string_view field, base::Bytes* out) {
  std::string s;
  // Decoding goes through the string overload, so both accept the same texts and return the same
  // errors.
  if (Error err = ReadBytes(v, field, &s)) return err;
  *out = base::Bytes::FromString(s);
  return nullptr;
}

Error NotAnObject(const json::Value& v, std::string_view type_name) {
  return Errorf("json: cannot read %s %s into %s (want object)", KindName(v.kind), std::string(v.raw), type_name);
}

Error NotAnArray(const json::Value& v, std::string_view field) { return WrongKind(v, field, "array"); }

Error UnknownField(std::string_view key, std::string_view type_name) {
  return Errorf("unknown field %q in %s", key, type_name);
}

}  // namespace tovu::record::record_json
