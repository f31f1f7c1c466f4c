// Registration against a real TLS nats-server (no client certificates asked)
// and the bus test peer playing the registration service, which signs the
// request with the test CA. Key, request and certificate are checked with
// the openssl command line; what is stored is read back from its files.
#include "client/registration.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/uuid.h"
#include "client/account_name.h"
#include "client/certificates.h"
#include "client/tls_options.h"
#include "nrpc/nats_conn.h"
#include "client_test_util.h"
#include "support/bus_peer.h"
#include "support/log_test_util.h"
#include "support/nats_server.h"
#include "support/peer_suite.h"
#include "support/process.h"
#include "support/registration_peer.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "tools/certificate.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::ActorServiceNames;
using testing::DerOfPem;
using testing::ReadOrMissing;
using testsupport::RegistrationFault;
using testsupport::RegistrationPeer;
using testsupport::RegistrationReply;
using testsupport::TempDir;

// The random ID differs on each call, so a test that compares IDs must copy the actor first. Only
// the service type is set, because ActorServiceNames prints an entry as name/type, such as
// "a/demo.a".
ActorOptions Actor(const std::string& name, const std::string& service_type) {
  ActorOptions a;
  a.Actor.ID = *record::UUIDV4();
  a.Actor.Name = name;
  a.Actor.Kind = api::Actor_Kind::WORKER;
  a.Service.Type = service_type;
  return a;
}

// Each test starts with a running server and registration peer, a fresh directory holding only
// root.crt, and options loaded from that directory. No key, request or connection exists yet: a
// test calls ConnectAnon and MakeKeyAndCSR itself where it needs them.
class RegistrationTest : public testsupport::PeerSuiteTest {
 protected:
  void SetUp() override {
    PeerSuiteTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below would dereference members that were never set.
    if (HasFatalFailure()) return;
    auto reg = RegistrationPeer::Start(*peer_, *certs_);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);

    auto d = TempDir::Make("tovu-reg");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    // The tests read the files through this full path, while the configuration names the same
    // directory as the relative "certs". Both must lead to one place, or File() would not see what
    // the client stores.
    certdir_ = dir_.File("certs");
    // The server's CA is configured in its per-account file, as an operator
    // would set it up before the first registration.
    ASSERT_EQ(::mkdir(certdir_.c_str(), 0700), 0);
    // Write returns an error that is true on failure, so ASSERT_FALSE here means the file was
    // written.
    ASSERT_FALSE(dir_.Write("certs/root.crt", certs_->CaPem()));
    config_ = {{"account-name", "acct-1"}, {"tls.certdir", "certs"}};

