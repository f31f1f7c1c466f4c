// Typed printf-style formatting.
//
//   std::string s = Sprintf("actor %s: %d items", name, n);
//   Error err = Errorf("Invalid encoding: %s", enc);
//
// Directives: %s and %v (a value's text form), %d (decimal integer), %x
// (lower-case hexadecimal; bytes of a text), %f (six decimals), %q (a double
// quoted, escaped text), %T (the name of the value's type), %#v (a detailed
// form showing the value's kind and contents), %% (a percent sign). Flags
// '-', '+', '#', '0' and ' ', a width and a precision may stand between the
// percent sign and the verb.
//
// The format must be a string literal: FormatString is built at compile time
// and its directives are counted against the arguments there, so a format can
// never come from outside text and never reads past its arguments. A verb that
// does not fit its argument prints "%!d(string=abc)" instead of failing.
//
// A type takes part by any of (first match wins):
//   - a member `void Format(std::string& out, const FormatSpec& spec) const`;
//   - a member `std::string String() const` (and optionally DebugString() or
//     GoString() for %#v); a null pointer to such a type prints what its
//     static `String(const T*)` gives, when it has one (records: "nil");
//   - for enumerations, a function `ToString(E)` found by argument lookup.
// Its %T name is a static member `kTypeName` when present.
//
// Thread safety: all functions are pure.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tovu::base {

struct FormatSpec {
  char verb = 'v';
  bool minus = false;  // pad on the right
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int precision = -1;
};

namespace fmt_detail {

// Counts the directives of a format (not counting %%); -1 when malformed.
consteval int CountDirectives(std::string_view f) {
  int n = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() && (f[i] == '-' || f[i] == '+' || f[i] == '#' || f[i] == '0' || f[i] == ' ')) ++i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    if (i >= f.size()) return -1;
    char v = f[i];
    if (v == '%') continue;
    if (v != 's' && v != 'v' && v != 'd' && v != 'x' && v != 'X' && v != 'f' && v != 'q' && v != 'T' &&
        v != 't' && v != 'c' && v != 'g' && v != 'e' && v != 'o' && v != 'b' && v != 'p' && v != 'u') {
      return -1;
    }
    ++n;
  }
  return n;
}

void FormatStringError(const char*);  // never defined: reached only on a bad format

}  // namespace fmt_detail

// A format text checked at compile time against the argument types Args.
template <class... Args>
class FormatString {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& s) : text_(s) {  // NOLINT: implicit by design
    int n = fmt_detail::CountDirectives(text_);
    if (n < 0) fmt_detail::FormatStringError("malformed format directive");
    if (n != static_cast<int>(sizeof...(Args))) {
      fmt_detail::FormatStringError("format directives do not match the arguments");
    }
  }
  constexpr std::string_view get() const { return text_; }

 private:
  std::string_view text_;
};

template <class... Args>
using FormatStr = FormatString<std::type_identity_t<Args>...>;

// ---- Value formatting ------------------------------------------------------

// Appends `s` padded to the spec's width.
void AppendPadded(std::string& out, std::string_view s, const FormatSpec& spec);
// Appends s as a double-quoted text with escapes (\n, \t, \", \\, \x.., \u....).
void AppendQuoted(std::string& out, std::string_view s);
// Appends a duration in the form 1h2m3.5s, 150ms, 0s.
void AppendDuration(std::string& out, int64_t nanos);
// Appends "%!v(type=value)" for a verb that does not fit.
void AppendBadVerb(std::string& out, const FormatSpec& spec, std::string_view type, std::string_view value);

void FormatSigned(std::string& out, int64_t v, const FormatSpec& spec, std::string_view type);
void FormatUnsigned(std::string& out, uint64_t v, const FormatSpec& spec, std::string_view type);
void FormatFloat(std::string& out, double v, const FormatSpec& spec, std::string_view type);
void FormatBool(std::string& out, bool v, const FormatSpec& spec);
void FormatText(std::string& out, std::string_view v, const FormatSpec& spec);
void FormatBytes(std::string& out, ByteView v, const FormatSpec& spec);
void FormatError(std::string& out, const Error& v, const FormatSpec& spec);
// A value that only has a text form (String()): %s %v %q %x work on the text.
void FormatStringer(std::string& out, std::string_view text, std::string_view gostring, const FormatSpec& spec,
                    std::string_view type);

