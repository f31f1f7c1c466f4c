/*
 * Reads, skips and counts the fields of binary records, turns failures into error values, and
 * converts points in time to and from their encoded form. The parsing routines move a position
 * towards the end of the input and answer with a Status; ToError then picks the matching error
 * from the caller's ErrorSet, while the end of input has one value for every caller. ReadTime
 * takes that whole path: it reads a key, decodes or skips the field, and passes a failed Status
 * through ToError with its own set.
 */
#include "record/wire.h"

#include <cstdint>
#include <memory>
#include <string>

#include "base/format.h"

namespace tovu::record {

const base::Error ErrUnexpectedEOF = base::Error::New("unexpected EOF");

namespace wire {

// The overflow and negative-length errors are fetched through the set's pointers, so a caller can
// recognise its own schema's value by comparison. The two wire type errors are built anew on each
// call.
base::Error ToError(Status s, const ErrorSet& set) {
  switch (s) {
    case Status::kOk:
      return nullptr;
    case Status::kEOF:
      return ErrUnexpectedEOF;
    case Status::kOverflow:
      return *set.overflow;
    case Status::kNegativeLength:
      return *set.negative_length;
    case Status::kIllegalWireType6:
      return base::Errorf("proto: illegal wireType %d", 6);
    case Status::kIllegalWireType7:
      return base::Errorf("proto: illegal wireType %d", 7);
  }
  // Reached only by a value outside the enumerators, since every case above returns.
  return ErrUnexpectedEOF;
}

base::Error EndGroupError(std::string_view record) {
  return base::Errorf("proto: %s: wiretype end group for non-group", record);
}

base::Error IllegalTagError(std::string_view record, int32_t field, uint32_t wire_type) {
  return base::Errorf("proto: %s: illegal tag %d (wire type %d)", record, field, wire_type);
}

base::Error WrongWireTypeError(uint32_t wire_type, std::string_view field) {
  return base::Errorf("proto: wrong wireType = %d for field %s", wire_type, field);
}

base::Error ShortBufferError(std::string_view record, size_t have, size_t need) {
  return base::Errorf("proto: %s: buffer of %d bytes is shorter than the encoding (%d bytes)", record, have,
                      need);
}

// Takes what the inline ReadVarint leaves over: empty input and varints of more than one byte. It
// advances a copy of the position, so a failure leaves both p and out as they were. For example
// 0x85 0x01 gives 5 + (1 << 7) = 133.
Status ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  uint64_t v = 0;
  const uint8_t* q = p;
  for (int i = 0;; ++i) {
    // The limit is tested before the end, so ten continuation bytes with nothing after them are an
    // overflow, not a short input.
    if (i == 10) return Status::kOverflow;
    if (q == end) return Status::kEOF;
    const uint8_t b = *q++;
    // The tenth byte is shifted by 63, so only its lowest bit survives.
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) break;
  }
  out = v;
  p = q;
  return Status::kOk;
}

// Each pass of the loop steps over one key and its value, and the loop goes on while a group is
// open. Field numbers are not compared, so an end key of any number closes the innermost group.
// next is written only on success.
Status Skip(const uint8_t* start, const uint8_t* end, const uint8_t*& next, SkipRule rule) {
  const uint8_t* p = start;
  int64_t depth = 0;  // open groups
  do {
    uint64_t key;
    if (Status s = ReadVarint(p, end, key); s != Status::kOk) return s;
    switch (key & 7) {
      case 0: {
        uint64_t ignored;
        if (Status s = ReadVarint(p, end, ignored); s != Status::kOk) return s;
        break;
      }
      case 1:
        if (end - p < 8) return Status::kEOF;
        p += 8;
        break;
      case 2: {
        const uint8_t* value;
        size_t n;
        // ReadLengthDelimited has already moved p past the length when it finds the value cut
        // short, so the place is kept for the second reading.
        const uint8_t* length_at = p;
        if (Status s = ReadLengthDelimited(p, end, value, n); s == Status::kEOF && depth == 0 &&
                                                              rule == SkipRule::kNegativeCount) {
          // Read the length again to tell an overflowing count from a short input.
          uint64_t len = 0;
          const uint8_t* q = length_at;
          // q - start is the size of key and length. A one-byte key with a nine-byte length of
          // INT64_MAX would total INT64_MAX + 10; subtracting on the right side avoids computing
          // that sum.
          if (ReadVarint(q, end, len) == Status::kOk &&
              len > static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(q - start)) {
            return Status::kNegativeLength;
          }
          return s;
        } else if (s != Status::kOk) {
          return s;
        }
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        // Ends the innermost open group; at depth 0 the field is this key alone.
        if (depth > 0) --depth;
        break;
      case 5:
        if (end - p < 4) return Status::kEOF;
        p += 4;
        break;
      case 6:
        return Status::kIllegalWireType6;
      default:
        return Status::kIllegalWireType7;
    }
  } while (depth > 0);
  next = p;
  return Status::kOk;
}

// Adds to counts[i] for keys[i], so the caller must initialise the counts. A key listed twice is
// counted at its first place only.
void CountKeys(const uint8_t* p, const uint8_t* end, std::span<const uint64_t> keys, size_t* counts) {
  while (p < end) {
    // The common case first: a length-delimited field whose key and length
    // take one byte each (a short item, string or record).
    if (end - p >= 2 && (p[0] & 0x87) == 0x02 && p[1] < 0x80) {
      // The mask 0x87 keeps the continuation bit and the wire type: 0x32 & 0x87 is 0x02, so this
      // byte is a complete key and can be compared directly.
      const uint8_t key = p[0];
      const size_t n = p[1];
      if (n > static_cast<size_t>(end - p - 2)) return;
      p += 2 + n;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) {
          ++counts[i];
          break;
        }
      }
      continue;
    }
    uint64_t key;
    if (ReadVarint(p, end, key) != Status::kOk) return;
    switch (key & 7) {
      case 0: {
        uint64_t ignored;
        if (ReadVarint(p, end, ignored) != Status::kOk) return;
        break;
      }
      case 1:
        if (end - p < 8) return;
        p += 8;
        break;
      case 2: {
        const uint8_t* value;
        size_t n;
        if (ReadLengthDelimited(p, end, value, n) != Status::kOk) return;
        for (size_t i = 0; i < keys.size(); ++i) {
          if (keys[i] == key) {
            ++counts[i];
            break;
          }
        }
        break;
      }
      case 5:
        if (end - p < 4) return;
        p += 4;
        break;
      default:
        return;
    }
  }
}