    auto tls = LoadTLS();
    // The load has to follow the writing of root.crt and the filling of config_, since it reads
    // both.
    ASSERT_TRUE(tls) << tls.error().Message();
    opts_.Name = "acct-1";
    opts_.Type = api::Account_Type::ACTOR;
    opts_.ConnOptions.url = server_->Url();
    opts_.ActorList = {Actor("a", "demo.a"), Actor("b", "demo.b")};
    opts_.TLS = std::move(*tls);
    // Shows that the root came from the per-account file: config_ has no root CA entry of its own.
    ASSERT_EQ(opts_.TLS.RootCAs.size(), 1u);
  }

  void TearDown() override {
    // The connection is empty when a test failed before connecting. It is closed first, then the
    // registration peer goes, and the base class comes last because the peer was started on its
    // peer_ and certs_.
    if (anon_) anon_->conn->Close();
    reg_.reset();
    PeerSuiteTest::TearDown();
  }

  // The TLS material as a new client would load it from the files.
  base::Result<TLSOptions> LoadTLS() {
    // The lambda owns a copy of the map, so the lookup does not depend on later changes to
    // config_.
    auto copy = config_;
    ConfigLookup lookup = [copy](std::string_view key) -> std::optional<std::string> {
      // The map compares std::string keys only, so the view has to be turned into a string for
      // find.
      auto it = copy.find(std::string(key));
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
    // Loading takes two steps. The files give overrides and a saver, then the options are read
    // through a lookup with the overrides laid over the plain configuration. The path of
    // client.yaml is passed though the fixture writes no such file; the settings come from the
    // lookup.
    auto files = LoadTLSOptionFiles(lookup, dir_.File("client.yaml"), load_log_);
    if (!files) return base::Fail(files.error());
    auto tls = ReadTLSOptions(OverrideLookup(lookup, files->overrides), load_log_);
    // The saver is attached only to options that were read without error. It links them to the
    // files, so that what CreateIdentity and Register change in memory is also stored on disk.
    if (tls) tls->TLSSaver = files->saver;
    return tls;
  }

  void ConnectAnon() {
    auto anon = ConnectAnonymous(opts_, "acct-1@3.0", nullptr, log_);
    ASSERT_TRUE(anon) << anon.error().Message();
    anon_ = std::move(*anon);
    // Bounds how long a call may wait for its reply. CallFailureIsReturned shortens it again after
    // connecting.
    anon_->api->SetTimeout(5s);
  }

  // Key and request made as the register command makes them.
  void MakeKeyAndCSR() {
    // Neither a new key nor a renewal is asked for. Both are still made, because a fresh directory
    // holds neither.
    const IdentityOutcome made = CreateIdentity(opts_.TLS, false, "127.0.0.1,node1", "tovu", "tovuctl", false);
    ASSERT_FALSE(made.key_error);
    ASSERT_FALSE(made.request_error);
  }

  // Runs openssl with `args` followed by "-in" (a file holding `pem`) and
  // "-out"; its output.
  std::string Openssl(std::vector<std::string> args, const std::string& pem, const std::string& name) {
    // The name also decides the output file, so calls in one test use different names to keep
    // their files apart, as with key.pem and key2.pem.
    EXPECT_FALSE(dir_.Write(name, pem));
    const std::string out = dir_.File(name + ".txt");
    args.insert(args.begin(), "openssl");
    // The subcommand must stay ahead of its options, so the files go at the end: {"ec", "-pubout"}
    // with name "key2.pem" runs openssl ec -pubout -in key2.pem -out key2.pem.txt, both files with
    // their full paths.
    args.insert(args.end(), {"-in", dir_.File(name), "-out", out});
    base::Error err = testsupport::RunProgram(args, dir_.File("openssl.log"));
    EXPECT_FALSE(err) << err.Message();
    return ReadOrMissing(out);
  }

  // Reads the disk on each call and keeps nothing, so a call before and one after a step show
  // whether the step changed the file.
  std::string File(const std::string& name) const { return ReadOrMissing(certdir_ + "/" + name); }

  std::unique_ptr<RegistrationPeer> reg_;
  TempDir dir_;
  std::string certdir_;
  std::map<std::string, std::string> config_;
  COptions opts_;
  std::optional<AnonymousConnection> anon_;
  testsupport::RecordingLogger log_;
  // Kept apart from log_ so that messages from loading cannot mix with the notices the tests
  // compare exactly.
  testsupport::RecordingLogger load_log_;
};

