// EC private keys: P-521 generation, the SEC 1 "EC PRIVATE KEY" PEM form,
// and parsing of SEC 1 DER.
//
// Keys are OpenSSL EVP_PKEY objects under a shared owner (EVPKey) that frees
// them with the last copy.
//
// Thread safety: pure functions; an EVPKey may be read from several threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace tovu::tools {

using EVPKey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of a key made by OpenSSL (nullptr gives an empty EVPKey).
EVPKey AdoptKey(EVP_PKEY* key);

// A new ECDSA key on the NIST P-521 curve from the system's secure random
// source.
base::Result<EVPKey> GenerateP521Key();

// The key's SEC 1 DER form as one PEM block of type "EC PRIVATE KEY",
// without headers. Fails for a key that is not an EC private key.
base::Result<std::string> PKeyToPEM(const EVPKey& key);

// An EC private key from its SEC 1 DER form.
base::Result<EVPKey> ParseECPrivateKey(base::ByteView der);

// A key holding only the public half of `key`.
base::Result<EVPKey> PublicKeyOf(const EVPKey& key);

// The text of OpenSSL's latest error (clearing its error queue), or
// `fallback` when it has none.
std::string OpenSSLErrorText(std::string_view fallback);

}  // namespace tovu::tools
