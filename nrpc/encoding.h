// Payload encodings of the RPC conventions: "protobuf" (the records' binary
// form, the default) and "json" (the proto3 JSON mapping), and the error
// replies of both.
//
// Error replies on the wire:
//   "protobuf": the byte 0x00 followed by the binary form of the Error record
//               (no binary record begins with 0x00, field numbers start at 1);
//   "json":     {"__error__":<the Error record in JSON>} without white space.
//
// Any other encoding name fails every operation with "Invalid encoding: "
// followed by the name.
//
// Thread safety: pure functions; a record may be encoded by several threads
// at once, and decoded by one.
#pragma once

#include <string_view>

#include "record/message.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "nrpc/errors.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::nrpc {

inline constexpr std::string_view kProtobufEncoding = "protobuf";
inline constexpr std::string_view kJSONEncoding = "json";

// "Invalid encoding: <encoding>".
base::Error InvalidEncodingError(std::string_view encoding);

// The payload of `msg` in `encoding`.
base::Result<base::Bytes> Encode(std::string_view encoding, const record::Message& msg);

// Replaces *msg by the record that `data` holds in `encoding` (the record is
// reset first, so nothing of an earlier value survives). "json" refuses
// members that the record does not have.
base::Error Decode(std::string_view encoding, base::ByteView data, record::Message* msg);
// The same over a shared payload (a received message's): the decoded items
// share it instead of a copy.
base::Error Decode(std::string_view encoding, const base::Bytes& data, record::Message* msg);

// Like Decode, but an error reply yields an error carrying its Error record
// (see AsRPCError); a reply that fails to decode yields the decoding error.
// "protobuf": a payload whose first byte is 0x00 is an error reply (the
// empty payload is an empty record). "json": a payload longer than 13 bytes
// that begins with the 13 characters {"__error__": is an error reply.
base::Error DecodeReply(std::string_view encoding, base::ByteView data, record::Message* msg);
base::Error DecodeReply(std::string_view encoding, const base::Bytes& data, record::Message* msg);

// The error reply carrying `rec` in `encoding`.
base::Result<base::Bytes> EncodeErrorReply(std::string_view encoding, const Error& rec);

}  // namespace tovu::nrpc
