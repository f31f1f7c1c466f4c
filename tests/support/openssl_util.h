// The libcrypto objects of the test support that makes certificates in the
// process (TestCerts, RegistrationPeer): owning pointers, memory BIOs, names,
// extensions, PEM texts and the reason of a failed call.
//
//   Owned<X509_NAME> name = CommonName("Test CA");
//   X509V3_CTX ctx;
//   X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
//   if (!AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE")) ...
//   auto pem = CertPEM(cert.get());
//
// Thread safety: free functions over the caller's objects; libcrypto's error
// queue, which OpensslReason empties, is the calling thread's.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovu::testsupport {

// Frees each kind of libcrypto object the support code owns.
struct OpensslFree {
  void operator()(EVP_PKEY* p) const;
  void operator()(X509* p) const;
  void operator()(X509_REQ* p) const;
  void operator()(X509_NAME* p) const;
  void operator()(X509_EXTENSION* p) const;
  void operator()(BIO* p) const;
  void operator()(BIGNUM* p) const;
};
template <class T>
using Owned = std::unique_ptr<T, OpensslFree>;

// "<what>: <the reason of the oldest error of this thread's queue>" ("unknown
// error" when it is empty); the queue is emptied.
std::string OpensslReason(std::string_view what);

// A read-only BIO over `text`, which must outlive it; null when out of memory.
Owned<BIO> MemBio(std::string_view text);

// The name of the one entry CN=`cn`; null when it cannot be made.
Owned<X509_NAME> CommonName(const std::string& cn);

// Adds the extension `nid` with `value` (as an openssl configuration file
// writes it, "critical,CA:TRUE") to `cert`, read in `ctx`, whose issuer and
// subject are set; false when it does not parse or cannot be added.
bool AddExt(X509* cert, X509V3_CTX* ctx, int nid, const char* value);

// `cert` as a "CERTIFICATE" PEM block.
base::Result<std::string> CertPEM(X509* cert);
// `key` as an unencrypted PKCS #8 "PRIVATE KEY" PEM block, as the command
// line writes keys.
base::Result<std::string> KeyPEM(EVP_PKEY* key);

}  // namespace tovu::testsupport