std::string Demangle(const char* name);

template <class T>
struct TypeNameOf {
  static std::string Get() {
    if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
    } else {
      return Demangle(typeid(T).name());
    }
  }
};
#define TOVU_FMT_TYPENAME(T, N) \
  template <>                   \
  struct TypeNameOf<T> {        \
    static std::string Get() { return N; } \
  };
TOVU_FMT_TYPENAME(bool, "bool")
TOVU_FMT_TYPENAME(char, "int8")
TOVU_FMT_TYPENAME(signed char, "int8")
TOVU_FMT_TYPENAME(unsigned char, "uint8")
TOVU_FMT_TYPENAME(short, "int16")
TOVU_FMT_TYPENAME(unsigned short, "uint16")
TOVU_FMT_TYPENAME(int, "int")
TOVU_FMT_TYPENAME(unsigned, "uint")
TOVU_FMT_TYPENAME(long, "int64")
TOVU_FMT_TYPENAME(unsigned long, "uint64")
TOVU_FMT_TYPENAME(long long, "int64")
TOVU_FMT_TYPENAME(unsigned long long, "uint64")
TOVU_FMT_TYPENAME(float, "float32")
TOVU_FMT_TYPENAME(double, "float64")
TOVU_FMT_TYPENAME(std::string, "string")
TOVU_FMT_TYPENAME(std::string_view, "string")
TOVU_FMT_TYPENAME(const char*, "string")
TOVU_FMT_TYPENAME(char*, "string")
TOVU_FMT_TYPENAME(Error, "error")
TOVU_FMT_TYPENAME(Bytes, "[]byte")
#undef TOVU_FMT_TYPENAME
template <class T>
struct TypeNameOf<T*> {
  static std::string Get() { return "*" + TypeNameOf<std::remove_cv_t<T>>::Get(); }
};
template <class T>
struct TypeNameOf<std::vector<T>> {
  static std::string Get() { return "[]" + TypeNameOf<T>::Get(); }
};
template <class T>
struct TypeNameOf<std::optional<T>> {
  static std::string Get() { return "*" + TypeNameOf<T>::Get(); }
};
template <size_t N>
struct TypeNameOf<char[N]> {
  static std::string Get() { return "string"; }
};

template <class T>
std::string TypeName() {
  return TypeNameOf<std::remove_cvref_t<T>>::Get();
}

