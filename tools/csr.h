// Certificate signing requests: the host list of a request, the making of a
// PKCS #10 request signed with an EC key, and the fingerprint by which the
// bus's accounts are looked up.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "tools/ec_key.h"

namespace tovu::tools {

// The subject of a request: exactly one organization and a common name.
struct CSRSubject {
  std::string organization;
  std::string common_name;
};

struct CertHosts {
  std::vector<std::string> ip_addresses;  // IPv4 dotted decimal or IPv6 text
  std::vector<std::string> dns_names;
};

// Splits `hosts` at every comma, keeping empty parts and blanks: each part
// that reads as an IP address goes, in order, to the IP addresses, every
// other part (the empty one included) to the DNS names.
CertHosts ParseCertHosts(std::string_view hosts);

// A request over `key`'s public half, signed by `key` (ECDSA with SHA-512),
// with `subject` and the subject alternative names of ParseCertHosts(hosts);
// no other attributes. Returns its DER form.
base::Result<base::Bytes> CreateCSR(const EVPKey& key, std::string_view hosts, const CSRSubject& subject);

// True when the request in `der` parses and is over the public half of
// `key`; false for no key, bytes that are no request, or another key.
bool RequestHasKey(base::ByteView der, const EVPKey& key);

// The SHA-1 digest of a request as 20 upper-case hexadecimal pairs joined by
// single blanks (59 characters). With `is_pem` the bytes are those of the
// first PEM block of `text`, which must be a "CERTIFICATE REQUEST" block;
// without, the bytes of `text` itself. The empty text, a text without a PEM
// block and a block of another type give the empty text.
std::string GetCSRHash(std::string_view text, bool is_pem);

}  // namespace tovu::tools
