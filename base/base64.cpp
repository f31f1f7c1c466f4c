#include "base/base64.h"

#include <array>

#include "base/format.h"

namespace tovu::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

Error Corrupt(size_t offset) { return Errorf("illegal base64 data at input byte %d", offset); }

}  // namespace

std::string Base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<size_t> Base64DecodeTo(std::string_view s, uint8_t* out) {
  size_t n = 0;
  size_t si = 0;
  // Whole quanta of four alphabet characters, as long as no padding or
  // fault is in them; the general loop below reads the rest.
  while (si + 4 <= s.size()) {
    const int8_t a = kDecode[static_cast<unsigned char>(s[si])];
    const int8_t b = kDecode[static_cast<unsigned char>(s[si + 1])];
    const int8_t c = kDecode[static_cast<unsigned char>(s[si + 2])];
    const int8_t d = kDecode[static_cast<unsigned char>(s[si + 3])];
    if ((a | b | c | d) < 0) break;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[n++] = static_cast<uint8_t>(v >> 16);
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    si += 4;
  }
  while (si < s.size()) {
    // One quantum of up to four characters.
    uint32_t vals[4] = {0, 0, 0, 0};
    size_t j = 0;
    for (; j < 4; ++j) {
      if (si == s.size()) {
        // The input ends inside a quantum: padding is missing.
        return Fail(Corrupt(si - j));
      }
      unsigned char c = static_cast<unsigned char>(s[si]);
      ++si;
      int8_t d = kDecode[c];
      if (d >= 0) {
        vals[j] = static_cast<uint32_t>(d);
        continue;
      }
      if (c != '=') return Fail(Corrupt(si - 1));
      // Padding: allowed after two characters ("xx==") or three ("xxx=").
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {
        if (si == s.size()) return Fail(Corrupt(s.size()));
        if (s[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      if (si < s.size()) return Fail(Corrupt(si));  // data after the padding
      break;
    }
    uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
    if (j == 4) {
      out[n++] = static_cast<uint8_t>((v >> 16) & 0xFF);
      out[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
      out[n++] = static_cast<uint8_t>(v & 0xFF);
    } else if (j == 3) {
      // "xxx=": the last character's two low bits are left over.
      if (vals[2] & 0x3) return Fail(Corrupt(si - 2));
      out[n++] = static_cast<uint8_t>((v >> 16) & 0xFF);
      out[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
    } else {
      // "xx==": the second character's four low bits are left over.
      if (vals[1] & 0xF) return Fail(Corrupt(si - 3));
      out[n++] = static_cast<uint8_t>((v >> 16) & 0xFF);
    }
  }
  return n;
}

Result<std::string> Base64Decode(std::string_view s) {
  std::string out(Base64DecodedMaxSize(s.size()), '\0');
  auto n = Base64DecodeTo(s, reinterpret_cast<uint8_t*>(out.data()));
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

}  // namespace tovu::base