TEST_F(RegistrationTest, KeyAndRequestAreP521SignedAndCarryTheHosts) {
  // The list is split at commas into five entries: two addresses, two names and the empty one
  // between "::1" and "node2".
  const IdentityOutcome made = CreateIdentity(opts_.TLS, false, "10.0.0.1,node1,::1,,node2", "tovu", "tovuctl", false);
  ASSERT_FALSE(made.key_error);
  ASSERT_FALSE(made.request_error);
  const std::string key_pem = File("acct-1.key");
  const std::string csr_pem = File("acct-1.csr");
  ASSERT_EQ(tools::DecodePEM(key_pem)->type, "EC PRIVATE KEY");
  // The file holds PEM and the options hold DER, so the file is decoded before the two are
  // compared.
  EXPECT_EQ(DerOfPem(csr_pem), opts_.TLS.CSR.str());
  EXPECT_EQ(File("acct-1.crt"), "");  // emptied with the new request

  const std::string key_text = Openssl({"ec", "-check", "-noout", "-text"}, key_pem, "key.pem");
  EXPECT_NE(key_text.find("NIST CURVE: P-521"), std::string::npos) << key_text;
  // The -verify option checks the request's signature with the public key inside it. RFC2253
  // output prints the last name part first, so "CN=tovuctl,O=tovu" means the organization is
  // encoded before the common name.
  const std::string req_text =
      Openssl({"req", "-verify", "-noout", "-text", "-nameopt", "RFC2253"}, csr_pem, "req.pem");
  EXPECT_NE(req_text.find("Subject: CN=tovuctl,O=tovu\n"), std::string::npos) << req_text;
  EXPECT_NE(req_text.find("ecdsa-with-SHA512"), std::string::npos);
  // Names come before addresses, each group in the order given. The empty entry is kept as an
  // empty DNS name, and openssl writes ::1 out in full.
  EXPECT_NE(req_text.find("DNS:node1, DNS:, DNS:node2, IP Address:10.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
            std::string::npos)
      << req_text;
  // The request is over the stored key.
  EXPECT_EQ(Openssl({"req", "-noout", "-pubkey"}, csr_pem, "req2.pem"),
            Openssl({"ec", "-pubout"}, key_pem, "key2.pem"));
}

// From a stored key, request and certificate: what is made anew, and what
// the files then hold. A new request always empties the certificate, which
// belonged to the old one; a stored request over another key (left beside
// a new key by an earlier, interrupted renewal) counts as none.
TEST_F(RegistrationTest, KeyAndRequestAreMadeWhenMissingOrAskedFor) {
  MakeKeyAndCSR();
  const std::string key = File("acct-1.key");
  const std::string own_csr = File("acct-1.csr");
  auto other_key = tools::GenerateP521Key();
  ASSERT_TRUE(other_key);
  auto other_csr = tools::CreateCSR(*other_key, "127.0.0.1", tools::CSRSubject{"tovu", "tovuctl"});
  ASSERT_TRUE(other_csr);
  // A well-formed request whose only flaw is its key, so the case using it tests the key
  // comparison and not the decoding.
  const std::string foreign_csr = tools::EncodePEM("CERTIFICATE REQUEST", other_csr->view());
  // The bytes inside are not an X.509 certificate. That is enough here, as loading accepts them
  // and the test only asks whether they are kept or emptied.
  const std::string certificate = tools::EncodePEM("CERTIFICATE", base::Bytes::FromString("old certificate").view());
  struct Case {
    const char* name;
    // The first two flags are passed to CreateIdentity; the two after stored_csr are what it must
    // report and do.
    bool new_key, renew;
    std::string stored_csr;
    bool key_made, request_made;
  };
  // A key is made only when asked for. A request is made when the key is new, when renewing, or
  // when the stored one is missing or over another key. So new_key alone, with renew false, still
  // gives both.
  const Case cases[] = {
      {"both kept", false, false, own_csr, false, false},
      {"renew: a new request", false, true, own_csr, false, true},
      {"a new key, and a request over it", true, false, own_csr, true, true},
      {"a new key, renewing", true, true, own_csr, true, true},
      {"a request over another key counts as none", false, false, foreign_csr, false, true},
      {"and a missing one too", false, false, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three files are put back for each case, since the case before may have replaced them,
    // and the options are loaded again so that memory and disk start out equal.
    ASSERT_FALSE(dir_.Write("certs/acct-1.key", key));
    ASSERT_FALSE(dir_.Write("certs/acct-1.csr", c.stored_csr));
    ASSERT_FALSE(dir_.Write("certs/acct-1.crt", certificate));
    auto loaded = LoadTLS();
    ASSERT_TRUE(loaded) << loaded.error().Message();
    opts_.TLS = std::move(*loaded);

    const IdentityOutcome made = CreateIdentity(opts_.TLS, c.new_key, "127.0.0.1", "tovu", "tovuctl", c.renew);
    ASSERT_FALSE(made.key_error);
    ASSERT_FALSE(made.request_error);
    EXPECT_EQ(made.new_key, c.key_made);
    EXPECT_EQ(made.new_request, c.request_made);
    EXPECT_EQ(File("acct-1.key") != key, c.key_made);
    EXPECT_EQ(File("acct-1.csr") != c.stored_csr, c.request_made);
    EXPECT_EQ(File("acct-1.crt").empty(), c.request_made);
    EXPECT_EQ(opts_.TLS.Certificate.empty(), c.request_made);

    // What a new client loads: the request is over the key, as in memory.
    auto reloaded = LoadTLS();
    ASSERT_TRUE(reloaded) << reloaded.error().Message();
    // EVP_PKEY_eq returns 0 for different keys but negative values when it cannot compare them, so
    // the result is held against 1 and not just tested for truth.
    EXPECT_EQ(EVP_PKEY_eq(reloaded->PrivKey.get(), opts_.TLS.PrivKey.get()), 1);
    EXPECT_EQ(reloaded->CSR.str(), opts_.TLS.CSR.str());
    EXPECT_TRUE(tools::RequestHasKey(reloaded->CSR.view(), reloaded->PrivKey));
  }
}

TEST_F(RegistrationTest, AnonymousConnectionTrustsTheConfiguredRootCA) {
  ConnectAnon();
  // Comparing the whole list also shows that connecting logged nothing else.
  EXPECT_EQ(log_.notices, std::vector<std::string>{"Anonymous connection"});
  EXPECT_EQ(anon_->user.size(), 22u);
  MakeKeyAndCSR();
  ASSERT_TRUE(Register(opts_, *anon_->api, false, log_));
  auto raw = reg_->Raw();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].subject, "tovu.default.registration.register");
  // The reply subject lies under an inbox prefix that contains this connection's own user name.
  EXPECT_TRUE(raw[0].reply.starts_with("_INBOX.anon-" + anon_->user + ".in.")) << raw[0].reply;

  // Without tls.rootca only the system's roots are trusted, and they do not
  // know the test CA.
  COptions bare = opts_;
  // Clearing the roots in a copy leaves opts_ as it was; everything else about the second
  // connection is the same, so the refusal comes from the missing root.
  bare.TLS.RootCAs.clear();
  auto refused = ConnectAnonymous(bare, "acct-1@3.0", nullptr, log_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("SSL"), std::string::npos) << refused.error().Message();
}

