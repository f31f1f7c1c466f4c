#include "support/test_certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "support/openssl_util.h"

namespace tovu::testsupport {

namespace {

// The extensions of each kind of certificate, in the order they are added
// after the key identifiers.
struct Ext {
  int nid;
  const char* value;
};
constexpr Ext kCaExts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"}};
constexpr Ext kServerExts[] = {{NID_ext_key_usage, "serverAuth"},
                               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                               {NID_basic_constraints, "critical,CA:FALSE"}};
constexpr Ext kClientExts[] = {{NID_ext_key_usage, "clientAuth"},
                               {NID_key_usage, "critical,digitalSignature"},
                               {NID_basic_constraints, "critical,CA:FALSE"}};

bool IsSafeName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

base::Error CryptoError(const char* what) { return base::Errorf("TestCerts: %s failed", what); }

Owned<EVP_PKEY> NewKey() { return Owned<EVP_PKEY>(EVP_EC_gen("P-256")); }

// A certificate of `subject` and `pub` issued by `issuer` (null: itself)
// and signed with `issuer_key`: a random serial number, valid from now for
// two days, the key identifiers, then `exts`.
base::Result<Owned<X509>> Issue(X509_NAME* subject, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuer_key,
                                const Ext* exts, size_t n_exts, const std::string& alt_names) {
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_new());
  if (!cert || !serial || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_set_subject_name(cert.get(), subject) ||
      !X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 60 * 60) || !X509_set_pubkey(cert.get(), pub)) {
    return base::Fail(CryptoError("making a certificate"));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  bool ok = (alt_names.empty() || AddExt(cert.get(), &ctx, NID_subject_alt_name, alt_names.c_str())) &&
            AddExt(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
            AddExt(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  for (size_t i = 0; ok && i < n_exts; ++i) ok = AddExt(cert.get(), &ctx, exts[i].nid, exts[i].value);
  if (!ok) return base::Fail(CryptoError("adding the extensions"));
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return base::Fail(CryptoError("signing"));
  return cert;
}

}  // namespace

// Holds the CA's certificate and key for signing.
struct TestCerts::Signer {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
};

TestCerts::TestCerts(TempDir dir) : dir_(std::move(dir)), signer_(std::make_unique<Signer>()) {}
TestCerts::~TestCerts() = default;

base::Result<std::unique_ptr<TestCerts>> TestCerts::Make(const std::string& ca_name,
                                                         const std::string& server_names) {
  bool ok = !ca_name.empty();
  for (char c : ca_name) ok = ok && (IsSafeName(std::string_view(&c, 1)) || c == ' ');
  if (!ok) return base::Fail(base::Errorf("TestCerts: unusable CA name %q", ca_name));
  for (char ch : server_names) {
    if (ch == '\n' || ch == '\r') return base::Fail(base::Error::New("TestCerts: unusable server names"));
  }
  auto dir = TempDir::Make("tovu-certs");
  if (!dir) return base::Fail(dir.error());
  std::unique_ptr<TestCerts> certs(new TestCerts(std::move(*dir)));

  Signer& signer = *certs->signer_;
  signer.key = NewKey();
  Owned<X509_NAME> name = CommonName(ca_name);
  if (!signer.key || !name) return base::Fail(CryptoError("making the CA key"));
  auto ca = Issue(name.get(), signer.key.get(), nullptr, signer.key.get(), kCaExts, std::size(kCaExts), "");
  if (!ca) return base::Fail(ca.error());
  signer.cert = std::move(*ca);
  if (auto err = certs->Store("ca", signer.cert.get(), signer.key.get(), &certs->ca_)) return base::Fail(err);

  auto server = certs->NewKeyAndCert("server", "localhost", server_names, /*server=*/true);
  if (!server) return base::Fail(server.error());
  certs->server_ = *server;
  return certs;
}

base::Result<CertKey> TestCerts::MakeClient(const std::string& common_name) {
  if (!IsSafeName(common_name)) return base::Fail(base::Errorf("TestCerts: unusable common name %q", common_name));
  return NewKeyAndCert(base::Sprintf("client-%d", ++serial_), common_name, "", /*server=*/false);
}

base::Result<std::string> TestCerts::SignCsr(const std::string& csr_pem) {
  Owned<BIO> bio = MemBio(csr_pem);
  Owned<X509_REQ> req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!req) return base::Fail(base::Error::New("TestCerts: not a certificate signing request"));
  Owned<EVP_PKEY> pub(X509_REQ_get_pubkey(req.get()));
  if (!pub || X509_REQ_verify(req.get(), pub.get()) <= 0) {
    return base::Fail(base::Error::New("TestCerts: the request's signature does not verify"));
  }
  auto cert = Issue(X509_REQ_get_subject_name(req.get()), pub.get(), signer_->cert.get(), signer_->key.get(),
                    kClientExts, std::size(kClientExts), "");
  if (!cert) return base::Fail(cert.error());
  auto pem = CertPEM(cert->get());
  if (!pem) return base::Fail(pem.error());
  std::string name = base::Sprintf("signed-%d", ++serial_);
  if (auto err = dir_.Write(name + ".csr", csr_pem)) return base::Fail(err);
  if (auto err = dir_.Write(name + ".crt", *pem)) return base::Fail(err);
  return pem;
}

base::Result<CertKey> TestCerts::NewKeyAndCert(const std::string& base, const std::string& common_name,
                                               const std::string& alt_names, bool server) {
  Owned<EVP_PKEY> key = NewKey();
  Owned<X509_NAME> name = CommonName(common_name);
  if (!key || !name) return base::Fail(CryptoError("making a key"));
  auto cert = server ? Issue(name.get(), key.get(), signer_->cert.get(), signer_->key.get(), kServerExts,
                             std::size(kServerExts), alt_names)
                     : Issue(name.get(), key.get(), signer_->cert.get(), signer_->key.get(), kClientExts,
                             std::size(kClientExts), alt_names);
  if (!cert) return base::Fail(cert.error());
  CertKey out;
  if (auto err = Store(base, cert->get(), key.get(), &out)) return base::Fail(err);
  return out;
}

base::Error TestCerts::Store(const std::string& base, X509* cert, EVP_PKEY* key, CertKey* out) {
  auto cert_pem = CertPEM(cert);
  if (!cert_pem) return cert_pem.error();
  auto key_pem = KeyPEM(key);
  if (!key_pem) return key_pem.error();
  out->cert_pem = *cert_pem;
  out->key_pem = *key_pem;
  out->cert_file = dir_.File(base + ".crt");
  out->key_file = dir_.File(base + ".key");
  if (auto err = dir_.Write(base + ".crt", out->cert_pem)) return err;
  return dir_.Write(base + ".key", out->key_pem);
}

}  // namespace tovu::testsupport
