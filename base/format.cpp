/*
 * Turns values into text for printf-style directives and appends it to the caller's string. Run
 * walks the format, fills a FormatSpec for each directive and calls the erased function of the
 * next argument, which for the basic kinds of value lands in one of the Format functions here.
 * Those choose the text by the verb, then pass it to AppendPadded or, for numbers, to
 * AppendNumber, which apply the width. A verb that does not fit goes to AppendBadVerb instead,
 * which ignores the width. No state is kept between calls.
 */
#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/literal.h"

namespace tovu::base {

// Name, parameters and namespace must match the definition in crypto_init.cpp, or the reference
// below stays unresolved.
void CryptoInitAnchor();
// Keeps crypto_init.cpp in every program that formats text.
// Marked used: an unreferenced static would be dropped by the compiler, and
// with it the reference that pulls crypto_init.cpp out of the library.
[[gnu::used]] static void (*const kCryptoInitAnchor)() = &CryptoInitAnchor;

// Pads with spaces only; the zero flag has no effect here. An unset width is -1, which never
// exceeds the count, so nothing is added.
void AppendPadded(std::string& out, std::string_view s, const FormatSpec& spec) {
  // Width counts characters; count UTF-8 lead bytes.
  int chars = 0;
  // Continuation bytes look like 10xxxxxx and are skipped. An e with an acute accent is C3 A9 and
  // counts once, so width 3 adds two spaces.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  int pad = spec.width > chars ? spec.width - chars : 0;
  if (pad > 0 && !spec.minus) out.append(static_cast<size_t>(pad), ' ');
  out.append(s);
  if (pad > 0 && spec.minus) out.append(static_cast<size_t>(pad), ' ');
}

// Pads a number: zeros go after the sign.
static void AppendNumber(std::string& out, std::string_view digits, bool negative, const FormatSpec& spec,
                         std::string_view prefix = {}) {
  // At most one sign character is written: minus first, then plus, and a space only without the
  // plus flag.
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (spec.plus) {
    sign = "+";
  } else if (spec.space) {
    sign = " ";
  }
  // Sign, prefix and digits are ASCII, so bytes can stand for characters here.
  int len = static_cast<int>(sign.size() + prefix.size() + digits.size());
  int pad = spec.width > len ? spec.width - len : 0;
  // The minus flag switches zero padding off, since zeros on the right would change the number.
  // With %#08x, 255 has prefix 0x and digits ff, so four zeros go between them: 0x0000ff.
  if (pad > 0 && spec.zero && !spec.minus) {
    out += sign;
    out += prefix;
    out.append(static_cast<size_t>(pad), '0');
    out += digits;
    return;
  }
  if (pad > 0 && !spec.minus) out.append(static_cast<size_t>(pad), ' ');
  out += sign;
  out += prefix;
  out += digits;
  if (pad > 0 && spec.minus) out.append(static_cast<size_t>(pad), ' ');
}

static std::string UnsignedDigits(uint64_t v, int base, bool upper) {
  // The longest result is 64 binary digits, so the conversion cannot run out of room and its error
  // code needs no check. No terminator is written, hence the string built from two pointers.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return s;
}

void AppendBadVerb(std::string& out, const FormatSpec& spec, std::string_view type, std::string_view value) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

// Takes the sign apart from the magnitude, so that one routine covers the full range of both
// int64_t and uint64_t.
static void FormatInteger(std::string& out, uint64_t magnitude, bool negative, const FormatSpec& spec,
                          std::string_view type) {
  std::string digits;
  std::string_view prefix;
  switch (spec.verb) {
    case 'd':
    case 'v':
    case 's':
    case 'u':
      digits = UnsignedDigits(magnitude, 10, false);
      break;
    case 'x':
      digits = UnsignedDigits(magnitude, 16, false);
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      digits = UnsignedDigits(magnitude, 16, true);
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      digits = UnsignedDigits(magnitude, 8, false);
      if (spec.sharp) prefix = "0";
      break;
    case 'b':
      digits = UnsignedDigits(magnitude, 2, false);
      break;
    case 'q': {
      // A quoted character, as for a rune.
      std::string s;
      // Negative values and those above 0x10FFFF leave s empty and print as two single quotes.
      if (!negative && magnitude < 0x110000) {
        uint32_t c = static_cast<uint32_t>(magnitude);
        if (c < 0x80) {
          s += static_cast<char>(c);
        } else if (c < 0x800) {
          // 0xE9 gives C3 (C0 with the top bits, 3) and A9 (80 with the low six bits, 29 hex).
          s += static_cast<char>(0xC0 | (c >> 6));
          s += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          // Surrogates are encoded here as well, but AppendQuoted refuses them as characters and
          // prints the bytes: 0xD800 becomes \xed\xa0\x80.
          s += static_cast<char>(0xE0 | (c >> 12));
          s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          s += static_cast<char>(0xF0 | (c >> 18));
          s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      std::string q;
      AppendQuoted(q, s);
      // AppendQuoted writes a double quote at each end, so both positions exist even when s is
      // empty.
      q.front() = '\'';
      q.back() = '\'';
      AppendPadded(out, q, spec);
      return;
    }
    default: {
      std::string v = negative ? "-" : "";
      v += UnsignedDigits(magnitude, 10, false);
      AppendBadVerb(out, spec, type, v);
      return;
    }
  }
  // Precision is a minimum number of digits, filled before the width is applied: 42 with %8.5d
  // becomes 00042 and then gets three spaces in front.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  AppendNumber(out, digits, negative, spec, prefix);
}

void FormatSigned(std::string& out, int64_t v, const FormatSpec& spec, std::string_view type) {
  bool neg = v < 0;
  // Negates in unsigned arithmetic, because -v would overflow for the smallest int64_t; here that
  // value gives 2^63. For -5 the complement is 4, plus 1 is 5.
  uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);
  FormatInteger(out, mag, neg, spec, type);
}

void FormatUnsigned(std::string& out, uint64_t v, const FormatSpec& spec, std::string_view type) {
  FormatInteger(out, v, false, spec, type);
}

void FormatFloat(std::string& out, double v, const FormatSpec& spec, std::string_view type) {
  // The largest double has 309 digits before the point, so the default six decimals fit. A large
  // precision may not; to_chars then reports an error, handled after the switch.
  char buf[512];
  // Reads the sign bit rather than testing v < 0, so negative zero keeps its minus. The sign is
  // taken off because AppendNumber must place it before any zeros.
  bool neg = std::signbit(v);
  double mag = neg ? -v : v;
  std::to_chars_result r{};
  switch (spec.verb) {
    case 'f':
      r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed, spec.precision >= 0 ? spec.precision : 6);
      break;
    case 'e':
      r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific,
                        spec.precision >= 0 ? spec.precision : 6);
      break;
    case 'v':
    case 's':
    case 'g':
      if (spec.precision >= 0) {
        r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::general, spec.precision);
      } else {
        // Shortest form; large and small magnitudes in exponent form.
        if (mag != 0 && (mag < 1e-4 || mag >= 1e21)) {
          // 1e21 prints as 1e+21 and 0.00001 as 1e-05. Infinity comes here too, while NaN fails
          // both comparisons and takes the other branch.
          r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
        } else {
          r = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::fixed);
        }
      }
      break;
    default: {
      // Converts v itself, not mag, since AppendBadVerb adds no sign.
      char tmp[64];
      auto t = std::to_chars(tmp, tmp + sizeof tmp, v);
      AppendBadVerb(out, spec, type, std::string_view(tmp, static_cast<size_t>(t.ptr - tmp)));
      return;
    }
  }
  if (r.ec != std::errc()) {
    AppendPadded(out, "%!(BADFLOAT)", spec);
    return;
  }
  AppendNumber(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), neg, spec);
}

