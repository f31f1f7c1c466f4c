// Unpredictable identifiers for reply subjects.
//
// A reply subject that another client could guess would let it read or
// forge replies, so reply identifiers are drawn from the operating system's
// cryptographically secure random source (through OpenSSL), not from a
// counter: 22 characters of [0-9A-Za-z], about 131 bits. Each is one subject
// token.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace tovu::nrpc {

inline constexpr size_t kSecureIDLength = 22;

// A new identifier; fails only when the random source fails.
base::Result<std::string> NewSecureID();

}  // namespace tovu::nrpc
