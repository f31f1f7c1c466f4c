// Certificate helpers against material made by the openssl command line.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/ec_material.h"
#include "support/ec_material_suite.h"
#include "support/temp_dir.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/files.h"
#include "tools/pem.h"

namespace tovu::tools {
namespace {

using testsupport::EcMaterial;
using testsupport::ReadFile;

class CertHelpersTest : public testsupport::EcMaterialSuite {
 protected:
  // The DER form of a PEM file as the openssl command line gives it.
  static std::string OpensslDer(const std::string& command, const std::string& pem_file) {
    std::string out = pem_file + ".der";
    EXPECT_FALSE(material_->Openssl({command, "-in", pem_file, "-outform", "DER", "-out", out}));
    auto der = ReadFile(out);
    return der ? *der : std::string();
  }

  // Runs openssl over a PEM text written to a file and returns its output.
  static std::string OpensslText(std::vector<std::string> args, const std::string& pem, const std::string& name) {
    EXPECT_FALSE(material_->dir.Write(name, pem));
    std::string out = material_->dir.File(name + ".txt");
    args.insert(args.end(), {"-in", material_->dir.File(name), "-out", out});
    base::Error err = material_->Openssl(args);
    EXPECT_FALSE(err) << err.Message();
    auto text = ReadFile(out);
    return text ? *text : std::string();
  }

};

TEST_F(CertHelpersTest, ReadPEMFromTextAndFromFile) {
  const EcMaterial& m = *material_;
  const std::string cert_der = OpensslDer("x509", m.cert_file);
  const std::string csr_der = OpensslDer("req", m.csr_file);

  auto from_text = ReadPEM("CERTIFICATE", m.cert_pem);
  ASSERT_TRUE(from_text) << from_text.error().Message();
  EXPECT_EQ(from_text->str(), cert_der);
  auto from_file = readPEM("CERTIFICATE", m.cert_file);
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->str(), cert_der);
  // A file's block type is not compared with the one expected.
  auto csr_from_file = ReadPEM("CERTIFICATE", m.csr_file);
  ASSERT_TRUE(csr_from_file);
  EXPECT_EQ(csr_from_file->str(), csr_der);
  // Only the first block counts, whatever its type.
  auto first = ReadPEM("CERTIFICATE", m.csr_pem + m.cert_pem);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str(), csr_der);
  // Text before the block is passed over.
  auto after_text = ReadPEM("CERTIFICATE", "Subject: x\n" + m.cert_pem);
  ASSERT_TRUE(after_text);
  EXPECT_EQ(after_text->str(), cert_der);
}