template <class T>
concept HasFormatMember = requires(const T& v, std::string& out, const FormatSpec& s) { v.Format(out, s); };
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoStringMember = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasDebugStringMember = requires(const T& v) {
  { v.DebugString() } -> std::convertible_to<std::string>;
};
// A static text form for a null pointer (the schema records have one).
template <class T>
concept HasNullableString = requires(const T* p) {
  { T::String(p) } -> std::convertible_to<std::string>;
};
template <class T>
concept HasAdlToString = std::is_enum_v<T> && requires(T v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec);

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& spec) {
  using U = std::remove_cvref_t<T>;
  if (spec.verb == 'T') {
    AppendPadded(out, TypeName<U>(), spec);
  } else if constexpr (HasFormatMember<U>) {
    v.Format(out, spec);
  } else if constexpr (std::is_same_v<U, bool>) {
    FormatBool(out, v, spec);
  } else if constexpr (std::is_enum_v<U>) {
    using I = std::underlying_type_t<U>;
    if constexpr (HasAdlToString<U>) {
      if (spec.verb == 'd' || spec.verb == 'x' || spec.verb == 'X') {
        FormatSigned(out, static_cast<int64_t>(static_cast<I>(v)), spec, TypeName<U>());
      } else {
        std::string s = ToString(v);
        FormatStringer(out, s, s, spec, TypeName<U>());
      }
    } else {
      FormatSigned(out, static_cast<int64_t>(static_cast<I>(v)), spec, TypeName<U>());
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    FormatSigned(out, static_cast<int64_t>(v), spec, TypeName<U>());
  } else if constexpr (std::is_integral_v<U>) {
    FormatUnsigned(out, static_cast<uint64_t>(v), spec, TypeName<U>());
  } else if constexpr (std::is_floating_point_v<U>) {
    FormatFloat(out, static_cast<double>(v), spec, TypeName<U>());
  } else if constexpr (std::is_same_v<U, Error>) {
    FormatError(out, v, spec);
  } else if constexpr (std::is_same_v<U, Bytes>) {
    FormatBytes(out, v.view(), spec);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    FormatText(out, std::string_view(v), spec);
  } else if constexpr (requires { typename U::rep; typename U::period; v.count(); }) {
    std::string s;
    AppendDuration(s, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    if (spec.verb == 'd') {
      FormatSigned(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count(), spec, "time.Duration");
    } else {
      FormatStringer(out, s, s, spec, "time.Duration");
    }
  } else if constexpr (HasStringMember<U>) {
    if constexpr (HasDebugStringMember<U>) {
      if (spec.verb == 'v' && spec.sharp) {
        AppendPadded(out, v.DebugString(), spec);
        return;
      }
    }
    std::string s = v.String();
    if constexpr (HasGoStringMember<U>) {
      if (spec.verb == 'v' && spec.sharp) {
        AppendPadded(out, v.GoString(), spec);
        return;
      }
    }
    FormatStringer(out, s, s, spec, TypeName<U>());
  } else if constexpr (std::is_pointer_v<U>) {
    if (v == nullptr) {
      using P = std::remove_cv_t<std::remove_pointer_t<U>>;
      if constexpr (HasNullableString<P>) {
        AppendPadded(out, P::String(static_cast<const P*>(nullptr)), spec);
      } else {
        AppendPadded(out, "<nil>", spec);
      }
    } else {
      FormatValue(out, *v, spec);
    }
  } else if constexpr (requires { typename U::element_type; v.get(); }) {  // smart pointers
    if (!v) {
      AppendPadded(out, "<nil>", spec);
    } else {
      FormatValue(out, *v, spec);
    }
  } else if constexpr (requires { v.has_value(); *v; }) {  // optional
    if (!v.has_value()) {
      using P = std::remove_cvref_t<decltype(*v)>;
      if constexpr (HasNullableString<P>) {
        AppendPadded(out, P::String(static_cast<const P*>(nullptr)), spec);
      } else {
        AppendPadded(out, "<nil>", spec);
      }
    } else {
      FormatValue(out, *v, spec);
    }
  } else if constexpr (requires { v.begin(); v.end(); v.size(); }) {  // lists
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, spec);
    }
    out += ']';
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted");
  }
}

// One erased argument.
struct FormatArg {
  const void* ptr;
  void (*fn)(std::string&, const void*, const FormatSpec&);
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  return FormatArg{&v, [](std::string& out, const void* p, const FormatSpec& s) {
                     FormatValue(out, *static_cast<const T*>(p), s);
                   }};
}

namespace fmt_detail {
// Runs a format that was checked at compile time over erased arguments.
void Run(std::string& out, std::string_view format, std::span<const FormatArg> args);
}  // namespace fmt_detail

// Appends the formatted text to out.
template <class... Args>
void AppendF(std::string& out, FormatStr<Args...> format, const Args&... args) {
  const FormatArg list[sizeof...(Args) + 1] = {MakeFormatArg(args)..., FormatArg{nullptr, nullptr}};
  fmt_detail::Run(out, format.get(), std::span<const FormatArg>(list, sizeof...(Args)));
}

template <class... Args>
std::string Sprintf(FormatStr<Args...> format, const Args&... args) {
  std::string out;
  AppendF<Args...>(out, format, args...);
  return out;
}

// A new formatted error value.
template <class... Args>
Error Errorf(FormatStr<Args...> format, const Args&... args) {
  return Error::New(Sprintf<Args...>(format, args...));
}

// The text form of one value as %v prints it.
template <class T>
std::string ToText(const T& v) {
  std::string out;
  FormatValue(out, v, FormatSpec{});
  return out;
}

}  // namespace tovu::base
