#include "support/test_certs.h"

#include <string_view>
#include <vector>

#include "base/format.h"
#include "support/process.h"

namespace tovu::testsupport {

namespace {

constexpr std::string_view kServerExt =
    "extendedKeyUsage=serverAuth\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "basicConstraints=critical,CA:FALSE\n";
constexpr std::string_view kClientExt =
    "extendedKeyUsage=clientAuth\n"
    "keyUsage=critical,digitalSignature\n"
    "basicConstraints=critical,CA:FALSE\n";

bool IsSafeName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<TestCerts>> TestCerts::Make(const std::string& ca_name,
                                                         const std::string& server_names) {
  bool ok = !ca_name.empty();
  for (char c : ca_name) ok = ok && (IsSafeName(std::string_view(&c, 1)) || c == ' ');
  if (!ok) return base::Fail(base::Errorf("TestCerts: unusable CA name %q", ca_name));
  auto dir = TempDir::Make("tovu-certs");
  if (!dir) return base::Fail(dir.error());
  std::unique_ptr<TestCerts> certs(new TestCerts(std::move(*dir)));
  for (char ch : server_names) {
    if (ch == '\n' || ch == '\r') return base::Fail(base::Error::New("TestCerts: unusable server names"));
  }
  if (auto err = certs->dir_.Write("server.ext", "subjectAltName=" + server_names + "\n" + std::string(kServerExt))) {
    return base::Fail(err);
  }
  if (auto err = certs->dir_.Write("client.ext", std::string(kClientExt))) return base::Fail(err);

  CertKey& ca = certs->ca_;
  ca.cert_file = certs->dir_.File("ca.crt");
  ca.key_file = certs->dir_.File("ca.key");
  if (auto err = certs->Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", ca.key_file, "-out", ca.cert_file, "-days", "2", "-subj",
                                 "/CN=" + ca_name, "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"})) {
    return base::Fail(err);
  }
  auto ca_pem = ReadFile(ca.cert_file);
  auto ca_key = ReadFile(ca.key_file);
  if (!ca_pem || !ca_key) return base::Fail(base::Error::New("TestCerts: the CA files were not written"));
  ca.cert_pem = *ca_pem;
  ca.key_pem = *ca_key;

  auto server = certs->NewKeyAndCert("server", "/CN=localhost", certs->dir_.File("server.ext"));
  if (!server) return base::Fail(server.error());
  certs->server_ = *server;
  return certs;
}

base::Result<CertKey> TestCerts::MakeClient(const std::string& common_name) {
  if (!IsSafeName(common_name)) return base::Fail(base::Errorf("TestCerts: unusable common name %q", common_name));
  return NewKeyAndCert(base::Sprintf("client-%d", ++serial_), "/CN=" + common_name, dir_.File("client.ext"));
}

base::Result<std::string> TestCerts::SignCsr(const std::string& csr_pem) {
  std::string name = base::Sprintf("signed-%d", ++serial_);
  if (auto err = dir_.Write(name + ".csr", csr_pem)) return base::Fail(err);
  if (auto err = Sign(dir_.File(name + ".csr"), dir_.File(name + ".crt"), dir_.File("client.ext"))) {
    return base::Fail(err);
  }
  return ReadFile(dir_.File(name + ".crt"));
}

base::Result<CertKey> TestCerts::NewKeyAndCert(const std::string& base, const std::string& subject,
                                               const std::string& ext_file) {
  CertKey out;
  out.key_file = dir_.File(base + ".key");
  out.cert_file = dir_.File(base + ".crt");
  std::string csr = dir_.File(base + ".csr");
  if (auto err = Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                          out.key_file, "-out", csr, "-subj", subject})) {
    return base::Fail(err);
  }
  if (auto err = Sign(csr, out.cert_file, ext_file)) return base::Fail(err);
  auto cert = ReadFile(out.cert_file);
  auto key = ReadFile(out.key_file);
  if (!cert || !key) return base::Fail(base::Errorf("TestCerts: %s was not written", base));
  out.cert_pem = *cert;
  out.key_pem = *key;
  return out;
}

base::Error TestCerts::Sign(const std::string& csr_file, const std::string& cert_file, const std::string& ext_file) {
  return Openssl({"x509", "-req", "-in", csr_file, "-CA", ca_.cert_file, "-CAkey", ca_.key_file, "-CAcreateserial",
                  "-CAserial", dir_.File("ca.srl"), "-out", cert_file, "-days", "2", "-sha256", "-extfile", ext_file});
}

base::Error TestCerts::Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  std::string log = dir_.File(base::Sprintf("openssl-%d.log", ++serial_));
  return RunProgram(args, log);
}

}  // namespace tovu::testsupport