// AppendSlice calls this for a non-empty item only, so there is at least one byte to copy. Copying
// from begin_ on keeps p - begin_ valid as an offset into the copy.
void ItemSource::Copy() {
  const size_t n = static_cast<size_t>(end_ - begin_);
  uint8_t* data = nullptr;
  copy_.Reset(base::Bytes::Allocate(n, data));
  std::memcpy(data, begin_, n);
}

// ---- Timestamps ----

namespace {

// The Timestamp decoder's own error values: the same texts as the schemas',
// distinct values.
const base::Error ErrInvalidLengthTimestamp = base::Error::New("proto: negative length found during unmarshaling");
const base::Error ErrIntOverflowTimestamp = base::Error::New("proto: integer overflow");
const ErrorSet kTimestampErrors{&ErrInvalidLengthTimestamp, &ErrIntOverflowTimestamp};

}  // namespace

std::string TimestampText(const Timestamp& ts) {
  return base::Sprintf("&Timestamp{Seconds:%d, Nanos:%d}", ts.seconds, ts.nanos);
}

base::Error CheckTimestamp(const Timestamp& ts) {
  if (ts.seconds < kMinTimestampSeconds) {
    return base::Errorf("timestamp: %s before 0001-01-01", TimestampText(ts));
  }
  if (ts.seconds > kMaxTimestampSeconds) {
    return base::Errorf("timestamp: %s after 10000-01-01", TimestampText(ts));
  }
  if (ts.nanos < 0 || ts.nanos >= 1000000000) {
    return base::Errorf("timestamp: %s: nanos not in range [0, 1e9)", TimestampText(ts));
  }
  return nullptr;
}

// Nanos are written first because writing runs backwards, which leaves seconds in front. Zero
// fields are omitted, so the Unix epoch is the single length byte 0; 5 seconds and 7 nanos give 04
// 08 05 10 07.
uint8_t* WriteTimeBackwards(uint8_t* end, const base::Time& t, base::Error& err) {
  const Timestamp ts = ToTimestamp(t);
  if (!InRange(ts)) [[unlikely]] {
    err = CheckTimestamp(ts);
    return nullptr;
  }
  uint8_t* p = end;
  if (ts.nanos != 0) {
    p = WriteVarintBackwards(p, static_cast<uint64_t>(static_cast<int64_t>(ts.nanos)));
    *--p = 0x10;
  }
  if (ts.seconds != 0) {
    p = WriteVarintBackwards(p, static_cast<uint64_t>(ts.seconds));
    *--p = 0x08;
  }
  return WriteVarintBackwards(p, static_cast<size_t>(end - p));
}

// Fields are gathered in a local Timestamp, where a repeated field overwrites the earlier one and
// an absent field stays zero. With n = 0 the result is therefore the Unix epoch.
base::Error ReadTime(const uint8_t* p, size_t n, base::Time* out) {
  const uint8_t* end = p + n;
  Timestamp ts;
  while (p < end) {
    // Skip needs the position of the key, which ReadVarint is about to pass.
    const uint8_t* field = p;
    uint64_t key;
    if (Status s = ReadVarint(p, end, key); s != Status::kOk) return ToError(s, kTimestampErrors);
    const uint32_t wire_type = static_cast<uint32_t>(key & 7);
    if (wire_type == 4) return EndGroupError("Timestamp");
    // The number is cut to 32 bits and read as signed: a key of 1 << 34 gives -2147483648, which
    // the next test refuses.
    const int32_t number = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (number <= 0) return IllegalTagError("Timestamp", number, wire_type);
    if (number == 1 || number == 2) {
      if (wire_type != 0) return WrongWireTypeError(wire_type, number == 1 ? "Seconds" : "Nanos");
      uint64_t v;
      if (Status s = ReadVarint(p, end, v); s != Status::kOk) return ToError(s, kTimestampErrors);
      if (number == 1) {
        ts.seconds = static_cast<int64_t>(v);
      } else {
        // Only the low 32 bits count, so the ten-byte encoding of -1 arrives as -1 and is refused
        // by CheckTimestamp.
        ts.nanos = static_cast<int32_t>(static_cast<uint32_t>(v));
      }
      continue;
    }
    const uint8_t* next;
    if (Status s = Skip(field, end, next); s != Status::kOk) return ToError(s, kTimestampErrors);
    p = next;
  }
  if (base::Error err = CheckTimestamp(ts)) return err;
  *out = base::Time::Unix(ts.seconds, ts.nanos);
  return nullptr;
}

}  // namespace wire
}  // namespace tovu::record
