// A small JSON reader and writer that keeps the text of every value.
//
// Parse() builds a tree of Values over the input: each Value remembers the
// exact bytes it was read from (raw), so a value can be handed on as it stood
// in the input. Nesting is bounded (kMaxDepth); deeper input is an error, so
// reading never exhausts the stack. The tree borrows the input text: keep the
// text alive while the tree is used. ParseUndecoded() builds the same tree
// without copying the text of string values: for large inputs whose strings
// are then decoded once, straight into the buffers that keep them
// (DecodeString).
//
// The writer side appends JSON strings with the escapes this system writes
// (the standard ones, plus <, >, & as \u003c, \u003e, \u0026 and U+2028,
// U+2029 as \u2028, \u2029), and compacts a JSON text by dropping the white
// space between its tokens.
//
// Thread safety: pure functions; a Value tree is read-only after Parse.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tovu::base::json {

inline constexpr int kMaxDepth = 128;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  std::string_view raw;   // the value's bytes in the input, without surrounding white space
  bool boolean = false;   // Kind::Bool
  std::string text;       // Kind::String: the decoded text (UTF-8); empty after ParseUndecoded
  bool plain = false;     // Kind::String: its bytes between the quotes are its text (no escape, ASCII only)
  std::vector<Value> elements;                         // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in input order

  // Declared here and defined in json.cpp, where Value is complete: a member
  // that holds pairs of Value cannot have its special members made inline
  // while Value is still incomplete (clang refuses it).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  // The first member with exactly this key, or nullptr.
  const Value* Find(std::string_view key) const;
};

// The name of a kind as error texts write it ("null", "string", "object"...).
const char* KindName(Kind k);

// Parses exactly one JSON value (white space around it allowed). Errors name
// the offset: "json: invalid character 'x' at offset 7", "json: unexpected end
// of input", "json: nesting deeper than 128".
Result<Value> Parse(std::string_view text);

// As Parse, with every string checked the same way, but string values keep
// `text` empty (object keys are decoded). Read them with StringText or
// DecodeString.
Result<Value> ParseUndecoded(std::string_view text);

// The decoded text of a string value, read from its raw bytes (so it serves
// trees of Parse and of ParseUndecoded alike). Fails for other kinds.
Result<std::string> StringText(const Value& v);

// Decodes `raw`, exactly one JSON string with its quotes (a string value's
// raw bytes), into `out`, which must have room for raw.size() - 2 bytes: the
// decoded text is never longer than that. `out` may be raw.data() + 1, to
// decode the string over its own text. Gives the decoded length; fails
// as Parse would for an invalid string, having written at most that room.
Result<size_t> DecodeString(std::string_view raw, char* out);

// Reads a number value as an unsigned 64-bit integer; fails for fractions,
// exponents that do not give an integer, negatives and overflow.
Result<uint64_t> ToUint64(const Value& v);
// Reads a number value as a signed 64-bit integer.
Result<int64_t> ToInt64(const Value& v);
// Reads a number value as a double.
Result<double> ToDouble(const Value& v);

// Appends s as a JSON string with this system's escapes. Invalid UTF-8 bytes
// are written as U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Appends the JSON text `raw` (one valid value) without white space between
// tokens; strings are copied unchanged.
void AppendCompact(std::string& out, std::string_view raw);

// As AppendCompact, and inside strings <, >, & and U+2028, U+2029 are
// written with the escapes of AppendString.
void AppendCompactEscaped(std::string& out, std::string_view raw);

// True when an object key matches a field name without regard to letter
// case. Meant for ASCII field names: ASCII letters fold, and so do the two
// non-ASCII code points that fold to ASCII letters under simple case folding
// (the Kelvin sign to k, the long s to s).
bool EqualFoldKey(std::string_view a, std::string_view b);

// True when s holds valid UTF-8.
bool ValidUtf8(std::string_view s);

// The number of bytes at the start of p[0, n) that can stand in a string as
// they are: neither a quote, a backslash nor a control character, and, when
// `ascii_only`, below 0x80 (bytes from 0x80 on are then left for a UTF-8
// check). Sixteen bytes are looked at a time where the processor allows.
size_t PlainStringRun(const char* p, size_t n, bool ascii_only);

}  // namespace tovu::base::json
