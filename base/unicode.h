// Unicode simple case mapping for texts read without regard to letter case.
//
// Enumeration names, item encodings and similar keywords are read ignoring
// letter case. ToUpperSimple() applies the one-to-one upper-case mapping of
// the Unicode character database character by character (so the dotless i
// and the long s become I and S, while the sharp s stays as it is);
// EqualFoldSimple() compares two texts under simple case folding (so the
// Kelvin sign matches k, but the dotless i does not match i). Texts are
// UTF-8; a byte that does not start a valid UTF-8 sequence is kept as it
// stands and only matches itself.
//
// Thread safety: all functions are pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovu::base {

// The simple upper-case mapping of one character (the character itself when
// it has none).
char32_t ToUpperRune(char32_t r);
// The simple lower-case mapping of one character.
char32_t ToLowerRune(char32_t r);

// Decodes the UTF-8 character that starts at s[i] (i < s.size()) into *out.
// Returns its length in bytes, or 0 when the bytes there are not a valid
// sequence (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, size_t i, char32_t* out);

// The text with every character replaced by its simple upper-case mapping.
std::string ToUpperSimple(std::string_view s);

// True when a and b are equal under Unicode simple case folding.
bool EqualFoldSimple(std::string_view a, std::string_view b);

}  // namespace tovu::base
