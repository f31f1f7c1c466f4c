// The "protobuf" payload encoder: records in their binary form.
//
// Encode: no value gives an empty payload; a record (`const record::Message*`
// or `record::Message*` in the std::any) its binary form; anything else
// ErrInvalidProtoMsgEncode. Decode: a target `record::Message*` is reset and
// filled from the payload; an empty std::any (a holder of any type) takes
// nothing and is no error; anything else ErrInvalidProtoMsgDecode.
//
// Thread safety: the encoder has no state.
#pragma once

#include "base/error.h"
#include "nrpc/payload_encoders.h"

namespace tovu::tools {

inline const base::Error ErrInvalidProtoMsgEncode =
    base::Error::New("nats: Invalid protobuf proto.Message object passed to encode");
inline const base::Error ErrInvalidProtoMsgDecode =
    base::Error::New("nats: Invalid protobuf proto.Message object passed to decode");

class ProtobufEncoder final : public nrpc::PayloadEncoder {
 public:
  base::Error Decode(std::string_view subject, base::ByteView data, std::any* target) const override;
  base::Result<base::Bytes> Encode(std::string_view subject, const std::any& value) const override;
};

// The name the encoder is registered under.
inline constexpr std::string_view kProtobufEncoderName = "protobuf";

// Registers a ProtobufEncoder under "protobuf". Called once at start-up,
// after InstallReplyInboxRule.
void RegisterProtobufEncoder();

}  // namespace tovu::tools