TEST_F(RegistrationTest, PendingReplyAdoptsTheIDAndChangesNoTLSMaterial) {
  ConnectAnon();
  MakeKeyAndCSR();
  const record::UUID id = *record::UUIDV4();
  reg_->SetReply(RegistrationReply::Pending(id));
  // Register changes opts_ in place, so the roots and the actors are copied before the call to
  // have something to compare with.
  const std::vector<base::Bytes> roots = opts_.TLS.RootCAs;
  const std::vector<ActorOptions> configured = opts_.ActorList;

  auto status = Register(opts_, *anon_->api, false, log_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, api::Registration_Status::PENDING);
  EXPECT_EQ(opts_.ID, id);
  EXPECT_TRUE(opts_.TLS.Certificate.empty());
  EXPECT_EQ(opts_.TLS.RootCAs, roots);
  EXPECT_EQ(File("acct-1.crt"), "");
  EXPECT_EQ(File("root.crt"), certs_->CaPem());
  // The reply sets no actor list of its own, and both configured actors keep their service types.
  EXPECT_EQ(ActorServiceNames(opts_.ActorList), (std::vector<std::string>{"a/demo.a", "b/demo.b"}));

  // What went out, read by libprotobuf.
  auto raw = reg_->Raw();
  ASSERT_EQ(raw.size(), 1u);
  // The expected message is built by hand from the options and the stored file, and then compared
  // with the bytes that were sent.
  api::RegistrationRequest want;
  want.Name = "acct-1";
  want.Type = api::Account_Type::ACTOR;
  want.CSR = File("acct-1.csr");
  // Only the Actor part of each entry goes into the request; the service type stays with the
  // client.
  for (const auto& a : configured) want.ActorList.push_back(a.Actor);
  std::string diff;
  EXPECT_TRUE(testsupport::SameAsOurs(want, raw[0].data.view(), &diff)) << diff;
  EXPECT_EQ(tools::DecodePEM(reg_->Requests()[0].CSR)->type, "CERTIFICATE REQUEST");
}

