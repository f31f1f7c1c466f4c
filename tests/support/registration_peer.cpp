/*
 * Plays the registration server on a bus peer: it decodes each request, signs the CSR in it with a
 * test CA and answers as the test has set, with a chosen fault if asked. Start prepares the keys
 * before it installs Choose as the handler, and they are not changed afterwards. What the test and
 * the handler share (the reply to give, the certificates sent, the CSRs signed or left pending per
 * name) is guarded by mu_.
 */
#include "support/registration_peer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

#include "base/format.h"
#include "nrpc/encoding.h"
#include "support/openssl_util.h"
#include "support/peer_failure.h"

namespace tovu::testsupport {

namespace {

// Shared by the whole process and atomic, so peers that sign at the same time still give different
// serial numbers; the first certificate gets 1000.
std::atomic<long> next_serial{1000};

// A certificate of `subject` over `pub`, issued by `issuer` (itself when
// null) and signed with `issuer_key`, valid from `from` to `to` seconds
// from now.
base::Result<Owned<X509>> MakeCert(X509_NAME* subject, EVP_PKEY* pub, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                                   long from, long to, STACK_OF(X509_EXTENSION) * copied) {
  // Version 2 is how X.509 encodes v3, the version that may carry extensions. The chain stops at
  // the first call that fails.
  Owned<X509> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial++) != 1 ||
      X509_set_subject_name(cert.get(), subject) != 1 ||
      X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), from) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), to) == nullptr || X509_set_pubkey(cert.get(), pub) != 1) {
    return base::Fail(base::Error::New(OpensslReason("certificate fields")));
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // For a self-signed certificate the issuer in the context is the certificate itself.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  bool ok = ca ? AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExt(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
                     AddExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
                     AddExt(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
  // X509_add_ext stores a copy, so the caller still owns the stack and must free it. Position -1
  // appends, which puts the request's extensions after the fixed ones.
  for (int i = 0; ok && copied != nullptr && i < sk_X509_EXTENSION_num(copied); ++i) {
    ok = X509_add_ext(cert.get(), sk_X509_EXTENSION_value(copied, i), -1) == 1;
  }
  if (!ok) return base::Fail(base::Error::New(OpensslReason("certificate extensions")));
  // Signing comes last because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's length, so zero or less is the failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) {
    return base::Fail(base::Error::New(OpensslReason("certificate signature")));
  }
  return cert;
}

// A "CERTIFICATE" block of bytes that are no certificate.
constexpr const char* kNotX509 =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGUgYXQgYWxs\n-----END CERTIFICATE-----\n";
// There is no BEGIN line here, so a PEM reader finds no block, whereas kNotX509 gets past the PEM
// step and fails as a certificate.
constexpr const char* kNotPEM = "this is no PEM text at all\n";

}  // namespace

struct RegistrationPeer::Keys {
  Owned<X509> ca;
  Owned<EVP_PKEY> ca_key;
  std::string ca_pem;
  Owned<X509> other_ca;  // a second CA, for replies signed by the wrong one
  Owned<EVP_PKEY> other_ca_key;
  Owned<EVP_PKEY> other_key;  // a key that is not the client's

