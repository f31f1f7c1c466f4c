/*
 * Makes, encodes and decodes EC keys through OpenSSL. New key pointers go straight into AdoptKey,
 * so a null result becomes an empty EVPKey that the calling function tests. Where an OpenSSL call
 * on a key fails, OpenSSLErrorText supplies the reason and empties the error queue.
 */
#include "tools/ec_key.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/format.h"

namespace tovu::tools {

EVPKey AdoptKey(EVP_PKEY* key) {
  if (key == nullptr) return nullptr;
  return EVPKey(key, EVP_PKEY_free);
}

std::string OpenSSLErrorText(std::string_view fallback) {
  // ERR_get_error hands out the oldest entry first, so the queue is drained and the last code
  // kept; entries left behind would show up in the text of a later failure.
  unsigned long code = ERR_get_error();
  unsigned long later;
  while ((later = ERR_get_error()) != 0) code = later;
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

base::Result<EVPKey> GenerateP521Key() {
  EVPKey key = AdoptKey(EVP_EC_gen("P-521"));
  if (!key) return base::Fail(base::Errorf("Could not generate a P-521 key: %s", OpenSSLErrorText("unknown error")));
  return key;
}

base::Result<std::string> PKeyToPEM(const EVPKey& key) {
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    return base::Fail(base::Error::New("Could not encode the private key: not an EC key"));
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return base::Fail(base::Error::New("Could not encode the private key: out of memory"));
  std::string out;
  // The traditional writer gives the SEC 1 block instead of PKCS #8, and the null cipher leaves it
  // unencrypted.
  bool ok = PEM_write_bio_PrivateKey_traditional(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) > 0;
  if (ok) {
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    out.assign(p, static_cast<size_t>(n));
    // p points into the BIO's own buffer, so the text is copied out first and the private key is
    // then wiped there before the BIO is freed.
    OPENSSL_cleanse(p, static_cast<size_t>(n));
  }
  BIO_free(bio);
  if (!ok) return base::Fail(base::Errorf("Could not encode the private key: %s", OpenSSLErrorText("unknown error")));
  return out;
}

base::Result<EVPKey> ParseECPrivateKey(base::ByteView der) {
  const unsigned char* p = der.data();
  EVPKey key = AdoptKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) {
    return base::Fail(base::Errorf("Could not parse the EC private key: %s", OpenSSLErrorText("invalid key")));
  }
  return key;
}

base::Result<EVPKey> PublicKeyOf(const EVPKey& key) {
  if (!key) return base::Fail(base::Error::New("No key"));
  // Encoding just the public part and decoding it again gives a separate key object without the
  // private half. With der null, OpenSSL allocates the buffer; d2i_PUBKEY advances p, so der is
  // kept for OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return base::Fail(base::Errorf("Could not take the public key: %s", OpenSSLErrorText("unknown error")));
  const unsigned char* p = der;
  EVPKey pub = AdoptKey(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  if (!pub) return base::Fail(base::Errorf("Could not take the public key: %s", OpenSSLErrorText("unknown error")));
  return pub;
}

}  // namespace tovu::tools
