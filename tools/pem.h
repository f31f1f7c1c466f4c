// PEM blocks: encoding DER bytes as PEM text, decoding PEM text, and
// ReadPEM, which takes a configuration entry's value (PEM text or the path of
// a file holding it) and returns the DER bytes of its first block.
//
// Error texts never hold key material: ReadPEM prints an entry's value only
// when it names an existing file (and then not for an "EC PRIVATE KEY", nor
// a value that holds a private key or spans several lines); otherwise it
// prints the label the caller gave for the entry.
//
// Thread safety: pure functions (ReadPEM reads files).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tovu::tools {

struct PEMBlock {
  std::string type;  // "CERTIFICATE", "EC PRIVATE KEY", ...
  base::Bytes der;
};

// One PEM block of `type` holding `der`, without headers, ending with a line
// feed.
std::string EncodePEM(std::string_view type, base::ByteView der);

// The first PEM block of `text` (text before it is passed over), or nothing
// when it holds none.
std::optional<PEMBlock> DecodePEM(std::string_view text);

// Every PEM block of `text`, in order.
std::vector<PEMBlock> DecodeAllPEM(std::string_view text);

// True when the text holds a private key or a line break: such a value is
// never printed in a message.
bool IsSecretOrMultiLine(std::string_view value);

// `value` when it can be printed, else `label`.
std::string_view PrintableValue(std::string_view value, std::string_view label);

// The DER bytes of the first block of an entry's value.
//   - A value without "-----BEGIN" is the path of a file: a path that does
//     not exist fails with "Not a file nor a PEM block: " and the label; the
//     file's whole content is the data, whatever its block type. Only a
//     regular file of at most kMaxConfiguredFileSize bytes is read.
//   - Otherwise the value must hold "-----BEGIN <block_type>-----", or it
//     fails with "Invalid pem block type. Expected %s, got:\n%s" (the block
//     type, then the label; nothing for "EC PRIVATE KEY").
//   - The first block of the data, whatever its type, is the result; data
//     without a block fails with "Could not decode PEM data".
// `label` names the entry in messages in place of its value; when empty,
// the block type names it.
base::Result<base::Bytes> ReadPEM(std::string_view block_type, std::string_view value,
                                  std::string_view label = {});

// ReadPEM under the system's own name.
inline base::Result<base::Bytes> readPEM(std::string_view block_type, std::string_view value) {
  return ReadPEM(block_type, value);
}

// As ReadPEM, but every block of the data, in order (a bundle of root CAs).
base::Result<std::vector<base::Bytes>> ReadPEMAll(std::string_view block_type, std::string_view value,
                                                  std::string_view label = {});

}  // namespace tovu::tools