  // A certificate over `req`: by `ca` (or the other CA), over the request's
  // key (or the other key), valid for a day from a minute ago (or expired an
  // hour ago).
  base::Result<std::string> Sign(X509_REQ* req, bool other_ca_signs, bool other_key_inside, bool expired) const {
    // The key is borrowed from req and must not be freed here. Checking the request against it
    // proves that the sender holds the private key.
    EVP_PKEY* req_key = X509_REQ_get0_pubkey(req);
    if (req_key == nullptr || X509_REQ_verify(req, req_key) != 1) {
      return base::Fail(base::Error::New(OpensslReason("the request is not signed by its own key")));
    }
    // This is a new stack that belongs to the caller, or null when the request has no extensions;
    // it is freed below, before the result is checked, so that a failure does not leak it.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    // An expired certificate runs from 7200 to 3600 seconds ago, so its period is well formed but
    // over. A usual one starts 60 seconds back, which tolerates a client clock slightly behind.
    auto cert = MakeCert(X509_REQ_get_subject_name(req), other_key_inside ? other_key.get() : req_key,
                         other_ca_signs ? other_ca.get() : ca.get(),
                         other_ca_signs ? other_ca_key.get() : ca_key.get(), false, expired ? -7200 : -60,
                         expired ? -3600 : 86400, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    if (!cert) return base::Fail(cert.error());
    return CertPEM(cert->get());
  }
};

base::Result<std::unique_ptr<RegistrationPeer>> RegistrationPeer::Start(BusPeer& peer, const TestCerts& certs) {
  return Start(peer, certs.Ca());
}

base::Result<std::unique_ptr<RegistrationPeer>> RegistrationPeer::Start(BusPeer& peer, const CertKey& ca) {
  auto keys = std::make_unique<Keys>();
  keys->ca_pem = ca.cert_pem;
  auto cert_bio = MemBio(keys->ca_pem);
  auto key_bio = MemBio(ca.key_pem);
  keys->ca.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  keys->ca_key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!keys->ca || !keys->ca_key) return base::Fail(base::Error::New(OpensslReason("the test CA")));

  keys->other_ca_key.reset(EVP_EC_gen("P-256"));
  keys->other_key.reset(EVP_EC_gen("P-521"));
  if (!keys->other_ca_key || !keys->other_key) return base::Fail(base::Error::New(OpensslReason("new keys")));
  Owned<X509_NAME> name = CommonName("Other Test CA");
  if (!name) return base::Fail(base::Error::New(OpensslReason("CA name")));
  // A null issuer together with its own key makes this CA self-signed. It has nothing in common
  // with the first CA, so what it signs does not verify against ca_pem.
  auto other = MakeCert(name.get(), keys->other_ca_key.get(), nullptr, keys->other_ca_key.get(), true, -60, 86400,
                        nullptr);
  if (!other) return base::Fail(other.error());
  keys->other_ca = std::move(*other);

  std::unique_ptr<RegistrationPeer> r(new RegistrationPeer(peer, std::move(keys)));
  // The handler keeps a bare pointer. The object lives on the heap, so its address stays the same
  // when the unique_ptr is moved to the caller.
  RegistrationPeer* self = r.get();
  if (base::Error err = peer.Serve(kSubjects, [self](const ReceivedMsg& req, size_t) { return self->Choose(req); })) {
    return base::Fail(err);
  }
  return r;
}

RegistrationPeer::RegistrationPeer(BusPeer& peer, std::unique_ptr<Keys> keys)
    : peer_(peer), keys_(std::move(keys)) {}

// Serving is ended while the members still exist, because the handler reaches them through its
// pointer to this object.
RegistrationPeer::~RegistrationPeer() { peer_.Stop(kSubjects); }

// Applies to requests whose handling starts afterwards; Choose works on a copy taken at its
// beginning.
void RegistrationPeer::SetReply(RegistrationReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  reply_ = std::move(reply);
}

