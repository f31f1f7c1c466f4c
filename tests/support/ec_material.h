// EcMaterial: TLS material made by the openssl command line for tests of
// the certificate helpers and the TLS options: a P-521 client key (SEC 1
// "EC PRIVATE KEY" and PKCS #8 "PRIVATE KEY" forms), a signing request over
// it, two CA certificates and a client certificate signed by the first, all
// as PEM texts and as files of one temporary directory.
//
// Thread safety: the object is read-only once made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/temp_dir.h"

namespace tovu::testsupport {

struct EcMaterial {
  TempDir dir;
  std::string key_pem;    // "EC PRIVATE KEY", P-521
  std::string pkcs8_pem;  // the same key as "PRIVATE KEY"
  std::string csr_pem;    // "CERTIFICATE REQUEST", subject /O=tovu/CN=a1
  std::string cert_pem;   // client certificate signed by ca_pem
  std::string ca_pem;     // "CERTIFICATE", CN=Test CA 1
  std::string ca2_pem;    // "CERTIFICATE", CN=Test CA 2
  std::string key_file, csr_file, cert_file, ca_file;

  static base::Result<std::unique_ptr<EcMaterial>> Make();

  // Runs the openssl command line with `args` in the material's directory
  // and returns an error with its output when it fails.
  base::Error Openssl(std::vector<std::string> args) const;
};

}  // namespace tovu::testsupport
