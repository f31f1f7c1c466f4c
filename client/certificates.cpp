/*
 * Prepares the client's private key and certificate request, and takes in the certificates that a
 * reply brings. CreateIdentity makes what is lacking and stores it in the TLS options with a
 * single Set. A reply passes through two steps: CheckReplyMaterial decodes and verifies without
 * changing the options, then StoreReplyMaterial writes the result. The second step repeats no
 * check, so it must be given only what the first returned.
 */
#include "client/certificates.h"

#include <vector>

#include "base/format.h"
#include "tools/certificate.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

namespace tovu {

IdentityOutcome CreateIdentity(TLSOptions& tls, bool new_key, std::string_view hosts, std::string_view organization,
                               std::string_view common_name, bool renew) {
  IdentityOutcome out;
  tools::EVPKey key = tls.PrivKey;
  if (!key || new_key) {
    auto made = tools::GenerateP521Key();
    if (!made) {
      out.key_error = made.error();
      return out;
    }
    key = std::move(*made);
    out.new_key = true;
  }
  // Nothing is made when the key is kept, no renewal is asked for and the stored request carries
  // this key. Different hosts or subject names alone do not lead to a new request.
  if (!out.new_key && !renew && tools::RequestHasKey(tls.CSR.view(), key)) return out;
  tools::CSRSubject subject{std::string(organization), std::string(common_name)};
  auto der = tools::CreateCSR(key, hosts, subject);
  if (!der) {
    out.request_error = der.error();
    return out;
  }
  // Set before the options are stored, so it says that a request was made; request_error tells
  // whether storing it failed.
  out.new_request = true;
  // The empty Certificate is a value, not an unset field: the old certificate belongs to the
  // earlier request. PrivKey is filled only when the key is new.
  TLSChange change{.CSR = std::move(*der), .Certificate = base::Bytes()};
  if (out.new_key) change.PrivKey = std::move(key);
  out.request_error = tls.Set(std::move(change));
  return out;
}

namespace {

// The first block of a reply's text, which must be a parsable certificate.
// `field` names the text in the messages.
base::Result<tools::PEMBlock> DecodeCertificateText(std::string_view text, std::string_view field,
                                                    tools::X509Cert* cert) {
  auto block = tools::DecodePEM(text);
  if (!block) return base::Fail(base::Errorf("Could not decode PEM %s", field));
  if (block->type != "CERTIFICATE") {
    return base::Fail(base::Errorf("%s is not a CERTIFICATE block but %q", field, block->type));
  }
  auto parsed = tools::ParseCertificate(block->der.view());
  if (!parsed) return base::Fail(base::Errorf("%s is not an X.509 certificate: %s", field, parsed.error()));
  *cert = std::move(*parsed);
  return std::move(*block);
}

}  // namespace

base::Result<ReplyMaterial> CheckReplyMaterial(const TLSOptions& tls, std::string_view signed_certificate,
                                               std::string_view server_ca) {
  ReplyMaterial out;
  tools::X509Cert cert;
  if (!signed_certificate.empty()) {
    auto block = DecodeCertificateText(signed_certificate, "SignedCertificate", &cert);
    if (!block) return base::Fail(block.error());
    // A certificate for another key could not be used with our private key in a TLS handshake.
    if (!tools::CertificateHasKey(cert, tls.PrivKey)) {
      return base::Fail(base::Error::New("SignedCertificate does not carry our public key"));
    }
    out.certificate = block->der;
  }
  tools::X509Cert ca;
  if (!server_ca.empty()) {
    auto block = DecodeCertificateText(server_ca, "ServerCA", &ca);
    if (!block) return base::Fail(block.error());
    out.server_ca = block->der;
  }
  if (cert) {
    std::vector<tools::X509Cert> cas;
    // A CA in the reply is used instead of the stored roots, not next to them, just as
    // StoreReplyMaterial replaces the root list with it.
    if (ca) {
      cas.push_back(ca);
    } else {
      for (const base::Bytes& der : tls.RootCAs) {
        auto root = tools::ParseCertificate(der.view());
        if (!root) return base::Fail(base::Errorf("Cannot parse root ca: %s", root.error()));
        cas.push_back(std::move(*root));
      }
    }
    if (base::Error err = tools::VerifyCertificate(cert, cas)) {
      return base::Fail(base::Errorf("SignedCertificate is not verified by the server CA: %s", err));
    }
  }
  return out;
}

base::Error StoreReplyMaterial(TLSOptions& tls, const ReplyMaterial& material, Logger& log) {
  TLSChange change;
  if (!material.certificate.empty()) change.Certificate = material.certificate;
  if (!material.server_ca.empty()) change.RootCAs = std::vector<base::Bytes>{material.server_ca};
  // A reply that brought neither certificate is a success and leaves the options untouched.
  if (!change.Certificate && !change.RootCAs) return nullptr;
  // Both fields go into one Set call, and the notice below is logged only after it has succeeded.
  if (base::Error err = tls.Set(std::move(change))) return err;
  if (!material.server_ca.empty()) {
    log.Noticef("Stored the server CA, SHA-256 fingerprint %s", tools::SHA256Fingerprint(material.server_ca.view()));
  }
  return nullptr;
}

}  // namespace tovu
