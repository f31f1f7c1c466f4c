// The double-quoted string literal of the records' debugging form.
//
// AppendStringLiteral writes a double quote, the text and a double quote.
// Inside, a double quote and a backslash get a backslash before them; bell,
// backspace, form feed, line feed, carriage return, horizontal and vertical
// tab are written \a \b \f \n \r \t \v; any other character below U+0020 as
// \x and two lower-case hexadecimal digits; any other character that is not
// printable as \u and four lower-case hexadecimal digits (\U and eight above
// U+FFFF); a byte that is not part of valid UTF-8 as \x and its two digits.
// Every other character stands unchanged. The literal never holds a line
// feed of its own.
//
// Printable are the Unicode letters, marks, numbers, punctuation and symbols
// and the blank U+0020; the table is generated from the Unicode character
// database by scripts/gen_print_table.py.
//
// This is not the formatter's %q quoting (base/format.h), which keeps its own
// rules.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tovu::base {

// True for a printable character (see above).
bool IsPrintRune(char32_t r);

// Appends the literal of s.
void AppendStringLiteral(std::string& out, std::string_view s);

// The two-character escape that both this literal and the formatter's %q
// give a double quote, a backslash and the seven named control characters
// ("\n" for a line feed); empty for any other character.
std::string_view ShortEscape(char32_t r);

// The lower-case hexadecimal digits by value, as both this literal and the
// formatter write them.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

}  // namespace tovu::base