TEST_F(RegistrationTest, AcceptedReplyStoresACertificateThatAVerifyingServerTakes) {
  ConnectAnon();
  MakeKeyAndCSR();
  reg_->SetReply(RegistrationReply::Accepted(*record::UUIDV4()));
  auto status = Register(opts_, *anon_->api, false, log_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, api::Registration_Status::ACCEPTED);

  auto sent = reg_->SignedCertificates();
  ASSERT_EQ(sent.size(), 1u);
  // The same certificate is checked in both places: as DER in memory and as the unchanged PEM text
  // in the file.
  EXPECT_EQ(opts_.TLS.Certificate.str(), DerOfPem(sent[0]));
  EXPECT_EQ(File("acct-1.crt"), sent[0]);
  EXPECT_EQ(File("root.crt"), certs_->CaPem());
  const std::string fp = Openssl({"x509", "-noout", "-fingerprint", "-sha256"}, certs_->CaPem(), "ca.pem");
  // openssl prints a label, "=" and the digest. A SHA-256 digest is 32 bytes, so 64 hex digits and
  // 31 colons make 95 characters, and the cut also drops the line end.
  EXPECT_EQ(log_.notices.back(),
            "Stored the server CA, SHA-256 fingerprint " + fp.substr(fp.find('=') + 1, 95));
  const std::string cert_text = Openssl({"x509", "-noout", "-subject", "-nameopt", "RFC2253"}, sent[0], "crt.pem");
  EXPECT_EQ(cert_text, "subject=CN=tovuctl,O=tovu\n");

  // A new client loads the material from its files and connects with it to
  // a server that asks for client certificates.
  auto loaded = LoadTLS();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Certificate.str(), opts_.TLS.Certificate.str());
  EXPECT_EQ(loaded->CSR.str(), opts_.TLS.CSR.str());
  ASSERT_EQ(loaded->RootCAs.size(), 1u);
  EXPECT_EQ(loaded->RootCAs[0].str(), DerOfPem(certs_->CaPem()));
  auto verifying = testsupport::NatsServer::Start(*certs_, {.verify = true});
  ASSERT_TRUE(verifying) << verifying.error().Message();
  nrpc::ConnectOptions co;
  co.url = (*verifying)->Url();
  // The connection options take PEM while the loaded material is DER, so certificate, key and root
  // are encoded again.
  co.cert_pem = tools::EncodePEM("CERTIFICATE", loaded->Certificate.view());
  auto key_pem = tools::PKeyToPEM(loaded->PrivKey);
  ASSERT_TRUE(key_pem);
  co.key_pem = *key_pem;
  co.root_ca_pems = {tools::EncodePEM("CERTIFICATE", loaded->RootCAs[0].view())};
  auto conn = nrpc::Connect(co);
  ASSERT_TRUE(conn) << conn.error().Message();
  // A flush is a round trip to the server, so its success shows that the server kept the client
  // after seeing its certificate. The returned error is false on success.
  EXPECT_FALSE((*conn)->Flush(5s));
  (*conn)->Close();
  // Without the certificate that server refuses the client.
  co.cert_pem.clear();
  // Only the certificate and key are cleared. URL and root stay the same, so the refusal can only
  // be due to the missing client certificate.
  co.key_pem.clear();
  EXPECT_FALSE(nrpc::Connect(co));
}