TEST_F(CertHelpersTest, ReadPEMErrors) {
  const EcMaterial& m = *material_;
  struct Case {
    std::string type, value, want;
  };
  const std::string missing = m.dir.File("no-such.pem");
  const Case cases[] = {
      // Without a label the block type names the value.
      {"CERTIFICATE", missing, "Not a file nor a PEM block: CERTIFICATE"},
      {"CERTIFICATE", m.csr_pem, "Invalid pem block type. Expected CERTIFICATE, got:\nCERTIFICATE"},
      {"EC PRIVATE KEY", m.pkcs8_pem, "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      {"CERTIFICATE", "-----BEGIN CERTIFICATE----- no block", "Could not decode PEM data"},
      {"CERTIFICATE", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n", "Could not decode PEM data"},
      {"CERTIFICATE", "-----BEGIN X----- x", "Invalid pem block type. Expected CERTIFICATE, got:\nCERTIFICATE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ReadPEM(c.type, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // A file that holds no block.
  ASSERT_FALSE(m.dir.Write("empty.pem", "nothing here\n"));
  auto r = ReadPEM("CERTIFICATE", m.dir.File("empty.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Could not decode PEM data");
}

TEST_F(CertHelpersTest, ErrorsNeverEchoKeyMaterialOrMultiLineValues) {
  const EcMaterial& m = *material_;
  // The body line of the key, which must never show up in a message.
  const std::string body = m.key_pem.substr(m.key_pem.find('\n') + 1, 40);
  struct Case {
    std::string type, value, want;
  };
  const Case cases[] = {
      {"CERTIFICATE", m.key_pem, "Invalid pem block type. Expected CERTIFICATE, got:\ntls.certificate"},
      {"CERTIFICATE REQUEST", m.pkcs8_pem, "Invalid pem block type. Expected CERTIFICATE REQUEST, got:\ntls.certificate"},
      {"EC PRIVATE KEY", m.cert_pem, "Invalid pem block type. Expected EC PRIVATE KEY, got:\n"},
      // The key's body without its PEM lines is not a path either.
      {"EC PRIVATE KEY", m.key_pem.substr(m.key_pem.find('\n') + 1, 200), "Not a file nor a PEM block: tls.certificate"},
      {"CERTIFICATE", "a\nb", "Not a file nor a PEM block: tls.certificate"},
      {"CERTIFICATE", "PRIVATE KEY x", "Not a file nor a PEM block: tls.certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = ReadPEM(c.type, c.value, "tls.certificate");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Message().find(body), std::string::npos);
  }
  // Without a label the block type names the value.
  auto r = ReadPEM("CERTIFICATE", m.key_pem);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Invalid pem block type. Expected CERTIFICATE, got:\nCERTIFICATE");
}

TEST_F(CertHelpersTest, ReadPEMAllKeepsEveryBlock) {
  const EcMaterial& m = *material_;
  auto all = ReadPEMAll("CERTIFICATE", m.ca_pem + m.ca2_pem);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].str(), OpensslDer("x509", m.ca_file));
  ASSERT_FALSE(m.dir.Write("ca2.pem", m.ca2_pem));
  EXPECT_EQ((*all)[1].str(), OpensslDer("x509", m.dir.File("ca2.pem")));
  ASSERT_FALSE(m.dir.Write("bundle.pem", m.ca_pem + m.ca2_pem));
  auto from_file = ReadPEMAll("CERTIFICATE", m.dir.File("bundle.pem"));
  ASSERT_TRUE(from_file);
  EXPECT_EQ(*from_file, *all);
}

TEST_F(CertHelpersTest, PEMEncodingReadsBackWithOpenssl) {
  const EcMaterial& m = *material_;
  const std::string der = OpensslDer("x509", m.cert_file);
  std::string pem = EncodePEM("CERTIFICATE", base::Bytes::FromString(der).view());
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE-----\n"));
  EXPECT_EQ(OpensslText({"x509", "-noout", "-subject"}, pem, "enc.pem"), OpensslText({"x509", "-noout", "-subject"}, m.cert_pem, "orig.pem"));
  auto blocks = DecodeAllPEM(pem + EncodePEM("CERTIFICATE REQUEST", base::Bytes::FromString("xyz").view()));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_EQ(blocks[0].der.str(), der);
  EXPECT_EQ(blocks[1].type, "CERTIFICATE REQUEST");
  EXPECT_EQ(blocks[1].der.str(), "xyz");
  EXPECT_FALSE(DecodePEM("no block"));
}

TEST_F(CertHelpersTest, PrivateKeyRoundTripsThroughSEC1) {
  const EcMaterial& m = *material_;
  auto der = ReadPEM("EC PRIVATE KEY", m.key_pem);
  ASSERT_TRUE(der);
  auto key = ParseECPrivateKey(der->view());
  ASSERT_TRUE(key) << key.error().Message();
  auto pem = PKeyToPEM(*key);
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, m.key_pem);  // openssl writes the same SEC 1 form

  auto bad = ParseECPrivateKey(base::Bytes::FromString("not a key").view());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("Could not parse the EC private key: ")) << bad.error().Message();
}

TEST_F(CertHelpersTest, GeneratedKeysAreP521AndDistinct) {
  auto a = GenerateP521Key();
  auto b = GenerateP521Key();
  ASSERT_TRUE(a && b);
  auto pa = PKeyToPEM(*a);
  auto pb = PKeyToPEM(*b);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, *pb);
  EXPECT_TRUE(pa->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(pa->find("Proc-Type"), std::string::npos);
  std::string text = OpensslText({"ec", "-noout", "-text"}, *pa, "gen.pem");
  EXPECT_NE(text.find("NIST CURVE: P-521"), std::string::npos) << text;

  auto pub = PublicKeyOf(*a);
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_eq(pub->get(), a->get()), 1);
  EXPECT_FALSE(PKeyToPEM(nullptr));
}

TEST_F(CertHelpersTest, ParseCertHostsSplitsAtEveryComma) {
  CertHosts h = ParseCertHosts("10.0.0.1,node1,::1,,node2, 10.0.0.2");
  EXPECT_EQ(h.ip_addresses, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(h.dns_names, (std::vector<std::string>{"node1", "", "node2", " 10.0.0.2"}));
  CertHosts one = ParseCertHosts("localhost");
  EXPECT_TRUE(one.ip_addresses.empty());
  EXPECT_EQ(one.dns_names, std::vector<std::string>{"localhost"});
}

TEST_F(CertHelpersTest, CreateCSRIsSignedAndCarriesSubjectAndHosts) {
  auto key = GenerateP521Key();
  ASSERT_TRUE(key);
  auto der = CreateCSR(*key, "10.0.0.1,node1,::1,node2", CSRSubject{"tovu", "tovuctl"});
  ASSERT_TRUE(der) << der.error().Message();
  std::string pem = EncodePEM("CERTIFICATE REQUEST", der->view());
  std::string text = OpensslText({"req", "-verify", "-noout", "-text", "-nameopt", "RFC2253"}, pem, "new.csr");
  EXPECT_NE(text.find("Subject: CN=tovuctl,O=tovu"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:node1, DNS:node2, IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("ecdsa-with-SHA512"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-521"), std::string::npos) << text;

  // The request holds the key's public half.
  std::string csr_pub = OpensslText({"req", "-noout", "-pubkey"}, pem, "pub.csr");
  auto key_pem = PKeyToPEM(*key);
  ASSERT_TRUE(key_pem);
  EXPECT_EQ(OpensslText({"ec", "-pubout"}, *key_pem, "pub.key"), csr_pub);

  EXPECT_FALSE(CreateCSR(nullptr, "", CSRSubject{"o", "cn"}));
}

}  // namespace
}  // namespace tovu::tools
