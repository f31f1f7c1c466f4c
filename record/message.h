// Message: the interface that every generated schema record implements.
//
// Records are plain structures with public fields (see the generated
// api/tovu.rec.h); this interface lets the RPC layer, the registry and the
// JSON entries handle any record without knowing its type. Records held by
// value call their own members directly; the calls through this interface
// are for generic code.
//
// Binary form: Size() is the exact length of the encoding; MarshalTo writes
// it into a caller's buffer (refusing one shorter than Size()); Marshal
// returns it in one new buffer; Unmarshal merges an encoding into the record
// (call Reset() first to get exactly what the input carries). Items decoded
// by Unmarshal share one copy of the input; UnmarshalShared, given input that
// already is a shared immutable buffer, lets them share that buffer instead.
//
// Thread safety: a record is a value. Several threads may read (encode) one
// record at once; nobody may change it meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace tovu::record {

struct JSONWriter;

// The gzip-compressed FileDescriptorProto of a record's or an enumeration's
// schema file (shared, never changed) and its path inside that file.
struct DescriptorInfo {
  base::ByteView file;
  std::span<const int> path;
};

class Message {
 public:
  virtual ~Message() = default;

  // ---- Binary form ----
  virtual int Size() const = 0;
  virtual base::Result<int> MarshalTo(uint8_t* buf, size_t len) const = 0;
  virtual base::Result<base::Bytes> Marshal() const = 0;
  virtual base::Error Unmarshal(base::ByteView data) = 0;
  // Unmarshal over bytes held by a shared owner. Records that hold items
  // override it; for the others there is nothing to share.
  virtual base::Error UnmarshalShared(const base::Bytes& data) { return Unmarshal(data.view()); }

  // Replaces the record by its zero value.
  virtual void Reset() = 0;
  // The schema name ("tovu.Actor", "tovu.ActorProcessRequest.Input").
  virtual std::string_view FullName() const = 0;

  // ---- JSON form (proto3 mapping) ----
  // Appends the record as one JSON object.
  virtual base::Error MarshalJSONTo(std::string& out, const JSONWriter& writer) const = 0;
  // Reads one JSON value into the record (merging, like Unmarshal).
  virtual base::Error UnmarshalJSONFrom(const base::json::Value& value) = 0;

  // A new zero record of the same type.
  virtual std::unique_ptr<Message> New() const = 0;

  // The marker of the runtime's record interface; it does nothing.
  void ProtoMessage() const {}

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) = default;
};

// The JSON form of a record, written with a default writer (items of events
// as base64) or with the given one.
base::Result<std::string> MarshalJSON(const Message& m);
base::Result<std::string> MarshalJSON(const Message& m, const JSONWriter& writer);

// Resets *m and reads the JSON text into it. Members that name no field of
// the record are refused.
base::Error UnmarshalJSON(std::string_view text, Message* m);

}  // namespace tovu::record
