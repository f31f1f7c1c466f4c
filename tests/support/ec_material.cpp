/*
 * Produces throwaway keys, a signing request and certificates by running the openssl program step
 * by step in one temporary directory, then loads the resulting PEM files into memory. Make settles
 * the paths first, runs each command through Openssl and stops at the first failure, so a caller
 * gets either the complete material or an error.
 */
#include "support/ec_material.h"

#include "support/process.h"

namespace tovu::testsupport {

base::Error EcMaterial::Openssl(std::vector<std::string> args) const {
  args.insert(args.begin(), "openssl");
  return RunProgram(args, dir.File("openssl.log"));
}

base::Result<std::unique_ptr<EcMaterial>> EcMaterial::Make() {
  auto d = TempDir::Make("tovu-ec");
  if (!d) return base::Fail(d.error());
  auto m = std::make_unique<EcMaterial>();
  m->dir = std::move(*d);
  m->key_file = m->dir.File("key.pem");
  m->csr_file = m->dir.File("csr.pem");
  m->cert_file = m->dir.File("cert.pem");
  m->ca_file = m->dir.File("ca.pem");
  const std::string pkcs8 = m->dir.File("key8.pem");
  const std::string ca_key = m->dir.File("ca.key");
  const std::string ca2 = m->dir.File("ca2.pem");
  // The order matters, since later commands read what earlier ones wrote: key8.pem feeds key.pem,
  // key.pem feeds csr.pem, and the client certificate needs csr.pem with the first CA's
  // certificate and key. The second CA signs no client certificate.
  const std::vector<std::vector<std::string>> steps = {
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521", "-out", pkcs8},
      {"ec", "-in", pkcs8, "-out", m->key_file},
      {"req", "-new", "-key", m->key_file, "-subj", "/O=tovu/CN=a1", "-out", m->csr_file},
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key, "-out",
       m->ca_file, "-days", "2", "-subj", "/CN=Test CA 1"},
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       m->dir.File("ca2.key"), "-out", ca2, "-days", "2", "-subj", "/CN=Test CA 2"},
      {"x509", "-req", "-in", m->csr_file, "-CA", m->ca_file, "-CAkey", ca_key, "-set_serial", "7", "-days", "2",
       "-out", m->cert_file},
  };
  for (const auto& s : steps) {
    if (base::Error err = m->Openssl(s)) return base::Fail(err);
  }
  // Pairs each text field with the file that fills it. The private keys of the CAs stay on disk
  // and get no field.
  const std::pair<std::string*, std::string> reads[] = {{&m->key_pem, m->key_file}, {&m->pkcs8_pem, pkcs8},
                                                        {&m->csr_pem, m->csr_file}, {&m->cert_pem, m->cert_file},
                                                        {&m->ca_pem, m->ca_file},   {&m->ca2_pem, ca2}};
  for (const auto& [out, path] : reads) {
    auto text = ReadFile(path);
    if (!text) return base::Fail(text.error());
    *out = std::move(*text);
  }
  return m;
}

}  // namespace tovu::testsupport
