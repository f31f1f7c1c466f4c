// The account's own TLS material as registration makes and receives it: a
// new private key, a new certificate signing request, and the checks and
// storing of the certificate and server CA that a registration reply
// carries.
//
//   if (auto err = CreateKey(opts.TLS, new_key); err && err != ErrAlreadyExists) ...
//   if (auto err = CreateCSR(opts.TLS, hosts, "tovu", "tovuctl", renew); err && err != ErrAlreadyExists) ...
//   auto material = CheckReplyMaterial(opts.TLS, reply.SignedCertificate, reply.ServerCA);
//   if (material) err = StoreReplyMaterial(opts.TLS, *material, log);
//
// Every change goes through the setters of TLSOptions, so it is written back
// at once through the options' saver; nothing is rolled back when a later
// step fails.
//
// Thread safety: no lock. The functions run on the one task that registers,
// while nothing else uses the TLS material.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "client/logger.h"
#include "client/tls_options.h"

namespace tovu {

// Makes a new ECDSA P-521 private key from the secure random source and
// stores it (SetPrivKey: the key, its public half, the write-back of
// tls.private-key); returns a generation or write-back failure. When `tls`
// already holds a key and `new_key` is false: ErrAlreadyExists, nothing
// changed.
base::Error CreateKey(TLSOptions& tls, bool new_key);

// Makes a new certificate signing request over the private key (subject:
// the one organization and the common name given; alternative names: the
// IP addresses and DNS names of the comma-separated `hosts`), stores it
// (SetCSR), then empties the certificate, which belongs to the old request
// (SetCertificate with none). Returns the first failure; a request stored
// before a later failure stays stored. When `tls` already holds a request
// and `renew` is false: ErrAlreadyExists, nothing changed. Without a private
// key it fails (call CreateKey first).
base::Error CreateCSR(TLSOptions& tls, std::string_view hosts, std::string_view organization,
                      std::string_view common_name, bool renew);

// The certificate and CA of a registration reply, checked, as DER.
struct ReplyMaterial {
  base::Bytes certificate;  // empty when the reply carried none
  base::Bytes server_ca;    // empty when the reply carried none
};

// Checks the texts of a reply (each empty for none) before anything of them
// is kept. The first PEM block of each text is taken (later blocks are
// ignored):
//   - the certificate must be a "CERTIFICATE" block that parses as X.509,
//     carries the public key of tls.PrivKey, and is verified by the reply's
//     CA, or by tls.RootCAs when the reply carries no CA;
//   - the CA must be a "CERTIFICATE" block that parses as X.509.
// Failures, in the order checked:
//   "Could not decode PEM SignedCertificate"
//   "SignedCertificate is not a CERTIFICATE block but %q"
//   "SignedCertificate is not an X.509 certificate: %s"
//   "SignedCertificate does not carry our public key"
//   "Could not decode PEM ServerCA"
//   "ServerCA is not a CERTIFICATE block but %q"
//   "ServerCA is not an X.509 certificate: %s"
//   "Cannot parse root ca: %s" (a stored root CA, when the reply has none)
//   "SignedCertificate is not verified by the server CA: %s"
// where %s is the parser's or verifier's reason.
base::Result<ReplyMaterial> CheckReplyMaterial(const TLSOptions& tls, std::string_view signed_certificate,
                                               std::string_view server_ca);

// Stores checked material: the certificate (SetCertificate) when there is
// one, then the CA as the only root CA (SetRootCAs) when there is one, and
// logs the notice "Stored the server CA, SHA-256 fingerprint %s" once the
// CA is written back. Returns the first write-back failure.
base::Error StoreReplyMaterial(TLSOptions& tls, const ReplyMaterial& material, Logger& log);

}  // namespace tovu
