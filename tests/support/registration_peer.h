// RegistrationPeer: the bus's registration service played by a BusPeer. It
// answers "tovu.default.registration.register" and
// "tovu.default.registration.update.<accountID>" (and their JSON forms) and
// signs the request it is sent with the CA of a TestCerts, with OpenSSL in
// this process.
//
//   auto reg = RegistrationPeer::Start(**peer, **certs);
//   (*reg)->SetReply(RegistrationReply::Accepted(account_id));
//   ... the client registers ...
//   auto reqs = (*reg)->Requests();          // decoded with our decoder
//
// A reply either signs the request (SignedCertificate: a client certificate
// of the CA over the request's key and subject, with its alternative names;
// ServerCA: the CA) or carries no material, and a fault switch spoils the
// one part of it that a client must refuse. A request whose signing request
// does not parse or is not signed by its own key gets an error reply.
//
// With `renewal_pending`, a reply that signs is given as the bus gives it
// to a renewal: a request for an account name whose certificate the peer
// has signed, with another signing request than the one signed, is
// answered PENDING without material (as after "account reset-cert"); the
// same request sent again is then signed (as after "account accept"), and
// so is a request for a name the peer has signed nothing for yet.
//
// Destroy it before its peer; it stops serving when destroyed.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "record/uuid.h"
#include "base/result.h"
#include "support/bus_peer.h"
#include "support/test_certs.h"

namespace tovu::testsupport {

// The one thing wrong with a reply that signs.
enum class RegistrationFault {
  kNone,
  kCertNotPEM,     // SignedCertificate holds no PEM block
  kCertWrongType,  // SignedCertificate is the request sent back ("CERTIFICATE REQUEST")
  kCertNotX509,    // a "CERTIFICATE" block whose bytes are no certificate
  kCertOtherKey,   // signed by the CA, but over another public key
  kCertOtherCA,    // signed by another CA than the one sent
  kCertExpired,    // signed by the CA, its validity over
  kCANotPEM,       // ServerCA holds no PEM block
  kCANotX509,      // a "CERTIFICATE" block whose bytes are no certificate
};

struct RegistrationReply {
  // Sent as is, so a value outside the enumeration can be sent too.
  api::Registration_Status status = api::Registration_Status::PENDING;
  bool sign = false;     // send a certificate signed over the request
  bool send_ca = false;  // send the CA
  RegistrationFault fault = RegistrationFault::kNone;
  record::UUID id;          // the account ID sent back
  // The account's actors sent back; by default the request's own.
  std::optional<std::vector<api::Actor>> actors;
  // A renewal is left pending once before it is signed (see above).
  bool renewal_pending = false;

  static RegistrationReply Pending(record::UUID id) {
    RegistrationReply r;
    r.id = id;
    return r;
  }
  static RegistrationReply Accepted(record::UUID id) {
    RegistrationReply r;
    r.status = api::Registration_Status::ACCEPTED;
    r.sign = true;
    r.send_ca = true;
    r.id = id;
    return r;
  }
};

class RegistrationPeer {
 public:
  static constexpr const char* kSubjects = "tovu.default.registration.>";

  static base::Result<std::unique_ptr<RegistrationPeer>> Start(BusPeer& peer, const TestCerts& certs);
  // The same with a CA given as its certificate and key (PEM texts).
  static base::Result<std::unique_ptr<RegistrationPeer>> Start(BusPeer& peer, const CertKey& ca);
  ~RegistrationPeer();

  // The reply to the next requests (a pending one by default).
  void SetReply(RegistrationReply reply);

  // The requests received, in order, as sent and decoded with our decoder.
  std::vector<ReceivedMsg> Raw() const { return peer_.Messages(kSubjects); }
  std::vector<api::RegistrationRequest> Requests() const;
  // The certificates sent back so far (PEM), in order.
  std::vector<std::string> SignedCertificates() const;

  // A certificate over `csr_pem` signed by the CA (valid from a minute ago
  // for a day), or an error with the reason.
  base::Result<std::string> Sign(const std::string& csr_pem) const;

 private:
  struct Keys;
  RegistrationPeer(BusPeer& peer, std::unique_ptr<Keys> keys);
  Answer Choose(const ReceivedMsg& req);
  // With renewal_pending: true when `req` is a renewal to leave pending
  // now, which it then records as pending.
  bool LeftPending(const api::RegistrationRequest& req);

  BusPeer& peer_;
  const std::unique_ptr<Keys> keys_;  // read-only once made
  mutable std::mutex mu_;
  RegistrationReply reply_;
  std::vector<std::string> signed_;
  // By account name: the signing request last signed, and the renewal left
  // pending since.
  std::map<std::string, std::string> signed_csr_;
  std::map<std::string, std::string> pending_csr_;
};

}  // namespace tovu::testsupport
