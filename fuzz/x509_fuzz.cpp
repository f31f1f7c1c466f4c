// X.509 certificates and signing requests from outside: the PEM blocks of
// the text and the raw bytes parsed as certificates, the request
// fingerprint, and the check of a registration reply's certificate and
// server CA. The first byte sets how the reply is made of the text's blocks
// (it stands on a line of its own before the first block, where PEM
// decoding passes it over):
//   bit 0: the whole text as both reply texts, else the first and the last
//          CERTIFICATE block each alone;
//   bit 1: no server CA, the later CERTIFICATE blocks as stored root CAs.
// The account's key is the text's first EC PRIVATE KEY block.
// Properties: a certificate that parses writes a DER form that parses and
// writes the same, and refuses a trailing byte; fingerprints have their
// fixed lengths; the PEM request fingerprint is that of the block's bytes; a
// reply that passes carries the blocks it was given, its certificate holds
// the key and is verified by the CA; no message shows PEM text.
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/certificates.h"
#include "client/tls_options.h"
#include "tools/certificate.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

namespace {

using namespace tovu;

std::string ToDER(const tools::X509Cert& cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  if (n <= 0) return std::string();
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

void TryCertificate(base::ByteView der) {
  auto cert = tools::ParseCertificate(der);
  if (tools::SHA256Fingerprint(der).size() != 95) std::abort();
  if (!cert) return;
  const std::string first = ToDER(*cert);
  if (first.empty()) return;
  auto back = tools::ParseCertificate(base::ByteView(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  if (!back || ToDER(*back) != first) std::abort();
  std::string longer = first + '\0';
  if (tools::ParseCertificate(base::ByteView(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()))) {
    std::abort();
  }
  (void)tools::VerifyCertificate(*cert, {*cert});
}

void NoPEMIn(const base::Error& err) {
  if (err && err.Message().find("-----BEGIN") != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = data[0];
  const std::vector<tools::PEMBlock> blocks = tools::DecodeAllPEM(text);

  TryCertificate(base::ByteView(data, size));
  std::vector<const tools::PEMBlock*> certs;
  tools::EVPKey key;
  for (const tools::PEMBlock& b : blocks) {
    if (b.type == "CERTIFICATE") certs.push_back(&b);
    if (b.type == "EC PRIVATE KEY" && !key) {
      if (auto k = tools::ParseECPrivateKey(b.der.view())) key = *k;
    }
    TryCertificate(b.der.view());
  }

  const std::string pem_hash = tools::GetCSRHash(text, true);
  const std::string raw_hash = tools::GetCSRHash(text, false);
  if (raw_hash.size() != 59 || (!pem_hash.empty() && pem_hash.size() != 59)) std::abort();
  if (!blocks.empty() && blocks[0].type == "CERTIFICATE REQUEST" && !blocks[0].der.empty() &&
      pem_hash != tools::GetCSRHash(blocks[0].der.ToString(), false)) {
    std::abort();
  }

  TLSOptions tls;
  if (key && tls.SetPrivKey(key)) std::abort();
  std::string signed_text, ca_text;
  const tools::PEMBlock* want_cert = nullptr;
  const tools::PEMBlock* want_ca = nullptr;
  if (mode & 1) {
    signed_text = ca_text = std::string(text);
    if (!blocks.empty()) want_cert = want_ca = &blocks[0];
  } else if (!certs.empty()) {
    want_cert = certs.front();
    want_ca = certs.back();
    signed_text = tools::EncodePEM(want_cert->type, want_cert->der.view());
    ca_text = tools::EncodePEM(want_ca->type, want_ca->der.view());
  }
  if (mode & 2) {
    ca_text.clear();
    want_ca = nullptr;
    for (size_t i = 1; i < certs.size(); ++i) tls.RootCAs.push_back(certs[i]->der);
  }
  auto material = CheckReplyMaterial(tls, signed_text, ca_text);
  if (!material) {
    NoPEMIn(material.error());
    return 0;
  }
  if (!signed_text.empty()) {
    if (want_cert == nullptr || material->certificate != want_cert->der) std::abort();
    auto cert = tools::ParseCertificate(material->certificate.view());
    if (!cert || !tools::CertificateHasKey(*cert, tls.PrivKey)) std::abort();
    if (want_ca != nullptr) {
      auto ca = tools::ParseCertificate(material->server_ca.view());
      if (!ca || tools::VerifyCertificate(*cert, {*ca})) std::abort();
    }
  }
  if (!ca_text.empty() && (want_ca == nullptr || material->server_ca != want_ca->der)) std::abort();
  if (ca_text.empty() != material->server_ca.empty()) std::abort();
  return 0;
}
