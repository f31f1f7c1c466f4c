#include "record/record_text.h"

#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/literal.h"

namespace tovu::record::record_text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The decimal texts of the byte values followed by a blank, for byte lists:
// four bytes each, of which len count.
struct ByteTexts {
  char text[256][4];
  uint8_t len[256];
  constexpr ByteTexts() : text{}, len{} {
    for (int v = 0; v < 256; ++v) {
      int n = 0;
      if (v >= 100) text[v][n++] = static_cast<char>('0' + v / 100);
      if (v >= 10) text[v][n++] = static_cast<char>('0' + v / 10 % 10);
      text[v][n++] = static_cast<char>('0' + v % 10);
      text[v][n++] = ' ';
      len[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr ByteTexts kByteTexts;

}  // namespace

const base::Error ErrThatNil = base::Error::New("that == nil && this != nil");

void AppendUUID(std::string& out, const UUID& id) {
  char buf[36];
  size_t pos = 0;
  for (int i = 0; i < UUID::kSize; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[pos++] = '-';
    buf[pos++] = kHex[id.bytes[i] >> 4];
    buf[pos++] = kHex[id.bytes[i] & 15];
  }
  out.append(buf, sizeof buf);
}

void AppendTime(std::string& out, const base::Time& t) { out += t.String(); }

void AppendEnum(std::string& out, int32_t number, const EnumNameTable& names) {
  if (auto name = names.Find(number)) {
    out += *name;
  } else {
    AppendInt(out, number);
  }
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendByteList(std::string& out, base::ByteView v) {
  // At most three digits and a blank per byte, and the brackets; written in
  // place without filling the room first (the string grows geometrically),
  // then cut to what was written. Each byte's text goes with its blank in one
  // store of four bytes, which fits: the room left is never below four per
  // byte still to write.
  out.resize_and_overwrite(out.size() + ByteListBound(v.size()), [&v, start = out.size()](char* data, size_t) {
    char* p = data + start;
    *p++ = '[';
    for (const uint8_t b : v) {
      std::memcpy(p, kByteTexts.text[b], 4);
      p += kByteTexts.len[b];
    }
    if (!v.empty()) --p;  // the last blank
    *p++ = ']';
    return static_cast<size_t>(p - data);
  });
}

void AppendHex(std::string& out, uint64_t v) {
  char buf[18];
  buf[0] = '0';
  buf[1] = 'x';
  auto r = std::to_chars(buf + 2, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

void AppendUUIDLiteral(std::string& out, const UUID& id) {
  AppendByteLiteral(out, UUID::kTypeName, base::ByteView(id.bytes.data(), id.bytes.size()));
}

void AppendTimeLiteral(std::string& out, const base::Time& t) {
  out += base::Time::kTypeName;
  out += '{';
  out += t.String();
  out += '}';
}

void AppendByteLiteral(std::string& out, std::string_view type, base::ByteView v) {
  out += type;
  out += '{';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    AppendHex(out, v.data()[i]);
  }
  out += '}';
}

void AppendStringLiteral(std::string& out, std::string_view s) { base::AppendStringLiteral(out, s); }

base::Error FieldDiff(std::string_view field, std::string_view a, std::string_view b) {
  return base::Errorf("%s this(%s) Not Equal that(%s)", field, a, b);
}

base::Error LengthDiff(std::string_view field, size_t a, size_t b) {
  return base::Errorf("%s this(%d) Not Equal that(%d)", field, a, b);
}

base::Error ElementDiff(std::string_view field, size_t i, std::string_view a, std::string_view b) {
  return base::Errorf("%s this[%d](%s) Not Equal that[%d](%s)", field, i, a, i, b);
}

base::Error AbsenceDiff(std::string_view field) {
  return base::Errorf("this.%s != nil && that1.%s == nil", field, field);
}

base::Error NotOfType(std::string_view name) { return base::Errorf("that is not of type *%s", name); }

base::Error ThatIsNil(std::string_view name) {
  return base::Errorf("that is type *%s but is nil && this != nil", name);
}

base::Error ThisIsNil(std::string_view name) {
  return base::Errorf("that is type *%s but is not nil && this == nil", name);
}

}  // namespace tovu::record::record_text
