// What the codec tests share: wire bytes written by hand (varints, keys,
// length-delimited fields, time payloads), views of bytes for the decoders,
// our encoding of a record with its size checked, identifiers of known
// bytes, and libprotobuf's deterministic encoding of a reference message.
//
//   Bytes in = Cat({{0x0A}, Varint(3), {1, 2, 3}});   // == Field(0x0A, {1, 2, 3})
//   EXPECT_EQ(DecodeError(m, in), "");
//
// Header-only test helper; single-threaded.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include "base/bytes.h"
#include "record/message.h"
#include "record/uuid.h"

namespace tovu::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline base::ByteView View(const Bytes& b) { return base::ByteView(b.data(), b.size()); }
inline base::ByteView View(std::string_view s) {
  return base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The text of the error decoding `in` into m; empty on success.
inline std::string DecodeError(record::Message& m, const Bytes& in) {
  base::Error err = m.Unmarshal(View(in));
  return err ? err.Message() : "";
}

inline Bytes Varint(uint64_t v) {
  Bytes out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

inline Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// A length-delimited field with the given key holding `payload`.
inline Bytes Field(uint8_t key, const Bytes& payload) { return Cat({{key}, Varint(payload.size()), payload}); }

// The seconds and nanos fields of a Timestamp payload.
inline Bytes Seconds(int64_t s) { return Cat({{0x08}, Varint(static_cast<uint64_t>(s))}); }
inline Bytes Nanos(int32_t n) { return Cat({{0x10}, Varint(static_cast<uint64_t>(static_cast<int64_t>(n)))}); }

// Our encoding of m; fails the test when it cannot be made or its length is
// not the size m reports.
inline Bytes Encoded(const record::Message& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
  if (!b) return {};
  EXPECT_EQ(static_cast<size_t>(m.Size()), b->size());
  return Bytes(b->begin(), b->end());
}

// The identifier of the bytes first, first + 1, ..., first + 15.
inline record::UUID Id(uint8_t first) {
  record::UUID id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(first + i);
  return id;
}

inline Bytes Raw(const record::UUID& id) { return Bytes(id.bytes.begin(), id.bytes.end()); }

// libprotobuf's encoding of m, deterministic.
inline std::string Serialize(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

}  // namespace tovu::testing