TEST_F(RegistrationTest, CertificateWithoutCAIsVerifiedByTheStoredRoot) {
  ConnectAnon();
  MakeKeyAndCSR();
  RegistrationReply reply = RegistrationReply::Accepted(*record::UUIDV4());
  // The reply carries the certificate alone, so it has to be checked against the root already held
  // in the options.
  reply.send_ca = false;
  reg_->SetReply(reply);
  auto status = Register(opts_, *anon_->api, false, log_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(opts_.TLS.Certificate.empty());
  EXPECT_EQ(File("root.crt"), certs_->CaPem());

  // With no root stored there is nothing to verify it with.
  ASSERT_TRUE(CreateIdentity(opts_.TLS, false, "127.0.0.1", "tovu", "tovuctl", true).new_request);
  // Clears the root in memory only; root.crt still exists, so the refusal shows that the check
  // uses the options. The renewal just above emptied the first certificate, without which the
  // checks for an empty one below would find the earlier one.
  opts_.TLS.RootCAs.clear();
  auto refused = Register(opts_, *anon_->api, false, log_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "SignedCertificate is not verified by the server CA: no CA to verify it with");
  EXPECT_TRUE(opts_.TLS.Certificate.empty());
  EXPECT_EQ(File("acct-1.crt"), "");
}

TEST_F(RegistrationTest, RefusedRepliesStoreNothing) {
  struct Case {
    RegistrationFault fault;
    std::string want;  // the error's text, or its beginning when it ends in "..."
  };
  // Each fault spoils one thing in an otherwise accepted reply. Texts that end in "..." have a
  // detail from the TLS library after them, which is not compared.
  const Case cases[] = {
      {RegistrationFault::kCertNotPEM, "Could not decode PEM SignedCertificate"},
      {RegistrationFault::kCertWrongType, "SignedCertificate is not a CERTIFICATE block but \"CERTIFICATE REQUEST\""},
      {RegistrationFault::kCertNotX509, "SignedCertificate is not an X.509 certificate: ..."},
      {RegistrationFault::kCertOtherKey, "SignedCertificate does not carry our public key"},
      {RegistrationFault::kCertOtherCA,
       "SignedCertificate is not verified by the server CA: unable to get local issuer certificate"},
      {RegistrationFault::kCertExpired, "SignedCertificate is not verified by the server CA: certificate has expired"},
      {RegistrationFault::kCANotPEM, "Could not decode PEM ServerCA"},
      {RegistrationFault::kCANotX509, "ServerCA is not an X.509 certificate: ..."},
  };
  ConnectAnon();
  MakeKeyAndCSR();
  // The state before the first refusal is the reference for all cases. It is not reset in between,
  // so anything a refused reply stored would also show up in the cases after it.
  const std::string crt = File("acct-1.crt");
  const std::string root = File("root.crt");
  const std::vector<base::Bytes> roots = opts_.TLS.RootCAs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    RegistrationReply reply = RegistrationReply::Accepted(*record::UUIDV4());
    reply.fault = c.fault;
    // An accepted empty list would clear ActorList, as ReplyActorsReplaceTheConfiguredOnes shows.
    // Sending one here makes the size check below fail if the actors were applied before the
    // certificate was checked.
    reply.actors = std::vector<api::Actor>{};
    reg_->SetReply(reply);
    // The notice from connecting, and any from an earlier case, must be gone before the check that
    // this case logged none.
    log_.notices.clear();
    auto status = Register(opts_, *anon_->api, false, log_);
    ASSERT_FALSE(status);
    const std::string got = status.error().Message();
    if (c.want.ends_with("...")) {
      // Dropping the three dots leaves the fixed beginning, and the next check asks for at least
      // one character of detail after it.
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 3))) << got;
      EXPECT_GT(got.size(), c.want.size() - 3);
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_TRUE(opts_.ID.IsZero());
    EXPECT_TRUE(opts_.TLS.Certificate.empty());
    EXPECT_EQ(opts_.TLS.RootCAs, roots);
    EXPECT_EQ(opts_.ActorList.size(), 2u);
    EXPECT_EQ(File("acct-1.crt"), crt);
    EXPECT_EQ(File("root.crt"), root);
    EXPECT_TRUE(log_.notices.empty());
  }
  // One request arrived per case, so a refused reply is not followed by a second attempt.
  EXPECT_EQ(reg_->Raw().size(), std::size(cases));
}

TEST_F(RegistrationTest, RejectedAndUnknownStatusesAreReturnedAsSent) {
  ConnectAnon();
  MakeKeyAndCSR();
  // A refusal by the service is a successful call with that status, not an error. The cast value 7
  // must come back as 7 and not be mapped to another status.
  for (auto s : {api::Registration_Status::REJECTED, static_cast<api::Registration_Status>(7)}) {
    RegistrationReply reply;
    reply.status = s;
    reg_->SetReply(reply);
    auto status = Register(opts_, *anon_->api, false, log_);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(*status, s);
  }
  EXPECT_TRUE(opts_.TLS.Certificate.empty());
}

