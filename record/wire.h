// The binary wire runtime shared by every generated schema record.
//
// The generated encoders and decoders are straight-line code per record; what
// they have in common lives here: varints, length-delimited values, skipping
// of undeclared fields (groups included, without recursion), the Timestamp
// form of points in time, and the end-of-input error that every schema shares.
//
// The low-level routines report failures as a Status code so that each
// schema can turn them into its own error values (ErrorSet): the generated
// code of a schema defines ErrInvalidLength<Schema> and ErrIntOverflow<Schema>
// and its skip<Schema>, encodeVarint<Schema> and sov<Schema> over these
// routines; the end of input is always the shared ErrUnexpectedEOF.
//
// Thread safety: pure functions over caller-owned memory; the error values
// are immutable after static initialisation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"

namespace tovu::record {

// "unexpected EOF": the input ended inside a field. One value shared by every
// decoder of every schema.
extern const base::Error ErrUnexpectedEOF;

namespace wire {

enum class Status : uint8_t {
  kOk,
  kEOF,              // the input ends inside a key, value or skipped field
  kOverflow,         // a varint longer than ten bytes
  kNegativeLength,   // a length that reads as a negative number
  kIllegalWireType6,
  kIllegalWireType7,
};

// The error values one schema reports for the Status codes.
struct ErrorSet {
  const base::Error* negative_length;
  const base::Error* overflow;
};

// The error for a failed Status (never kOk) under a schema's error values.
[[gnu::cold]] base::Error ToError(Status s, const ErrorSet& set);

// Decoder error texts that name a record or field.
[[gnu::cold]] base::Error EndGroupError(std::string_view record);
[[gnu::cold]] base::Error IllegalTagError(std::string_view record, int32_t field, uint32_t wire_type);
[[gnu::cold]] base::Error WrongWireTypeError(uint32_t wire_type, std::string_view field);
// MarshalTo given a buffer shorter than the encoding.
[[gnu::cold]] base::Error ShortBufferError(std::string_view record, size_t have, size_t need);

// ---- Encoding ----

inline size_t VarintSize(uint64_t v) {
  // 1 + floor(log2(v) / 7), with v = 0 taking one byte.
  return static_cast<size_t>(((63 - __builtin_clzll(v | 1)) * 9 + 73) / 64);
}

inline uint8_t* WriteVarint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}

// Size of a length-delimited payload of n bytes with its length prefix.
inline size_t LengthDelimitedSize(size_t n) { return VarintSize(n) + n; }

// The generated encoders write a record backwards, from the end of a buffer
// of exactly Size() bytes towards its start: an embedded record is written
// first and its length prefix after (in front of) it, so the size of every
// inner record is known without computing it again at each level. Each of
// these takes the position just after the bytes to write and returns the
// position of their first byte.

inline uint8_t* WriteVarintBackwards(uint8_t* end, uint64_t v) {
  uint8_t* p = end - VarintSize(v);
  WriteVarint(p, v);
  return p;
}

// The bytes with their length prefix in front.
inline uint8_t* WriteBytesBackwards(uint8_t* end, const void* data, size_t n) {
  uint8_t* p = end - n;
  if (n != 0) std::memcpy(p, data, n);
  return WriteVarintBackwards(p, n);
}

// ---- Decoding ----

Status ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out);

// Reads a varint: at most ten bytes; bits above 63 are dropped. Before each
// byte the ten-byte limit is tested first, then the end of the input.
[[gnu::always_inline]] inline Status ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) [[likely]] {
    out = *p++;
    return Status::kOk;
  }
  return ReadVarintSlow(p, end, out);
}

// Reads the length of a length-delimited value and the value itself:
// a negative length fails with kNegativeLength, one that reaches past `end`
// with kEOF. On success `value` points at the n bytes and p is past them.
[[gnu::always_inline]] inline Status ReadLengthDelimited(const uint8_t*& p, const uint8_t* end,
                                                         const uint8_t*& value, size_t& n) {
  uint64_t len;
  if (Status s = ReadVarint(p, end, len); s != Status::kOk) return s;
  if (static_cast<int64_t>(len) < 0) return Status::kNegativeLength;
  if (len > static_cast<uint64_t>(end - p)) return Status::kEOF;
  value = p;
  n = static_cast<size_t>(len);
  p += n;
  return Status::kOk;
}

// What skipping reports for a length-delimited field outside any group whose
// end lies beyond the input: always kEOF, or kNegativeLength when its byte
// count from the key on does not fit a signed 64-bit number (and kEOF
// otherwise). A schema chooses its rule once (a generator option).
enum class SkipRule : uint8_t {
  kEndOfInput,
  kNegativeCount,
};

// Skips the field whose key starts at `start`; on success `next` is just past
// it. Groups are skipped to their end-of-group key, nested to any depth, with
// a counter instead of recursion; inside a group a field that runs past the
// end is always kEOF.
Status Skip(const uint8_t* start, const uint8_t* end, const uint8_t*& next,
            SkipRule rule = SkipRule::kEndOfInput);

// Counts the occurrences of the given keys (each of a length-delimited field)
// among the fields of one record's encoding, so that a decoder can make room
// for a list's new elements before it decodes them. Counting stops at the
// first field it does not step over (a group, an illegal wire type, a field
// cut short): the decoding pass reports those; the counts are then those of
// the fields before it.
void CountKeys(const uint8_t* p, const uint8_t* end, std::span<const uint64_t> keys, size_t* counts);

