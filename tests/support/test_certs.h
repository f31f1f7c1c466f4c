// TestCerts: a certificate authority made for one test, with a server
// certificate for 127.0.0.1 and localhost and any number of client
// certificates, made in the process with libcrypto and written as PEM files
// to a temporary directory that goes with the object.
//
//   auto certs = TestCerts::Make();
//   auto client = (*certs)->MakeClient("account-1");
//   opts.cert_pem = client->cert_pem; opts.key_pem = client->key_pem;
//   opts.root_ca_pems = {(*certs)->CaPem()};
//
// Keys are ECDSA P-256; certificates are valid for two days.
//
// Thread safety: const members may be used from any thread; MakeClient and
// SignCsr from one thread at a time.
#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "base/error.h"
#include "base/result.h"
#include "support/temp_dir.h"

namespace tovu::testsupport {

// A certificate with its private key, as PEM texts and as files.
struct CertKey {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_file;
  std::string key_file;
};

class TestCerts {
 public:
  ~TestCerts();

  // The names the server certificate is made for by default.
  static constexpr const char* kLocalServerNames = "IP:127.0.0.1,DNS:localhost";

  // A new CA named `ca_name` and its server certificate (extended key usage
  // serverAuth) with the subjectAltName entries `server_names`.
  static base::Result<std::unique_ptr<TestCerts>> Make(const std::string& ca_name = "Tovu Test CA",
                                                       const std::string& server_names = kLocalServerNames);

  const std::string& CaPem() const { return ca_.cert_pem; }
  const std::string& CaFile() const { return ca_.cert_file; }
  // The CA's certificate with its private key (for peers that sign).
  const CertKey& Ca() const { return ca_; }
  const CertKey& Server() const { return server_; }
  const std::string& Dir() const { return dir_.Path(); }

  // A new client certificate (extended key usage clientAuth) with the common
  // name `common_name` (letters, digits and "-_.@" only).
  base::Result<CertKey> MakeClient(const std::string& common_name);

  // Signs a certificate signing request (PEM) as a client certificate of
  // this CA; the certificate keeps the request's subject. Returns the PEM.
  // A request whose signature does not verify is refused.
  base::Result<std::string> SignCsr(const std::string& csr_pem);

 private:
  struct Signer;
  explicit TestCerts(TempDir dir);
  base::Result<CertKey> NewKeyAndCert(const std::string& base, const std::string& common_name,
                                      const std::string& alt_names, bool server);
  // Writes `cert` and `key` as <base>.crt and <base>.key and fills `out`.
  base::Error Store(const std::string& base, X509* cert, EVP_PKEY* key, CertKey* out);

  TempDir dir_;
  CertKey ca_;
  CertKey server_;
  std::unique_ptr<Signer> signer_;
  int serial_ = 0;
};

// A client's certificate file (<account-name>.certs beside its
// configuration) holding only the bus's CA `ca_pem`, under tls.rootca;
// registration adds the account's key and certificate to it.
inline std::string RootCaCertsFile(const std::string& ca_pem) {
  std::string out = "tls.rootca: |\n";
  for (size_t start = 0; start < ca_pem.size();) {
    size_t end = ca_pem.find('\n', start);
    if (end == std::string::npos) end = ca_pem.size();
    out += "  " + ca_pem.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace tovu::testsupport
