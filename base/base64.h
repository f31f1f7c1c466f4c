// Standard base64 (RFC 4648 alphabet, with padding).
//
// Decoding is strict: the input length must be a multiple of four, padding
// must stand where it belongs, no character outside the alphabet (no line
// breaks, no white space) is allowed, and the bits that padding leaves over
// must be zero. A fault is reported with the offset of the first byte that
// cannot be read: "illegal base64 data at input byte 3".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tovu::base {

std::string Base64Encode(ByteView data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::string> Base64Decode(std::string_view text);

// The most bytes that decoding `text_size` characters can give.
inline size_t Base64DecodedMaxSize(size_t text_size) { return text_size / 4 * 3; }

// Decodes `text` into `out`, which has room for
// Base64DecodedMaxSize(text.size()) bytes; gives the decoded length. Faults
// are those of Base64Decode (out then holds a part of the bytes).
Result<size_t> Base64DecodeTo(std::string_view text, uint8_t* out);

}  // namespace tovu::base
