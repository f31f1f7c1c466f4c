#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"

namespace tovu::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one UTF-8 sequence at s[i]; returns its length and the code point,
// or 0 when the bytes there are not a valid sequence (overlong forms,
// surrogates and values past U+10FFFF included).
int DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(i + 1)) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(b(i + 1) & 0x3F) << 12) |
                 (uint32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

// Where the decoded bytes of a string go: a text, a buffer of the caller's,
// or nowhere (the string is only checked).
struct TextSink {
  std::string* out;
  void Append(const char* p, size_t n) { out->append(p, n); }
};
// The output may lie over the string's own text (decoding in place): it
// never passes what was read, but a run may overlap where it goes.
struct BufferSink {
  char* out;
  size_t size = 0;
  void Append(const char* p, size_t n) {
    if (out + size != p) std::memmove(out + size, p, n);
    size += n;
  }
};
struct NoSink {
  void Append(const char*, size_t) {}
};

template <typename Sink>
void AppendUtf8(Sink& out, uint32_t cp) {
  char b[4];
  size_t n = 0;
  if (cp < 0x80) {
    b[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    b[n++] = static_cast<char>(0xC0 | (cp >> 6));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    b[n++] = static_cast<char>(0xE0 | (cp >> 12));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    b[n++] = static_cast<char>(0xF0 | (cp >> 18));
    b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  out.Append(b, n);
}

void AppendUnicodeEscape(std::string& out, uint32_t u) {
  out += "\\u";
  out += kHex[(u >> 12) & 15];
  out += kHex[(u >> 8) & 15];
  out += kHex[(u >> 4) & 15];
  out += kHex[u & 15];
}

// Recursive-descent reader. Recursion is bounded by kMaxDepth, so the stack
// use is bounded whatever the input.
class Parser {
 public:
  // With `decode_strings` false, string values are checked but their text
  // is left empty (keys are always decoded).
  Parser(std::string_view text, bool decode_strings) : s_(text), decode_strings_(decode_strings) {}

  Result<Value> Run() {
    Value v;
    SkipSpace();
    if (Error err = ParseValue(&v, 0)) return Fail(err);
    SkipSpace();
    if (pos_ != s_.size()) return Fail(InvalidChar());
    return v;
  }

  // Reads the whole text as exactly one string into `out`.
  template <typename Sink>
  Error ReadOneString(Sink& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return InvalidChar();
    if (Error err = ParseString(out)) return err;
    if (pos_ != s_.size()) return InvalidChar();
    return nullptr;
  }

 private:
  Error InvalidChar() const {
    if (pos_ >= s_.size()) return Error::New("json: unexpected end of input");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\'') return Errorf("json: invalid character '\\'' at offset %d", pos_);
      return Errorf("json: invalid character '%s' at offset %d", std::string(1, static_cast<char>(c)), pos_);
    }
    std::string hex = "\\x";
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
    return Errorf("json: invalid character '%s' at offset %d", hex, pos_);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  Error ParseValue(Value* v, int depth) {
    if (pos_ >= s_.size()) return InvalidChar();
    size_t start = pos_;
    Error err;
    switch (s_[pos_]) {
      case '{':
        err = ParseObject(v, depth + 1);
        break;
      case '[':
        err = ParseArray(v, depth + 1);
        break;
      case '"':
        v->kind = Kind::String;
        if (decode_strings_) {
          TextSink text{&v->text};
          err = ParseString(text, &v->plain);
        } else {
          NoSink none;
          err = ParseString(none, &v->plain);
        }
        break;
      case 't':
        v->kind = Kind::Bool;
        v->boolean = true;
        err = Literal("true");
        break;
      case 'f':
        v->kind = Kind::Bool;
        err = Literal("false");
        break;
      case 'n':
        v->kind = Kind::Null;
        err = Literal("null");
        break;
      default:
        v->kind = Kind::Number;
        err = ParseNumber();
        break;
    }
    if (err) return err;
    v->raw = s_.substr(start, pos_ - start);
    return nullptr;
  }

  Error Literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size() || s_[pos_] != c) return InvalidChar();
      ++pos_;
    }
    return nullptr;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Error ParseNumber() {
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return InvalidChar();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(s_[pos_])) {
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    } else {
      return InvalidChar();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return InvalidChar();
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size() || !IsDigit(s_[pos_])) return InvalidChar();
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    return nullptr;
  }

  // Reads four hexadecimal digits after "\u".
  Error Hex4(uint32_t* out) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return InvalidChar();
      int h = HexValue(s_[pos_]);
      if (h < 0) return InvalidChar();
      v = v * 16 + static_cast<uint32_t>(h);
      ++pos_;
    }
    *out = v;
    return nullptr;
  }

  // Reads one string (at its opening quote) into `out`, a sink with
  // Append(const char*, size_t): the checks and escapes are the same
  // whatever the sink keeps.
  // *plain (when given) tells whether the string's bytes were its text.
  template <typename Sink>
  Error ParseString(Sink& out, bool* plain = nullptr) {
    ++pos_;  // the opening quote
    for (bool first = true;; first = false) {
      size_t run = PlainRun();
      if (run > 0) {
        out.Append(s_.data() + pos_, run);
        pos_ += run;
      }
      if (pos_ >= s_.size()) return InvalidChar();
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        if (plain != nullptr) *plain = first;
        return nullptr;
      }
      if (c < 0x20) return InvalidChar();
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return InvalidChar();
        char e = s_[pos_];
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            ++pos_;
            uint32_t u = 0;
            if (Error err = Hex4(&u)) return err;
            if (u >= 0xD800 && u <= 0xDBFF) {
              // A high surrogate must be followed by an escaped low one to
              // make one code point; a lone half stands for U+FFFD.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                uint32_t lo = 0;
                if (Error err = Hex4(&lo)) return err;
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                  continue;
                }
                pos_ = save;  // the second escape is read on its own
              }
              AppendUtf8(out, 0xFFFD);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
              AppendUtf8(out, 0xFFFD);
            } else {
              AppendUtf8(out, u);
            }
            continue;
          }
          default:
            return InvalidChar();
        }
        out.Append(&plain, 1);
        ++pos_;
        continue;
      }
      uint32_t cp = 0;
      int n = DecodeUtf8(s_, pos_, &cp);
      if (n == 0) return Errorf("json: invalid UTF-8 in string at offset %d", pos_);
      out.Append(s_.data() + pos_, static_cast<size_t>(n));
      pos_ += static_cast<size_t>(n);
    }
  }

  // The number of bytes from pos_ on that stand for themselves in a string:
  // printable ASCII other than the quote and the backslash.
  size_t PlainRun() const { return PlainStringRun(s_.data() + pos_, s_.size() - pos_, true); }

  Error CheckDepth(int depth) const {
    if (depth > kMaxDepth) return Errorf("json: nesting deeper than %d", kMaxDepth);
    return nullptr;
  }

  Error ParseArray(Value* v, int depth) {
    if (Error err = CheckDepth(depth)) return err;
    v->kind = Kind::Array;
    ++pos_;  // [
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return nullptr;
    }
    while (true) {
      SkipSpace();
      v->elements.emplace_back();
      if (Error err = ParseValue(&v->elements.back(), depth)) return err;
      SkipSpace();
      if (pos_ >= s_.size()) return InvalidChar();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return nullptr;
      }
      return InvalidChar();
    }
  }

  Error ParseObject(Value* v, int depth) {
    if (Error err = CheckDepth(depth)) return err;
    v->kind = Kind::Object;
    ++pos_;  // {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return nullptr;
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return InvalidChar();
      std::string key;
      TextSink key_text{&key};
      if (Error err = ParseString(key_text)) return err;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return InvalidChar();
      ++pos_;
      SkipSpace();
      v->members.emplace_back(std::move(key), Value());
      if (Error err = ParseValue(&v->members.back().second, depth)) return err;
      SkipSpace();
      if (pos_ >= s_.size()) return InvalidChar();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return nullptr;
      }
      return InvalidChar();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool decode_strings_ = true;
};