std::vector<api::RegistrationRequest> RegistrationPeer::Requests() const {
  std::vector<api::RegistrationRequest> out;
  for (const ReceivedMsg& m : Raw()) {
    api::RegistrationRequest r;
    // An undecodable message is reported as a failure but still adds an entry, so the result keeps
    // the order and length of Raw().
    if (base::Error err = nrpc::Decode(EncodingOfSubject(m.subject), m.data.view(), &r)) {
      ReportPeerFailure("registration peer: undecodable RegistrationRequest: " + err.Message());
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> RegistrationPeer::SignedCertificates() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signed_;
}

// Signs without a fault and leaves no trace in SignedCertificates or in the pending state, unlike
// a certificate given out by Choose.
base::Result<std::string> RegistrationPeer::Sign(const std::string& csr_pem) const {
  auto bio = MemBio(csr_pem);
  Owned<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return base::Fail(base::Error::New(OpensslReason("the signing request does not parse")));
  return keys_->Sign(req.get(), false, false, false);
}

// Decides whether a renewal is to be answered with PENDING. Say CSR A was signed for a name: A
// again gives false, a new CSR B gives true and is noted, B sent once more gives false and so gets
// signed. A name that has had nothing signed gives false, so a first registration is never held
// back.
bool RegistrationPeer::LeftPending(const api::RegistrationRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  auto signed_csr = signed_csr_.find(req.Name);
  if (signed_csr == signed_csr_.end() || signed_csr->second == req.CSR) return false;
  std::string& pending = pending_csr_[req.Name];
  if (pending == req.CSR) return false;  // sent again: accepted meanwhile
  pending = req.CSR;
  return true;
}

Answer RegistrationPeer::Choose(const ReceivedMsg& msg) {
  RegistrationReply reply;
  {
    // The lock is released before decoding and signing; LeftPending and the bookkeeping below take
    // mu_ again, and a std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(mu_);
    reply = reply_;
  }
  api::RegistrationRequest req;
  if (base::Error err = nrpc::Decode(EncodingOfSubject(msg.subject), msg.data.view(), &req)) {
    return Answer::Error(nrpc::Error_Type::CLIENT, "undecodable RegistrationRequest: " + err.Message());
  }
  api::Registration out;
  out.ID = reply.id;
  out.RegistrationStatus = reply.status;
  // Without a list set by the test the client's own list is echoed; a list that is set but empty
  // is sent as empty.
  out.ActorList = reply.actors.has_value() ? *reply.actors : req.ActorList;
  // A pending answer leaves before the signing and the CA step, so it carries neither certificate
  // nor CA and the fault plays no part in it.
  if (reply.sign && reply.renewal_pending && LeftPending(req)) {
    out.RegistrationStatus = api::Registration_Status::PENDING;
    return Answer::Record(out);
  }
  const RegistrationFault f = reply.fault;
  if (reply.sign) {
    auto bio = MemBio(req.CSR);
    Owned<X509_REQ> csr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!csr) return Answer::Error(nrpc::Error_Type::CLIENT, OpensslReason("the signing request does not parse"));
    // Three of the faults change how the certificate is made. The others get a proper one here,
    // even where its text is replaced below, so a bad CSR is answered with an error under those
    // faults too.
    auto cert = keys_->Sign(csr.get(), f == RegistrationFault::kCertOtherCA, f == RegistrationFault::kCertOtherKey,
                            f == RegistrationFault::kCertExpired);
    if (!cert) return Answer::Error(nrpc::Error_Type::CLIENT, cert.error().Message());
    switch (f) {
      case RegistrationFault::kCertNotPEM:
        out.SignedCertificate = kNotPEM;
        break;
      case RegistrationFault::kCertWrongType:
        // The client's request is itself PEM, but of a block type other than a certificate.
        out.SignedCertificate = req.CSR;
        break;
      case RegistrationFault::kCertNotX509:
        out.SignedCertificate = kNotX509;
        break;
      default:
        out.SignedCertificate = *cert;
        break;
    }
    // Records the text as sent, faulty or not. Noting the CSR as signed and dropping the pending
    // one makes the next different CSR of this name count as a new renewal.
    std::lock_guard<std::mutex> lock(mu_);
    signed_.push_back(out.SignedCertificate);
    signed_csr_[req.Name] = req.CSR;
    pending_csr_.erase(req.Name);
  }
  // Independent of signing, so a reply can carry the CA alone. Certificate faults fall to the
  // default: with kCertOtherCA the client still receives the first CA, against which its
  // certificate does not verify.
  if (reply.send_ca) {
    switch (f) {
      case RegistrationFault::kCANotPEM:
        out.ServerCA = kNotPEM;
        break;
      case RegistrationFault::kCANotX509:
        out.ServerCA = kNotX509;
        break;
      default:
        out.ServerCA = keys_->ca_pem;
        break;
    }
  }
  return Answer::Record(out);
}

}  // namespace tovu::testsupport
