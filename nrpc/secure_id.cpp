/*
 * Draws random bytes in batches of 32 and maps the accepted ones to alphabet characters until the
 * identifier is full.
 */
#include "nrpc/secure_id.h"

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/secure_random.h"

namespace tovu::nrpc {

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// Bytes at or above this would make some characters likelier than others.
constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabet.size();  // 248

}  // namespace

base::Result<std::string> NewSecureID() {
  std::string out;
  out.reserve(kSecureIDLength);
  uint8_t buf[32];
  while (out.size() < kSecureIDLength) {
    if (base::SecureRandom(buf, sizeof buf)) {
      return base::Fail(base::Error::New("nrpc: the secure random source failed"));
    }
    for (uint8_t b : buf) {
      // 248 is 4 * 62, so each character has exactly four byte values: 0, 62, 124 and 186 all give
      // '0', while 248 to 255 are skipped.
      if (b >= kUnbiasedLimit) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == kSecureIDLength) break;
    }
  }
  return out;
}

}  // namespace tovu::nrpc
