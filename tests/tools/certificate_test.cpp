// Certificate checks and fingerprints against material and digests made by
// the openssl command line.
#include "tools/certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/ec_material.h"
#include "support/ec_material_suite.h"
#include "support/temp_dir.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

namespace tovu::tools {
namespace {

using testsupport::EcMaterial;
using testsupport::ReadFile;

class CertificateTest : public testsupport::EcMaterialSuite {
 protected:
  // The output of openssl with `args`, told to write it ("-out", right
  // after the command's name) to a file of its own.
  static std::string Openssl(std::vector<std::string> args, const std::string& out_name) {
    const std::string out = material_->dir.File(out_name);
    args.insert(args.begin() + 1, {"-out", out});
    base::Error err = material_->Openssl(args);
    EXPECT_FALSE(err) << err.Message();
    auto text = ReadFile(out);
    return text ? *text : std::string();
  }

  static base::Bytes Der(const std::string& pem) {
    auto b = DecodePEM(pem);
    return b ? b->der : base::Bytes();
  }

  static X509Cert Cert(const std::string& pem) {
    auto c = ParseCertificate(Der(pem).view());
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

};

// "SHA1(f)= a9:99:..." or "SHA2-256(f)= ..." as openssl dgst -c writes it,
// in upper case without its label.
std::string DigestOf(const std::string& line) {
  std::string hex = line.substr(line.find("= ") + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

TEST_F(CertificateTest, CSRHashIsSHA1OfTheRequestInBlankSeparatedPairs) {
  EXPECT_EQ(GetCSRHash("abc", false), "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");

  const std::string der_file = material_->dir.File("csr.der");
  ASSERT_FALSE(material_->Openssl({"req", "-in", material_->csr_file, "-outform", "DER", "-out", der_file}));
  std::string want = DigestOf(Openssl({"dgst", "-sha1", "-c", der_file}, "csr.sha1"));
  std::replace(want.begin(), want.end(), ':', ' ');
  const std::string got = GetCSRHash(material_->csr_pem, true);
  EXPECT_EQ(got.size(), 59u);
  EXPECT_EQ(got, want);
  // Text before the block is passed over.
  EXPECT_EQ(GetCSRHash("comment\n" + material_->csr_pem, true), want);

  struct Case {
    std::string text;
    bool is_pem;
  };
  const Case empty_cases[] = {
      {"", false}, {"", true}, {"no block here", true}, {material_->cert_pem, true}, {material_->key_pem, true}};
  for (const auto& c : empty_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(GetCSRHash(c.text, c.is_pem), "");
  }
}

TEST_F(CertificateTest, FingerprintIsOpensslsSHA256Fingerprint) {
  std::string line = Openssl({"x509", "-in", material_->ca_file, "-noout", "-fingerprint", "-sha256"}, "ca.fp");
  std::string want = line.substr(line.find('=') + 1);
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(SHA256Fingerprint(Der(material_->ca_pem).view()), want);
  EXPECT_EQ(want.size(), 95u);
}

TEST_F(CertificateTest, ParseRefusesWhatIsNotExactlyOneCertificate) {
  const base::Bytes der = Der(material_->cert_pem);
  EXPECT_TRUE(ParseCertificate(der.view()));
  EXPECT_FALSE(ParseCertificate(base::Bytes::FromString(der.ToString() + "x").view()));
  EXPECT_FALSE(ParseCertificate(der.Slice(0, der.size() - 1).view()));
  EXPECT_FALSE(ParseCertificate(Der(material_->csr_pem).view()));
  EXPECT_FALSE(ParseCertificate(base::ByteView()));
}

TEST_F(CertificateTest, CertificateCarriesItsOwnKeyOnly) {
  auto key = ParseECPrivateKey(Der(material_->key_pem).view());
  ASSERT_TRUE(key);
  auto pub = PublicKeyOf(*key);
  ASSERT_TRUE(pub);
  auto other = GenerateP521Key();
  ASSERT_TRUE(other);
  const X509Cert cert = Cert(material_->cert_pem);
  EXPECT_TRUE(CertificateHasKey(cert, *key));
  EXPECT_TRUE(CertificateHasKey(cert, *pub));
  EXPECT_FALSE(CertificateHasKey(cert, *other));
  EXPECT_FALSE(CertificateHasKey(cert, nullptr));
  // The CA's key is a P-256 key: another type of key altogether.
  EXPECT_FALSE(CertificateHasKey(Cert(material_->ca_pem), *key));
}

TEST_F(CertificateTest, OnlyTheSigningCAVerifies) {
  const X509Cert cert = Cert(material_->cert_pem);
  const X509Cert ca = Cert(material_->ca_pem);
  const X509Cert ca2 = Cert(material_->ca2_pem);
  EXPECT_FALSE(VerifyCertificate(cert, {ca}));
  EXPECT_FALSE(VerifyCertificate(cert, {ca2, ca}));
  base::Error err = VerifyCertificate(cert, {ca2});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to get local issuer certificate");
  EXPECT_TRUE(VerifyCertificate(cert, {}));
  // A certificate is no CA of itself unless it is one.
  EXPECT_TRUE(VerifyCertificate(cert, {cert}));
}

}  // namespace
}  // namespace tovu::tools