void FormatBool(std::string& out, bool v, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 't':
      AppendPadded(out, v ? "true" : "false", spec);
      return;
    default:
      AppendBadVerb(out, spec, "bool", v ? "true" : "false");
  }
}

// Writes two digits for every byte, keeping leading zeros (10 becomes 0a), unlike UnsignedDigits.
static void AppendHex(std::string& out, ByteView v, bool upper) {
  for (uint8_t b : v) {
    char hi = kLowerHexDigits[b >> 4];
    char lo = kLowerHexDigits[b & 15];
    if (upper) {
      if (hi >= 'a') hi = static_cast<char>(hi - 'a' + 'A');
      if (lo >= 'a') lo = static_cast<char>(lo - 'a' + 'A');
    }
    out += hi;
    out += lo;
  }
}

// Decodes one UTF-8 character at s[i]; returns its length or 0 when invalid.
static int DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int n;
  uint32_t v;
  uint32_t min;
  // The lead byte gives the length and the first payload bits; min is the smallest code point that
  // needs that length.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a sequence cut short.
  if (i + static_cast<size_t>(n) > s.size()) return 0;
  for (int k = 1; k < n; ++k) {
    unsigned char d = b(i + static_cast<size_t>(k));
    if ((d & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses overlong forms, such as C0 80, which decodes to 0 and is below 0x80, as well as
  // surrogates and values beyond Unicode.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    int n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      // Escapes just this one byte and tries again at the next, so a broken sequence does not
      // swallow valid characters after it.
      out += "\\x";
      out += kLowerHexDigits[c >> 4];
      out += kLowerHexDigits[c & 15];
      ++i;
      continue;
    }
    if (n == 1) {
      // A short escape takes precedence over the \x form used for the other control characters.
      if (std::string_view e = ShortEscape(c); !e.empty()) {
        out += e;
      } else if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        out += kLowerHexDigits[c >> 4];
        out += kLowerHexDigits[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xAD) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

void FormatText(std::string& out, std::string_view v, const FormatSpec& spec) {
  // Cuts before quoting or hex conversion, so %.2x of abc prints 6162.
  if (spec.precision >= 0) {
    // Precision truncates to that many characters.
    size_t i = 0;
    int chars = 0;
    while (i < v.size() && chars < spec.precision) {
      uint32_t cp;
      int n = DecodeUtf8(v, i, &cp);
      // An invalid byte counts as one character, so the loop moves on at every step.
      i += n ? static_cast<size_t>(n) : 1;
      ++chars;
    }
    v = v.substr(0, i);
  }
  switch (spec.verb) {
    case 's':
    case 'v':
      if (spec.verb == 'v' && spec.sharp) {
        std::string q;
        AppendQuoted(q, v);
        AppendPadded(out, q, spec);
      } else {
        AppendPadded(out, v, spec);
      }
      return;
    case 'q': {
      std::string q;
      AppendQuoted(q, v);
      // Padding after quoting makes the quotes and escapes count toward the width: %6q of ab gets
      // two spaces.
      AppendPadded(out, q, spec);
      return;
    }
    case 'x':
    case 'X': {
      std::string h;
      AppendHex(h, ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()), spec.verb == 'X');
      AppendPadded(out, h, spec);
      return;
    }
    default:
      AppendBadVerb(out, spec, "string", v);
  }
}

void FormatBytes(std::string& out, ByteView v, const FormatSpec& spec) {
  std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
  switch (spec.verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatText(out, s, spec);
      return;
    case 'v':
    case 'd': {
      // Bytes 1 and 255 print as [1 255], or with the sharp flag as []byte{0x1, 0xff}. The list is
      // built apart so that the width applies to the whole.
      std::string t = spec.sharp ? "[]byte{" : "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) t += spec.sharp ? ", " : " ";
        if (spec.sharp) {
          t += "0x";
          t += UnsignedDigits(v[i], 16, false);
        } else {
          t += UnsignedDigits(v[i], 10, false);
        }
      }
      t += spec.sharp ? "}" : "]";
      AppendPadded(out, t, spec);
      return;
    }
    default:
      AppendBadVerb(out, spec, "[]byte", s);
  }
}

void FormatError(std::string& out, const Error& v, const FormatSpec& spec) {
  // Success prints as <nil> whatever the verb, where Message() would give an empty text.
  if (!v) {
    AppendPadded(out, "<nil>", spec);
    return;
  }
  std::string m = v.Message();
  switch (spec.verb) {
    case 's':
    case 'v':
    case 'q':
    case 'x':
    case 'X':
      if (spec.verb == 'v' && spec.sharp) {
        std::string t = "&errors.errorString{s:";
        AppendQuoted(t, m);
        t += "}";
        AppendPadded(out, t, spec);
        return;
      }
      FormatText(out, m, spec);
      return;
    default:
      AppendBadVerb(out, spec, "error", m);
  }
}

void FormatStringer(std::string& out, std::string_view text, std::string_view gostring, const FormatSpec& spec,
                    std::string_view type) {
  switch (spec.verb) {
    case 's':
    case 'q':
    case 'x':
    case 'X':
      FormatText(out, text, spec);
      return;
    case 'v':
      // Bypasses FormatText, so a precision shortens %s but not %v, and gostring is printed
      // without added quotes.
      AppendPadded(out, spec.sharp ? gostring : text, spec);
      return;
    default:
      AppendBadVerb(out, spec, type, text);
  }
}

void AppendDuration(std::string& out, int64_t nanos) {
  // Like 72h3m0.5s, 1.5s, 150ms, 2us, 0s.
  if (nanos == 0) {
    out += "0s";
    return;
  }
  bool neg = nanos < 0;
  // Unsigned negation again, so that the smallest int64_t has a valid magnitude.
  uint64_t u = neg ? (~static_cast<uint64_t>(nanos) + 1) : static_cast<uint64_t>(nanos);
  std::string s;
  auto frac = [](uint64_t v, int prec, std::string& dst) -> uint64_t {
    // Writes v's low prec digits as a fraction, dropping trailing zeros.
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int d = static_cast<int>(v % 10);
      // Digits come from the right, and writing starts at the first non-zero one, which keeps
      // inner zeros: 1050 with prec 3 gives .05 and returns 1.
      print = print || d != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
      v /= 10;
    }
    if (print) dst = "." + digits;
    return v;
  };
  if (u < 1000000000ULL) {
    std::string unit;
    int prec;
    if (u < 1000) {
      s = std::to_string(u) + "ns";
      out += neg ? "-" + s : s;
      return;
    } else if (u < 1000000) {
      prec = 3;
      // The micro sign in UTF-8, two bytes but one character.
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string f;
    uint64_t whole = frac(u, prec, f);
    s = std::to_string(whole) + f + unit;
  } else {
    std::string f;
    // 1500000000 leaves 1 second and the fraction .5, printed as 1.5s.
    uint64_t secs = frac(u, 9, f);
    uint64_t h = secs / 3600;
    uint64_t m = (secs / 60) % 60;
    uint64_t sec = secs % 60;
    if (h > 0) s += std::to_string(h) + "h";
    // Zero minutes are still written after hours: 3605 seconds give 1h0m5s.
    if (h > 0 || m > 0) s += std::to_string(m) + "m";
    s += std::to_string(sec) + f + "s";
  }
  if (neg) out += '-';
  out += s;
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // An undecodable name is returned unchanged. On success the buffer comes from malloc and belongs
  // to this function, so it is copied and then freed.
  if (status != 0 || d == nullptr) return name;
  std::string s(d);
  std::free(d);
  return s;
}

namespace fmt_detail {

void Run(std::string& out, std::string_view f, std::span<const FormatArg> args) {
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // The grammar read from here on must stay in step with CountDirectives in format.h, which
    // counts the arguments at compile time. A leading 0 is taken as a flag, so %08d means zero
    // padding and width 8.
    FormatSpec spec;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') {
        spec.minus = true;
      } else if (fl == '+') {
        spec.plus = true;
      } else if (fl == '#') {
        spec.sharp = true;
      } else if (fl == '0') {
        spec.zero = true;
      } else if (fl == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      spec.width = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') spec.width = spec.width * 10 + (f[i++] - '0');
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so %.f prints no decimals.
      spec.precision = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') spec.precision = spec.precision * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = f[i++];
    // Handled before an argument is taken, as CountDirectives does not count %% either.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      // Unreachable for formats checked at compile time.
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    // The function casts ptr back to the type MakeFormatArg saw. Only the address is held, so the
    // argument must live until this call returns.
    a.fn(out, a.ptr, spec);
  }
}

}  // namespace fmt_detail
}  // namespace tovu::base
