/*
 * Creates signed X.509 certificate requests with OpenSSL, tells whether a request carries a given
 * key, and fingerprints requests. Creation splits a comma-separated host list into DNS names and
 * IP addresses, puts them in a subject alternative name extension, adds the public key, and signs
 * last, since the signature covers everything set before it. The request travels as DER, which is
 * also what the comparison takes and what the fingerprint hashes, after unwrapping PEM if asked.
 * OpenSSL objects are held by owning pointers, except where ownership is being handed from one
 * object to another.
 */
#include "tools/csr.h"

#include <arpa/inet.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/format.h"
#include "tools/pem.h"

namespace tovu::tools {

namespace {

// The bytes of an IP address text (4 for IPv4, 16 for IPv6), or empty.
std::string IPBytes(const std::string& text) {
  // 16 bytes fit either family. inet_pton returns 1 just for a complete, valid address, so a host
  // name falls through to the empty result.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::string();
}

base::Error SSLError(std::string_view what) {
  return base::Errorf("Could not create the certificate request: %s: %s", what, OpenSSLErrorText("unknown error"));
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct ExtsFree {
  // Frees the extensions in the stack as well as the stack itself.
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

// Appends one name of `type` holding `bytes` to names.
bool AddName(GENERAL_NAMES* names, int type, const std::string& bytes) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  // An IP address goes in as its raw 4 or 16 bytes, other names as IA5 text.
  ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (gn == nullptr || s == nullptr ||
      ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Either pointer may be null here; the OpenSSL free functions accept that.
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(s);
    return false;
  }
  // From here gn owns s, so freeing gn frees both. After a successful push the list owns gn in
  // turn.
  GENERAL_NAME_set0_value(gn, type, s);
  if (sk_GENERAL_NAME_push(names, gn) <= 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

}  // namespace

CertHosts ParseCertHosts(std::string_view hosts) {
  CertHosts out;
  size_t start = 0;
  for (;;) {
    size_t comma = hosts.find(',', start);
    std::string part(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!IPBytes(part).empty()) {
      out.ip_addresses.push_back(std::move(part));
    } else {
      out.dns_names.push_back(std::move(part));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

base::Result<base::Bytes> CreateCSR(const EVPKey& key, std::string_view hosts, const CSRSubject& subject) {
  if (!key) return base::Fail(base::Error::New("Could not create the certificate request: no private key"));
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // Version 1 of the request format is encoded as 0.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return base::Fail(SSLError("new request"));

  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto add_entry = [&](const char* field, const std::string& v) {
    // Location -1 with set 0 appends the entry as a component of its own, so O comes before CN in
    // the subject.
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add_entry("O", subject.organization) || !add_entry("CN", subject.common_name)) {
    return base::Fail(SSLError("subject"));
  }

  CertHosts parsed = ParseCertHosts(hosts);
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(sk_GENERAL_NAME_new_null());
  if (!names) return base::Fail(SSLError("alternative names"));
  for (const auto& dns : parsed.dns_names) {
    if (!AddName(names.get(), GEN_DNS, dns)) return base::Fail(SSLError("alternative names"));
  }
  for (const auto& ip : parsed.ip_addresses) {
    if (!AddName(names.get(), GEN_IPADD, IPBytes(ip))) return base::Fail(SSLError("alternative names"));
  }
  if (sk_GENERAL_NAME_num(names.get()) > 0) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
    // The 0 marks the extension as not critical. The names are encoded into a new object, so the
    // list stays owned by its pointer.
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
    if (!exts || ext == nullptr || sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
      // ext has no owner until the push succeeds, so this path must free it; afterwards the stack
      // does.
      X509_EXTENSION_free(ext);
      return base::Fail(SSLError("alternative names"));
    }
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return base::Fail(SSLError("extensions"));
  }

  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1) return base::Fail(SSLError("public key"));
  // Returns the signature's size on success, hence the test against 0 rather than for 1.
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha512()) <= 0) return base::Fail(SSLError("signing"));
  // A null pointer makes i2d_X509_REQ allocate the buffer, which has to be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return base::Fail(SSLError("encoding"));
  base::Bytes out = base::Bytes::Copy(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Compares public keys; the request's signature plays no part in the answer. An empty or
// unparsable request, or a null key, gives false.
bool RequestHasKey(base::ByteView der, const EVPKey& key) {
  if (!key || der.empty()) return false;
  const unsigned char* p = der.data();
  std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  const EVP_PKEY* pub = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  // EVP_PKEY_eq returns negative values for keys of different types or unsupported ones, so the
  // result must be compared with 1 and not used as a truth value.
  const bool same = pub != nullptr && EVP_PKEY_eq(pub, key.get()) == 1;
  OpenSSLErrorText("");  // a failed parse or a key of another type leaves an error behind
  return same;
}

// The PEM and DER forms of one request give the same hash, as PEM is decoded first. Text that is
// not PEM, or a block of another type, gives an empty string; without is_pem the bytes are hashed
// as they are, unparsed.
std::string GetCSRHash(std::string_view text, bool is_pem) {
  if (text.empty()) return std::string();
  std::string bytes;
  if (is_pem) {
    auto block = DecodePEM(text);
    if (!block || block->type != "CERTIFICATE REQUEST") return std::string();
    bytes = block->der.ToString();
  } else {
    bytes = std::string(text);
  }
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Two digits for each of the 20 bytes plus 19 spaces make 59 characters, which is 3 * 20 - 1.
  out.reserve(3 * SHA_DIGEST_LENGTH - 1);
  for (size_t i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    if (i > 0) out += ' ';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace tovu::tools
