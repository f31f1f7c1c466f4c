// X.509 certificates received from outside: parsing their DER form, the
// checks a signed certificate must pass before it is kept (it carries our
// public key, a CA we were given verifies it), and the SHA-256 fingerprint
// by which a stored CA is shown to the user.
//
// Certificates are OpenSSL X509 objects under a shared owner (X509Cert)
// that frees them with the last copy.
//
// Thread safety: pure functions; an X509Cert may be read from several
// threads.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "tools/ec_key.h"

namespace tovu::tools {

using X509Cert = std::shared_ptr<X509>;

// A certificate from its DER form. The bytes must hold exactly one
// certificate: trailing bytes are refused. The error carries OpenSSL's
// reason.
base::Result<X509Cert> ParseCertificate(base::ByteView der);

// True when the certificate's public key is the public half of `key` (a
// private or a public key).
bool CertificateHasKey(const X509Cert& cert, const EVPKey& key);

// No error when one of `cas` verifies `cert`: its signature, the validity
// times of both at this moment, and that the issuer may sign certificates.
// Every CA given is a trust anchor, also when it is not self-signed; a
// certificate that is no CA certificate is not used as one.
// Otherwise the error carries the verifier's reason.
base::Error VerifyCertificate(const X509Cert& cert, const std::vector<X509Cert>& cas);

// The SHA-256 digest of a certificate's DER form as upper-case hexadecimal
// pairs joined by colons (95 characters).
std::string SHA256Fingerprint(base::ByteView der);

}  // namespace tovu::tools
