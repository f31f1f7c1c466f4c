/*
 * Parses, checks and fingerprints X.509 certificates with OpenSSL. The functions share no state of
 * their own, but OpenSSL keeps a queue of errors for each thread; failures therefore go through
 * OpenSSLErrorText, also where its text is not used, so that no old error turns up in a later
 * message.
 */
#include "tools/certificate.h"

#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/format.h"

namespace tovu::tools {

namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

}  // namespace

base::Result<X509Cert> ParseCertificate(base::ByteView der) {
  const unsigned char* p = der.data();
  const unsigned char* end = p + der.size();
  // d2i_X509 moves `p` past what it has read, which is how trailing bytes are found below. On
  // failure the owner holds null, which X509_free accepts.
  X509Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return base::Fail(base::Error::New(OpenSSLErrorText("not an X.509 certificate")));
  if (p != end) return base::Fail(base::Error::New("trailing bytes after the certificate"));
  return cert;
}

bool CertificateHasKey(const X509Cert& cert, const EVPKey& key) {
  if (!cert || !key) return false;
  const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq also returns negative values, for keys that cannot be compared, so only 1 counts
  // as equal.
  bool same = pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
  OpenSSLErrorText("");  // a key of another type leaves an error behind
  return same;
}

base::Error VerifyCertificate(const X509Cert& cert, const std::vector<X509Cert>& cas) {
  if (!cert) return base::Error::New("no certificate");
  if (cas.empty()) return base::Error::New("no CA to verify it with");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return base::Error::New("out of memory");
  for (const X509Cert& ca : cas) {
    // Every anchor may end a chain, so one that is no CA (a leaf certificate
    // given as a CA) would vouch for itself: it is left out.
    if (ca && X509_check_ca(ca.get()) == 0) continue;
    // A null entry is not skipped like a certificate that is no CA; it ends the whole check with
    // an error.
    if (!ca || X509_STORE_add_cert(store.get(), ca.get()) != 1) {
      return base::Errorf("cannot use the CA: %s", OpenSSLErrorText("unknown error"));
    }
  }
  // Without this flag a chain must reach a self-signed root, and an intermediate CA given alone
  // would not do.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr) != 1) {
    return base::Errorf("cannot verify: %s", OpenSSLErrorText("unknown error"));
  }
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) return nullptr;
  // The reason for a refusal is kept in the context, not in the error queue.
  int code = X509_STORE_CTX_get_error(ctx.get());
  OpenSSLErrorText("");
  return base::Error::New(X509_verify_cert_error_string(code));
}

std::string SHA256Fingerprint(base::ByteView der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two digits for each of 32 bytes and 31 colons: 3 * 32 - 1 = 95.
  out.reserve(3 * SHA256_DIGEST_LENGTH - 1);
  for (size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace tovu::tools
