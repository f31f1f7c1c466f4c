// The account's own TLS material as registration makes and receives it: a
// private key and a certificate signing request over it, and the checks and
// storing of the certificate and server CA that a registration reply
// carries.
//
//   IdentityOutcome made = CreateIdentity(opts.TLS, new_key, hosts, "tovu", "tovuctl", renew);
//   if (made.key_error) ...; if (made.request_error) ...
//   auto material = CheckReplyMaterial(opts.TLS, reply.SignedCertificate, reply.ServerCA);
//   if (material) err = StoreReplyMaterial(opts.TLS, *material, log);
//
// What belongs together is stored as one change of the TLS material
// (TLSOptions::Set): a new key with the request over it and the emptied
// certificate of the old request, a certificate with its CA. Wherever an
// interruption comes (a failed write, the process killed), what is stored is
// the old material or the new one (see TLSOptionsFileSaver for entries kept
// in files of their own), and a later registration carries on from it.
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

// What CreateIdentity did. With no error, `new_key` and `new_request` say
// what was made and stored; when neither, nothing changed.
struct IdentityOutcome {
  bool new_key = false;
  bool new_request = false;
  base::Error key_error;      // the key could not be made; nothing changed
  base::Error request_error;  // the request could not be made or stored
};

// Makes what a registration sends and stores it before anything is sent:
//   1. the key: the one held, unless there is none or `new_key` is set, in
//      which case a new ECDSA P-521 key is made from the secure random
//      source;
//   2. the request: the one held when it is over the key (a request over
//      another key counts as none: it can never be signed for this one) and
//      neither the key is new nor `renew` is set; otherwise a new request
//      over the key (subject: the one organization and the common name
//      given; alternative names: the IP addresses and DNS names of the
//      comma-separated `hosts`);
//   3. when either is new: the new key (if any), the new request and an
//      emptied certificate, which belonged to the old request, stored as one
//      change (TLSOptions::Set).
// A key that cannot be made fails with key_error; a request that cannot be
// made or stored with request_error (the values are then kept in `tls`, as
// TLSOptions::Set keeps them).
IdentityOutcome CreateIdentity(TLSOptions& tls, bool new_key, std::string_view hosts, std::string_view organization,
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

// Stores checked material as one change (TLSOptions::Set): the certificate
// when there is one, the CA as the only root CA when there is one; logs the
// notice "Stored the server CA, SHA-256 fingerprint %s" once a CA is written
// back. Returns the write-back's failure.
base::Error StoreReplyMaterial(TLSOptions& tls, const ReplyMaterial& material, Logger& log);

}  // namespace tovu