TEST_F(RegistrationTest, AuthenticatedClientUpdatesUnderItsIDAndKeepsIt) {
  ConnectAnon();
  MakeKeyAndCSR();
  const record::UUID mine = *record::UUIDV4();
  opts_.ID = mine;
  // The reply carries a different ID on purpose, so that adopting it would be noticed.
  reg_->SetReply(RegistrationReply::Pending(*record::UUIDV4()));
  auto status = Register(opts_, *anon_->api, true, log_);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(opts_.ID, mine);
  auto raw = reg_->Raw();
  ASSERT_EQ(raw.size(), 1u);
  // With the authenticated flag set, the request goes to the update subject, which ends in the
  // client's own ID, instead of the register subject.
  EXPECT_EQ(raw[0].subject, "tovu.default.registration.update." + mine.String());
  auto req = reg_->Requests()[0];
  // An update sends the actors but leaves name, request and type at their defaults, although all
  // three are set in opts_.
  EXPECT_EQ(req.Name, "");
  EXPECT_EQ(req.CSR, "");
  EXPECT_EQ(req.Type, api::Account_Type{});
  EXPECT_EQ(req.ActorList.size(), 2u);
}

TEST_F(RegistrationTest, ReplyActorsReplaceTheConfiguredOnes) {
  ConnectAnon();
  MakeKeyAndCSR();
  opts_.ActorList.push_back(Actor("b", "demo.b2"));  // the later b wins
  api::Actor b;
  b.ID = *record::UUIDV4();
  b.Name = "b";
  b.Status = api::Actor_Status::ENABLED;
  api::Actor c;
  c.ID = *record::UUIDV4();
  c.Name = "c";
  RegistrationReply reply = RegistrationReply::Pending(*record::UUIDV4());
  reply.actors = std::vector<api::Actor>{b, c};
  reg_->SetReply(reply);
  ASSERT_TRUE(Register(opts_, *anon_->api, false, log_));
  // From a/demo.a, b/demo.b and b/demo.b2, the reply with b and c leaves b/demo.b2 and c/. Actor a
  // is dropped, and c has no service type because nothing was configured under that name.
  EXPECT_EQ(ActorServiceNames(opts_.ActorList), (std::vector<std::string>{"b/demo.b2", "c/"}));
  // ID and status come from the reply; only the service is carried over from the configured entry
  // of the same name.
  EXPECT_EQ(opts_.ActorList[0].Actor.ID, b.ID);
  EXPECT_EQ(opts_.ActorList[0].Actor.Status, api::Actor_Status::ENABLED);

  // A list that is set but empty removes all actors, unlike a reply that leaves the list unset.
  reply.actors = std::vector<api::Actor>{};
  reg_->SetReply(reply);
  ASSERT_TRUE(Register(opts_, *anon_->api, false, log_));
  EXPECT_TRUE(opts_.ActorList.empty());
}

TEST_F(RegistrationTest, UnusableAccountNameOrMissingRequestIsNeverSent) {
  ConnectAnon();
  MakeKeyAndCSR();
  // Dots, wildcards and blanks have a meaning in NATS subjects, and slashes and dot names in file
  // paths; the account name also appears in names such as acct-1.key.
  for (const char* name : {"", ".", "..", "a.b", "a*", ">", "a b", "a\tb", "a/b", "../x"}) {
    SCOPED_TRACE(name);
    // CheckAccountName returns an error, so true means the name was refused.
    EXPECT_TRUE(CheckAccountName(name));
    opts_.Name = name;
    auto status = Register(opts_, *anon_->api, false, log_);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Message().starts_with("Invalid account name ")) << status.error().Message();
  }
  // Letters outside ASCII, "-", "_" and "@" are accepted.
  EXPECT_FALSE(CheckAccountName("acct-1_Ü@x"));
  opts_.Name = "acct-1";
  // The name is valid again, so the empty request is the only reason left for the error.
  opts_.TLS.CSR = base::Bytes();
  auto status = Register(opts_, *anon_->api, false, log_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "No certificate signing request to send");
  // Checked once after all eleven failed calls: each of them ended before anything was sent.
  EXPECT_TRUE(reg_->Raw().empty());
}

TEST_F(RegistrationTest, CallFailureIsReturned) {
  ConnectAnon();
  MakeKeyAndCSR();
  reg_.reset();  // nobody serves the registration
  // Keeps the test short if the call has to wait for its timeout. It must come after ConnectAnon,
  // which sets five seconds.
  anon_->api->SetTimeout(300ms);
  auto status = Register(opts_, *anon_->api, false, log_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(opts_.ID.IsZero());
}

}  // namespace
}  // namespace tovu
