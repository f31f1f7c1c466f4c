// The registry of named payload encoders of NATS connections.
//
// An encoder turns values into message payloads and back for the subjects
// of an encoded connection. Values travel as std::any: an empty std::any is
// "no value"; a record travels as `const record::Message*` (encoding) or
// `record::Message*` (decoding target).
//
// Thread safety: the registry may be used from any thread; encoders must be
// safe for concurrent use.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu::nrpc {

class PayloadEncoder {
 public:
  virtual ~PayloadEncoder() = default;
  // Reads `data` into the value `target` refers to.
  virtual base::Error Decode(std::string_view subject, base::ByteView data, std::any* target) const = 0;
  // The payload for `value`.
  virtual base::Result<base::Bytes> Encode(std::string_view subject, const std::any& value) const = 0;
};

// Registers `encoder` under `name`, replacing an earlier one.
void RegisterPayloadEncoder(std::string name, std::shared_ptr<const PayloadEncoder> encoder);

// The encoder registered under `name`, or nullptr.
std::shared_ptr<const PayloadEncoder> FindPayloadEncoder(std::string_view name);

}  // namespace tovu::nrpc
