// The pieces of the records' text forms and comparisons.
//
// Every generated record has four operations built from these pieces:
//   - String(): the one-line text form, "&Name{Field:value,...}", fields in
//     field-number order, values unquoted;
//   - DebugString(): the debugging form, "&api.Name{Field: literal,\n...}",
//     fields in declaration order, values in the debugging literal notation
//     (strings quoted, unsigned numbers in hexadecimal, enumerations by
//     number);
//   - Equal(): field-by-field equality in declaration order, stopping at the
//     first difference and allocating nothing;
//   - VerboseEqual(): the same walk, with an error that names the first
//     difference ("Kind this(WORKER) Not Equal that(EMITTER)").
// Each has a static form that takes a record pointer which may be null
// ("nil" for both text forms). A record held by value in a list prints in its
// plain value form, "{value value ...}" in declaration order.
//
// Credential fields (marked in the schema) show kMask in place of their value
// in every text, whatever the value; comparisons use the real values.
//
// The argument of Equal and VerboseEqual has one of four shapes:
//   - nullptr: no value at all;
//   - a pointer to a record of the receiver's type (may be null), an
//     optional record of that type (absent is null), or a pointer to a
//     Message whose record has that type;
//   - a record of the receiver's type given by value (also seen through a
//     Message reference);
//   - anything else, a pointer (null or not) to a record of another type
//     included: never equal.
//
// Thread safety: pure functions over values that nobody changes meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "record/enum.h"
#include "record/message.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace tovu::record::record_text {

// What stands in place of a credential's value in every text form.
inline constexpr std::string_view kMask = "<redacted>";

// ---- One-line text form and plain value form ----

// The 36-character text form.
void AppendUUID(std::string& out, const UUID& id);
// "2020-03-02 12:00:00.5 +0000 UTC" in the value's own zone.
void AppendTime(std::string& out, const base::Time& t);
// The value's name, or its decimal number when it has none.
void AppendEnum(std::string& out, int32_t number, const EnumNameTable& names);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
inline void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }
// "[", the byte values in decimal separated by one blank, "]".
void AppendByteList(std::string& out, base::ByteView v);

// Bounds of the lengths of these texts, for sizing a record's text once.
inline constexpr size_t ByteListBound(size_t bytes) { return bytes * 4 + 2; }
inline size_t TimeTextBound(const base::Time& t) { return 64 + t.Zone().size(); }
inline size_t EnumTextBound(int32_t number, const EnumNameTable& names) {
  auto name = names.Find(number);
  return name ? name->size() : 11;
}

// ---- Debugging notation ----

// "0x" and lower-case hexadecimal digits without leading zeros ("0x0").
void AppendHex(std::string& out, uint64_t v);
// "api.UUID{0x0, 0x1, ...}".
void AppendUUIDLiteral(std::string& out, const UUID& id);
// "time.Time{" and the date-time text "}": one line naming the instant and
// its zone.
void AppendTimeLiteral(std::string& out, const base::Time& t);
// type, "{", the bytes in hexadecimal separated by ", ", "}" ("api.Item{}").
void AppendByteLiteral(std::string& out, std::string_view type, base::ByteView v);
// The double-quoted literal of a text (see base/literal.h).
void AppendStringLiteral(std::string& out, std::string_view s);

// ---- Difference texts of VerboseEqual ----

// "<field> this(<a>) Not Equal that(<b>)".
base::Error FieldDiff(std::string_view field, std::string_view a, std::string_view b);
// The same with the lengths of two lists.
base::Error LengthDiff(std::string_view field, size_t a, size_t b);
// "<field> this[<i>](<a>) Not Equal that[<i>](<b>)".
base::Error ElementDiff(std::string_view field, size_t i, std::string_view a, std::string_view b);
// "this.<field> != nil && that1.<field> == nil".
base::Error AbsenceDiff(std::string_view field);

// The fixed error for a present receiver and no argument at all.
extern const base::Error ErrThatNil;
// "that is not of type *<name>".
base::Error NotOfType(std::string_view name);
// "that is type *<name> but is nil && this != nil".
base::Error ThatIsNil(std::string_view name);
// "that is type *<name> but is not nil && this == nil".
base::Error ThisIsNil(std::string_view name);

// ---- Argument shapes ----

enum class Shape { kNone, kRecord, kOther };

template <class R>
struct Argument {
  Shape shape;
  const R* record;  // for kRecord; may be null
};

template <class R, class T>
Argument<R> Classify(const T& that) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_null_pointer_v<U>) {
    return {Shape::kNone, nullptr};
  } else if constexpr (std::is_same_v<U, R>) {
    return {Shape::kRecord, &that};
  } else if constexpr (std::is_same_v<U, std::optional<R>>) {
    return {Shape::kRecord, that ? &*that : nullptr};
  } else if constexpr (std::is_same_v<U, Message>) {
    if (const R* r = dynamic_cast<const R*>(&that)) return {Shape::kRecord, r};
    return {Shape::kOther, nullptr};
  } else if constexpr (std::is_pointer_v<U>) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_same_v<P, R>) {
      return {Shape::kRecord, that};
    } else if constexpr (std::is_same_v<P, Message>) {
      // A null Message pointer has no type: it is no value at all.
      if (that == nullptr) return {Shape::kNone, nullptr};
      if (const R* r = dynamic_cast<const R*>(that)) return {Shape::kRecord, r};
      return {Shape::kOther, nullptr};
    } else {
      return {Shape::kOther, nullptr};
    }
  } else {
    return {Shape::kOther, nullptr};
  }
}

// The record's name in difference texts ("ActorProcessRequest_Input").
template <class R>
constexpr std::string_view NameOf() {
  constexpr std::string_view t = R::kTypeName;
  return t.substr(t.find('.') + 1);
}

template <class R, class T>
bool Equal(const R* self, const T& that) {
  const Argument<R> a = Classify<R>(that);
  switch (a.shape) {
    case Shape::kNone:
      return self == nullptr;
    case Shape::kOther:
      return false;
    case Shape::kRecord:
      break;
  }
  if (a.record == nullptr) return self == nullptr;
  if (self == nullptr) return false;
  return self->Equal(*a.record);
}

template <class R, class T>
base::Error VerboseEqual(const R* self, const T& that) {
  const Argument<R> a = Classify<R>(that);
  switch (a.shape) {
    case Shape::kNone:
      return self == nullptr ? base::Error() : ErrThatNil;
    case Shape::kOther:
      return NotOfType(NameOf<R>());
    case Shape::kRecord:
      break;
  }
  if (a.record == nullptr) return self == nullptr ? base::Error() : ThatIsNil(NameOf<R>());
  if (self == nullptr) return ThisIsNil(NameOf<R>());
  return self->VerboseEqual(*a.record);
}

}  // namespace tovu::record::record_text