// Makes room for `more` new elements at the end of the list, growing its
// capacity at least twofold when it grows at all (so that merging many inputs
// into one record stays linear).
template <class List>
inline void MakeRoom(List& list, size_t more) {
  const size_t free = list.capacity() - list.size();
  if (more <= free) return;
  const size_t want = list.size() + more;
  list.reserve(want > 2 * list.capacity() ? want : 2 * list.capacity());
}

// Items decoded from one input share one copy of it. The copy is made when
// the first non-empty item is added and spans the whole input (items may be
// added in another order than they lie in it), so the decoded record never
// refers to the caller's bytes. Input that is already a shared immutable
// buffer is not copied: the items share it.
class ItemSource {
 public:
  ItemSource(const uint8_t* input, const uint8_t* input_end) : begin_(input), end_(input_end) {}
  explicit ItemSource(const base::Bytes& shared) : begin_(shared.data()), end_(shared.end()), copy_(shared) {}

  // Appends the item of the n bytes at p to the list, built in its place.
  void AppendSlice(std::vector<base::Bytes>& list, const uint8_t* p, size_t n) {
    if (n == 0) {
      list.emplace_back();
      return;
    }
    if (copy_.whole().empty()) Copy();
    list.emplace_back(copy_, static_cast<size_t>(p - begin_), n);
  }

 private:
  void Copy();

  const uint8_t* begin_;
  const uint8_t* end_;
  base::Bytes::Slicer copy_;  // the input's bytes, once shared or copied
};

// Appends the items decoded for one list of a record. The first kHeld are
// held as places in the input and built in the list when the record's
// decoding ends (also when it fails), with one exact reservation, so that a
// short list costs no counting pass over its record; when a list has more,
// the elements of the rest of the record are counted once, then.
class ItemAppender {
 public:
  static constexpr size_t kHeld = 32;

  // `key` is the list's field key; `end` the end of the record's input.
  ItemAppender(std::vector<base::Bytes>& list, ItemSource& source, const uint8_t* end, uint64_t key)
      : list_(list), source_(source), end_(end), key_(key) {}
  ItemAppender(const ItemAppender&) = delete;
  ItemAppender& operator=(const ItemAppender&) = delete;
  ~ItemAppender() { Flush(); }

  // The item of the n bytes at p, the value of the field just read.
  void Append(const uint8_t* p, size_t n) {
    if (held_ == kHeld) Spill(p + n);
    places_[held_++] = Place{p, n};
  }

 private:
  struct Place {
    const uint8_t* p;
    size_t n;
  };

  void Flush() {
    MakeRoom(list_, held_);
    for (size_t i = 0; i < held_; ++i) source_.AppendSlice(list_, places_[i].p, places_[i].n);
    held_ = 0;
  }
  // Makes room for the held items, the one being added and those after it.
  void Spill(const uint8_t* rest) {
    if (!counted_) {
      size_t more = 0;
      CountKeys(rest, end_, std::span<const uint64_t>(&key_, 1), &more);
      MakeRoom(list_, held_ + 1 + more);
      counted_ = true;
    }
    Flush();
  }

  std::vector<base::Bytes>& list_;
  ItemSource& source_;
  const uint8_t* end_;
  const uint64_t key_;
  bool counted_ = false;
  size_t held_ = 0;
  Place places_[kHeld];
};

// ---- Points in time as Timestamp records ----

inline constexpr int64_t kMinTimestampSeconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;  // 9999-12-31T23:59:59Z

struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

inline Timestamp ToTimestamp(const base::Time& t) {
  return Timestamp{t.UnixSeconds(), static_cast<int32_t>(t.Nanosecond())};
}

inline bool InRange(const Timestamp& ts) {
  return ts.seconds >= kMinTimestampSeconds && ts.seconds <= kMaxTimestampSeconds;
}

inline size_t TimestampPayloadSize(const Timestamp& ts) {
  if (!InRange(ts)) return 0;
  size_t n = 0;
  if (ts.seconds != 0) n += 1 + VarintSize(static_cast<uint64_t>(ts.seconds));
  if (ts.nanos != 0) n += 1 + VarintSize(static_cast<uint64_t>(static_cast<int64_t>(ts.nanos)));
  return n;
}

// The length prefix and payload of a point in time; an instant outside
// 0001-01-01 .. 9999-12-31 counts as an empty Timestamp.
inline size_t TimeSize(const base::Time& t) {
  size_t n = TimestampPayloadSize(ToTimestamp(t));
  return VarintSize(n) + n;
}

// The range error of a Timestamp that cannot be encoded, or no error.
base::Error CheckTimestamp(const Timestamp& ts);

// Writes the length prefix and payload of a point in time backwards, ending
// at `end`; returns nullptr and sets err when the instant lies outside the
// encodable range.
uint8_t* WriteTimeBackwards(uint8_t* end, const base::Time& t, base::Error& err);

// Decodes a Timestamp record from n bytes into *out (in UTC). On failure *out
// is left as it was.
base::Error ReadTime(const uint8_t* p, size_t n, base::Time* out);

// "&Timestamp{Seconds:-62135596801, Nanos:0}"
std::string TimestampText(const Timestamp& ts);

}  // namespace wire
}  // namespace tovu::record
