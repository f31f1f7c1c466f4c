/*
 * Passes records through a type-erased std::any to and from their binary form. Both directions
 * first settle the empty holder, then test for a record pointer by exact type, and leave the
 * actual coding to the record itself.
 */
#include "tools/protobuf_encoder.h"

#include <memory>
#include <string>

#include "record/message.h"

namespace tovu::tools {

base::Error ProtobufEncoder::Decode(std::string_view, base::ByteView data, std::any* target) const {
  if (target == nullptr) return ErrInvalidProtoMsgDecode;
  if (!target->has_value()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing.
  if (auto* rec = std::any_cast<record::Message*>(target); rec != nullptr && *rec != nullptr) {
    (*rec)->Reset();
    // The old contents are already gone if this fails.
    return (*rec)->Unmarshal(data);
  }
  return ErrInvalidProtoMsgDecode;
}

base::Result<base::Bytes> ProtobufEncoder::Encode(std::string_view, const std::any& value) const {
  if (!value.has_value()) return base::Bytes();
  const record::Message* rec = nullptr;
  // any_cast does not add const, so both pointer types need their own test.
  if (auto* c = std::any_cast<const record::Message*>(&value)) {
    rec = *c;
  } else if (auto* m = std::any_cast<record::Message*>(&value)) {
    rec = *m;
  }
  if (rec == nullptr) return base::Fail(ErrInvalidProtoMsgEncode);
  return rec->Marshal();
}

void RegisterProtobufEncoder() {
  nrpc::RegisterPayloadEncoder(std::string(kProtobufEncoderName), std::make_shared<ProtobufEncoder>());
}

}  // namespace tovu::tools