// The parts of a number's text: its sign, its significant digits (integer and
// fraction digits run together) and the power of ten that scales them.
struct DecimalParts {
  bool negative = false;
  std::string_view intDigits;
  std::string_view fracDigits;
  int64_t exponent = 0;  // saturated far beyond any useful range
};

Result<DecimalParts> SplitNumber(const Value& v) {
  if (v.kind != Kind::Number) return Fail(Error::New("json: value is not a number"));
  std::string_view s = v.raw;
  DecimalParts d;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  size_t a = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  d.intDigits = s.substr(a, i - a);
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t b = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    d.fracDigits = s.substr(b, i - b);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int64_t e = 0;
    while (i < s.size() && IsDigit(s[i])) {
      if (e < 1000000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    d.exponent = neg ? -e : e;
  }
  return d;
}

// The integer magnitude of a number, exactly; fails for a value that is not
// an integer or whose magnitude passes `limit`.
Result<uint64_t> IntegerMagnitude(const DecimalParts& d, uint64_t limit, std::string_view raw) {
  // digits = intDigits followed by fracDigits; value = digits * 10^(exponent - |frac|).
  std::string digits;
  digits.reserve(d.intDigits.size() + d.fracDigits.size());
  digits.append(d.intDigits);
  digits.append(d.fracDigits);
  int64_t scale = d.exponent - static_cast<int64_t>(d.fracDigits.size());
  // Leading zeros carry no value.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return uint64_t{0};
  digits.erase(0, first);
  if (scale < 0) {
    // The last -scale digits are the fraction: they must all be zero.
    uint64_t drop = static_cast<uint64_t>(-scale);
    if (drop >= digits.size()) {
      return Fail(Errorf("json: number %s is not an integer", std::string(raw)));
    }
    for (size_t k = digits.size() - drop; k < digits.size(); ++k) {
      if (digits[k] != '0') return Fail(Errorf("json: number %s is not an integer", std::string(raw)));
    }
    digits.resize(digits.size() - drop);
    scale = 0;
  }
  if (static_cast<int64_t>(digits.size()) + scale > 20) {
    return Fail(Errorf("json: number %s overflows", std::string(raw)));
  }
  uint64_t v = 0;
  for (char c : digits) {
    uint64_t dgt = static_cast<uint64_t>(c - '0');
    if (v > (limit - dgt) / 10) return Fail(Errorf("json: number %s overflows", std::string(raw)));
    v = v * 10 + dgt;
  }
  for (int64_t k = 0; k < scale; ++k) {
    if (v > limit / 10) return Fail(Errorf("json: number %s overflows", std::string(raw)));
    v *= 10;
  }
  return v;
}

// Case folding of one code point for key matching: ASCII letters, and the
// two code points that fold to ASCII letters (Kelvin sign, long s).
uint32_t FoldRune(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Value* Value::Find(std::string_view key) const {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

size_t PlainStringRun(const char* p, size_t n, bool ascii_only) {
  size_t i = 0;
#if defined(__SSE2__)
  // A byte stops the run when it equals a quote or a backslash or, compared
  // as a signed byte, is below `low`: 0x20 when bytes from 0x80 on stop it
  // too (they are negative), else the control characters moved below every
  // other byte by flipping the high bit.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i flip = _mm_set1_epi8(ascii_only ? 0 : static_cast<char>(0x80));
  const __m128i low = _mm_set1_epi8(static_cast<char>(ascii_only ? 0x20 : 0x20 ^ 0x80));
  auto stops = [&](size_t at) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                     _mm_cmplt_epi8(_mm_xor_si128(w, flip), low));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  // Four blocks a step while all are plain, then block by block.
  for (; i + 64 <= n; i += 64) {
    if ((stops(i) | stops(i + 16) | stops(i + 32) | stops(i + 48)) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    if (unsigned m = stops(i); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\' || (ascii_only && c >= 0x80)) break;
  }
  return i;
}

Result<Value> Parse(std::string_view text) { return Parser(text, true).Run(); }

Result<Value> ParseUndecoded(std::string_view text) { return Parser(text, false).Run(); }

Result<size_t> DecodeString(std::string_view raw, char* out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    return Fail(Error::New("json: not a string"));
  }
  Parser p(raw, true);
  BufferSink sink{out};
  if (Error err = p.ReadOneString(sink)) return Fail(err);
  return sink.size;
}

Result<std::string> StringText(const Value& v) {
  if (v.kind != Kind::String) return Fail(Errorf("json: cannot read %s as a string", KindName(v.kind)));
  std::string text;
  Parser p(v.raw, true);
  TextSink sink{&text};
  if (Error err = p.ReadOneString(sink)) return Fail(err);
  return text;
}

Result<uint64_t> ToUint64(const Value& v) {
  auto d = SplitNumber(v);
  if (!d) return Fail(d.error());
  auto mag = IntegerMagnitude(*d, std::numeric_limits<uint64_t>::max(), v.raw);
  if (!mag) return Fail(mag.error());
  if (d->negative) return Fail(Errorf("json: number %s is negative", std::string(v.raw)));
  return *mag;
}

Result<int64_t> ToInt64(const Value& v) {
  auto d = SplitNumber(v);
  if (!d) return Fail(d.error());
  uint64_t limit = d->negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  auto mag = IntegerMagnitude(*d, limit, v.raw);
  if (!mag) return Fail(mag.error());
  if (d->negative) return static_cast<int64_t>(~*mag + 1);
  return static_cast<int64_t>(*mag);
}

Result<double> ToDouble(const Value& v) {
  auto d = SplitNumber(v);
  if (!d) return Fail(d.error());
  double out = 0;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), out);
  if (r.ec == std::errc::result_out_of_range) {
    // Too small underflows to zero; too large is an error. The decimal order
    // of magnitude tells which.
    int64_t order = d->exponent;
    size_t lead = d->intDigits.find_first_not_of('0');
    if (lead != std::string_view::npos) {
      order += static_cast<int64_t>(d->intDigits.size() - lead);
    } else {
      size_t fracLead = d->fracDigits.find_first_not_of('0');
      order -= static_cast<int64_t>(fracLead == std::string_view::npos ? d->fracDigits.size() : fracLead);
    }
    if (order > 0) return Fail(Errorf("json: number %s is out of range", std::string(v.raw)));
    return d->negative ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || r.ptr != v.raw.data() + v.raw.size()) {
    return Fail(Errorf("json: invalid number %s", std::string(v.raw)));
  }
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    int n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      AppendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

namespace {

void Compact(std::string& out, std::string_view raw, bool escape) {
  bool inString = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (inString) {
      if (c == '\\') {
        // Copy the escape and the character it escapes as they stand.
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        continue;
      }
      if (c == '"') inString = false;
      if (escape) {
        if (c == '<' || c == '>' || c == '&') {
          AppendUnicodeEscape(out, static_cast<unsigned char>(c));
          continue;
        }
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          AppendUnicodeEscape(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
          i += 2;
          continue;
        }
      }
      out += c;
      continue;
    }
    if (IsSpace(c)) continue;
    if (c == '"') inString = true;
    out += c;
  }
}

}  // namespace

void AppendCompact(std::string& out, std::string_view raw) { Compact(out, raw, false); }

void AppendCompactEscaped(std::string& out, std::string_view raw) { Compact(out, raw, true); }

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    int n = DecodeUtf8(s, i, &cp);
    if (n == 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ra = 0, rb = 0;
    int na = DecodeUtf8(a, i, &ra);
    int nb = DecodeUtf8(b, j, &rb);
    if (na == 0 || nb == 0) {
      // Invalid bytes only match the same bytes.
      if (a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (FoldRune(ra) != FoldRune(rb)) return false;
    i += static_cast<size_t>(na);
    j += static_cast<size_t>(nb);
  }
  return i == a.size() && j == b.size();
}

}  // namespace tovu::base::json
