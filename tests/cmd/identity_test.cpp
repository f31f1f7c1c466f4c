// The account's identity through interruptions, and the program's standard
// streams turned against it: renew-cert and register cut short at each
// rewrite of the TLS material (a full disk, a kill -9), the two changing the
// material at once, the owner of a rewritten file, standard error closed,
// and standard error a pipe that nobody reads. The program runs as a black box against a TLS nats-server
// on 127.0.0.1, the bus peer program (no registration service) and a
// registration service of ours on a second peer, whose reply each step
// chooses.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/tovu.rec.h"
#include "base/format.h"
#include "client/actor.h"
#include "cmd/command_suite.h"
#include "cmd/run_binary.h"
#include "record/uuid.h"
#include "support/bus_peer.h"
#include "support/preload/rewrite_hold.h"
#include "support/registration_peer.h"
#include "support/sanitized.h"
#include "support/tcp_relay.h"
#include "tools/certificate.h"
#include "tools/csr.h"
#include "tools/ec_key.h"
#include "tools/pem.h"

#ifndef TOVU_REWRITE_FAULT_LIB
#error "TOVU_REWRITE_FAULT_LIB must name the preloaded fault library"
#endif

namespace tovu::testsupport {
namespace {

// How soon serve must end after SIGTERM, its standard error stuck. The
// sanitizers slow the shutdown itself several times over on a loaded
// machine; a program whose log blocks it never ends at all.
constexpr auto kStopWithin = std::chrono::seconds(kSanitized ? 15 : 2);

enum class Layout { kCertFile, kCertDir };
enum class Cut { kNoSpace, kKill };

const char* Name(Layout l) { return l == Layout::kCertFile ? "certificate file" : "tls.certdir"; }

// The TLS material as stored: PEM texts, empty for an entry that is empty
// or missing.
struct Stored {
  std::string key, csr, cert;

  tools::EVPKey Key() const {
    auto block = tools::DecodePEM(key);
    if (!block) return nullptr;
    auto parsed = tools::ParseECPrivateKey(block->der.view());
    return parsed ? *parsed : nullptr;
  }
  // The request is over the stored key.
  bool RequestOverKey() const {
    auto block = tools::DecodePEM(csr);
    return block && tools::RequestHasKey(block->der.view(), Key());
  }
  // The certificate is over the stored key.
  bool CertificateOverKey() const {
    auto block = tools::DecodePEM(cert);
    if (!block) return false;
    auto parsed = tools::ParseCertificate(block->der.view());
    return parsed && tools::CertificateHasKey(*parsed, Key());
  }
};

// Whether `bytes` are nothing but whole TLS records: content type 20 to 23,
// version 3.1 to 3.3, a length and that many bytes. The first fault, or
// empty.
std::string NotOnlyTLSRecords(const std::string& bytes) {
  if (bytes.empty()) return "no bytes at all";
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 5) return base::Sprintf("a cut record header at offset %d", at);
    const auto type = static_cast<unsigned char>(bytes[at]);
    const auto major = static_cast<unsigned char>(bytes[at + 1]);
    const auto minor = static_cast<unsigned char>(bytes[at + 2]);
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(bytes[at + 3])) << 8 |
                          static_cast<unsigned char>(bytes[at + 4]);
    if (type < 20 || type > 23 || major != 3 || minor < 1 || minor > 3) {
      return base::Sprintf("no TLS record at offset %d: %q", at, bytes.substr(at, 40));
    }
    if (bytes.size() - at - 5 < length) return base::Sprintf("a cut record at offset %d", at);
    at += 5 + length;
  }
  return std::string();
}

// A processing request for the worker's demo.hello service: one event "t"
// with the item "a" on its input "default".
api::ActorProcessRequest HelloRequest() {
  api::Envelope one = ForgeEnvelopeFromItems("t", {base::Bytes::FromString("a")});
  api::Envelope env;
  env.ID = *record::UUIDV4();
  env.EventIDs.push_back(one.Events[0].ID);
  env.Events.push_back(one.Events[0]);
  env.Last = true;
  api::ActorProcessRequest_Input in;
  in.Name = "default";
  in.Envelope = env;
  api::EnvelopePosition pos;
  pos.EnvelopeID = env.ID;
  in.Position = pos;
  api::ActorProcessRequest req;
  api::ProcessingContext pc;
  pc.ProcessID = *record::UUIDV4();
  pc.NodeID = "node-1";
  req.Context = pc;
  req.Inputs = {in};
  return req;
}

class IdentityTest : public CommandSuite {
 protected:
  void SetUp() override {
    CommandSuite::SetUp();
    if (HasFatalFailure()) return;
    auto reg_peer = BusPeer::Connect(PeerOptions(*server_, *certs_));
    ASSERT_TRUE(reg_peer) << reg_peer.error().Message();
    reg_peer_ = std::move(*reg_peer);
    auto reg = RegistrationPeer::Start(*reg_peer_, *certs_);
    ASSERT_TRUE(reg) << reg.error().Message();
    reg_ = std::move(*reg);
    account_ = *record::UUIDFromString(kAccountID);
    ASSERT_NO_FATAL_FAILURE(StartPeer("accepted", false));
  }

  void TearDown() override {
    reg_.reset();
    reg_peer_.reset();
    CommandSuite::TearDown();
  }

  // A registered identity in the certificate file, whose worker runs the
  // hello service.
  void RegisterHelloWorker() {
    ASSERT_NO_FATAL_FAILURE(Fresh(Layout::kCertFile));
    ReplyAccepted();
    ASSERT_EQ(Run({"register"}).status, 0);
    ASSERT_FALSE(dir_.Write("tovu-client.yaml", Text(dir_.File("tovu-client.yaml")) +
                                                    "    service:\n      type: demo.hello\n"));
  }

  // serve started with every log line (debug and trace) on `stderr_fd`.
  StartedBinary ServeLoggingTo(int stderr_fd) {
    RunSpec spec;
    spec.dir = dir_.Path();
    spec.stderr_fd = stderr_fd;
    spec.args = {"--debug", "--trace", "serve"};
    return StartBinary(TOVU_CLIENT_BIN, spec);
  }

  // One processing request to the hello worker of a running serve, which
  // must succeed; `n` names it in failures.
  void ProcessHello(int n) {
    auto call = Watcher().CallProcess(kWorkerID, HelloRequest());
    ASSERT_TRUE(call) << call.error().Message();
    ASSERT_TRUE((*call)->Wait(10s)) << "processing request " << n << " never ended";
    auto states = (*call)->Decoded<api::ActorProcessingState>();
    ASSERT_EQ(states.size(), 1u) << "request " << n;
    EXPECT_EQ(states[0].Status, api::ActorProcessingState_Status::SUCCESS);
  }

  void ReplyPending() { reg_->SetReply(RegistrationReply::Pending(account_)); }
  void ReplyAccepted() { reg_->SetReply(RegistrationReply::Accepted(account_)); }

  // A fresh account without material, its CA where `layout` keeps it.
  void Fresh(Layout layout) {
    layout_ = layout;
    std::error_code ec;
    std::filesystem::remove(dir_.File("demo.certs"), ec);
    std::filesystem::remove_all(dir_.File("certs"), ec);
    if (layout == Layout::kCertFile) {
      WriteConfig(server_->Url());
      return;
    }
    WriteConfig(server_->Url(), "tls.certdir: certs\n");
    std::filesystem::remove(dir_.File("demo.certs"), ec);
    ASSERT_EQ(mkdir(dir_.File("certs").c_str(), 0700), 0);
    ASSERT_FALSE(dir_.Write("certs/root.crt", certs_->CaPem()));
  }

  // The folders that hold the material.
  std::vector<std::string> MaterialDirs() const {
    return layout_ == Layout::kCertFile ? std::vector<std::string>{dir_.Path()}
                                        : std::vector<std::string>{dir_.Path(), dir_.File("certs")};
  }

  Stored Read() const {
    Stored s;
    if (layout_ == Layout::kCertDir) {
      s.key = Text(dir_.File("certs/demo.key"));
      s.csr = Text(dir_.File("certs/demo.csr"));
      s.cert = Text(dir_.File("certs/demo.crt"));
      return s;
    }
    YAML::Node doc = YAML::LoadFile(dir_.File("demo.certs"));
    auto entry = [&](const char* key) { return doc[key] ? doc[key].as<std::string>() : std::string(); };
    s.key = entry("tls.private-key");
    s.csr = entry("tls.csr");
    s.cert = entry("tls.certificate");
    return s;
  }

  // The temporary files of rewrites left in the material's folders.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const std::string& d : MaterialDirs()) {
      for (const auto& e : std::filesystem::directory_iterator(d)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp-") != std::string::npos) out.push_back(name);
      }
    }
    return out;
  }

  // Runs the program with its `n`-th rewrite cut short by `cut`.
  RunResult RunCut(std::vector<std::string> args, long n, Cut cut) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.dir = dir_.Path();
    spec.env["LD_PRELOAD"] = TOVU_REWRITE_FAULT_LIB;
    spec.env["TOVU_REWRITE_FAULT"] = base::Sprintf("%d:%s", n, cut == Cut::kKill ? "kill" : "enospc");
    // The address sanitizer's runtime would otherwise insist on being
    // loaded first.
    const char* asan = getenv("ASAN_OPTIONS");
    spec.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    RunResult r = RunBinary(TOVU_CLIENT_BIN, spec);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // serve starts with the stored material ("Now Running") and stops on
  // SIGTERM with status 0.
  void ExpectServeComesUp() {
    const std::string log = dir_.File(base::Sprintf("serve-%d.log", ++serves_));
    auto proc = ChildProcess::Spawn({TOVU_CLIENT_BIN, "--config", dir_.File("tovu-client.yaml"), "serve"}, log);
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE(WaitUntil(
        [&] { return Text(log).find("[INF] Now Running\n") != std::string::npos || !proc->Running(); }, 30s))
        << Text(log);
    ASSERT_TRUE(proc->Running()) << Text(log);
    ASSERT_EQ(kill(proc->Pid(), SIGTERM), 0);
    ASSERT_TRUE(proc->WaitFor(30s)) << Text(log);
    EXPECT_TRUE(WIFEXITED(proc->Status()) && WEXITSTATUS(proc->Status()) == 0) << Text(log);
  }

  BusPeer& Watcher() { return *watcher_; }

  std::unique_ptr<BusPeer> reg_peer_;
  std::unique_ptr<RegistrationPeer> reg_;
  record::UUID account_;
  Layout layout_ = Layout::kCertFile;
  int serves_ = 0;
};

// ---- interrupted renewals ----

struct CutCase {
  Layout layout;
  Cut cut;
};

class InterruptedRenewalTest : public IdentityTest, public ::testing::WithParamInterface<CutCase> {};

// renew-cert --newkey (answered "pending"), then register (answered
// "accepted", with the certificate), each cut short at every one of its
// rewrites in turn, from a registered account. After each cut the stored
// key, request and certificate belong together: the certificate, when
// there is one, is over the key; so is the request, except in files of
// their own while the old key is still there (a request over another key
// counts as none). When a certificate is left, it is the old identity and
// serve runs with it; and register then completes the renewal, after which
// serve runs and no temporary file is left. A fault at the rewrite after
// the last never comes: that counts the rewrites.
TEST_P(InterruptedRenewalTest, EveryCutLeavesAUsableIdentity) {
  const CutCase param = GetParam();
  struct Stage {
    const char* name;
    std::vector<std::string> args;
    bool pending;  // the reply
    long rewrites[2];  // by layout: certificate file, certdir
  };
  const Stage stages[] = {
      {"renew-cert --newkey", {"renew-cert", "--newkey"}, true, {1, 3}},
      {"register", {"register"}, false, {1, 2}},
  };
  for (const Stage& stage : stages) {
    for (long n = 1;; ++n) {
      SCOPED_TRACE(base::Sprintf("%s, %s cut at rewrite %d", Name(param.layout), stage.name, n));
      ASSERT_NO_FATAL_FAILURE(Fresh(param.layout));
      ReplyAccepted();
      RunResult first = Run({"register"});
      ASSERT_EQ(first.status, 0) << first.err;
      if (stage.pending == false) {
        ReplyPending();
        RunResult renewed = Run({"renew-cert", "--newkey"});
        ASSERT_EQ(renewed.status, 0) << renewed.err;
      }
      const Stored before = Read();
      ASSERT_TRUE(before.RequestOverKey());

      if (stage.pending) {
        ReplyPending();
      } else {
        ReplyAccepted();
      }
      RunResult cut = RunCut(stage.args, n, param.cut);
      if (cut.status == 0 && cut.signal == 0) {
        EXPECT_EQ(n - 1, stage.rewrites[param.layout == Layout::kCertFile ? 0 : 1]);
        break;
      }
      ASSERT_LE(n, 10) << "the cut never stops coming";
      if (param.cut == Cut::kKill) {
        EXPECT_EQ(cut.signal, SIGKILL);
        EXPECT_FALSE(Temporaries().empty()) << "a rewrite killed before its rename leaves its temporary file";
      } else {
        EXPECT_EQ(cut.status, 1) << cut.err;
        EXPECT_NE(cut.err.find("No space left on device"), std::string::npos) << cut.err;
        EXPECT_TRUE(Temporaries().empty());
      }

      const Stored after = Read();
      ASSERT_TRUE(after.Key()) << after.key;
      if (!after.cert.empty()) {
        // The old identity, whole.
        EXPECT_TRUE(after.CertificateOverKey());
        EXPECT_EQ(after.key, before.key);
        EXPECT_EQ(after.cert, before.cert);
        ASSERT_NO_FATAL_FAILURE(ExpectServeComesUp());
      }
      const bool old_key = after.key == before.key;
      if (param.layout == Layout::kCertFile || !old_key) {
        EXPECT_TRUE(after.RequestOverKey());
      }

      ReplyAccepted();
      RunResult completed = Run({"register"});
      ASSERT_EQ(completed.status, 0) << completed.err;
      const Stored done = Read();
      EXPECT_EQ(done.key, after.key);
      EXPECT_TRUE(done.RequestOverKey());
      EXPECT_TRUE(done.CertificateOverKey());
      ASSERT_NO_FATAL_FAILURE(ExpectServeComesUp());
      EXPECT_TRUE(Temporaries().empty()) << ::testing::PrintToString(Temporaries());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, InterruptedRenewalTest,
                         ::testing::Values(CutCase{Layout::kCertFile, Cut::kNoSpace},
                                           CutCase{Layout::kCertFile, Cut::kKill},
                                           CutCase{Layout::kCertDir, Cut::kNoSpace},
                                           CutCase{Layout::kCertDir, Cut::kKill}),
                         [](const ::testing::TestParamInfo<CutCase>& info) {
                           return std::string(info.param.layout == Layout::kCertFile ? "CertFile" : "CertDir") +
                                  (info.param.cut == Cut::kKill ? "Killed" : "DiskFull");
                         });

// The material an earlier version could leave after a cut renewal: a new
// key beside the old request and certificate. register takes the request
// for missing, makes one over the key and completes the registration.
TEST_F(IdentityTest, ARequestOverAnotherKeyIsMadeAnew) {
  ASSERT_NO_FATAL_FAILURE(Fresh(Layout::kCertDir));
  ReplyAccepted();
  ASSERT_EQ(Run({"register"}).status, 0);
  auto other = tools::GenerateP521Key();
  ASSERT_TRUE(other);
  ASSERT_FALSE(dir_.Write("certs/demo.key", *tools::PKeyToPEM(*other)));
  ASSERT_FALSE(Read().RequestOverKey());
  RunResult r = Run({"register"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Stored done = Read();
  EXPECT_EQ(done.key, *tools::PKeyToPEM(*other));
  EXPECT_TRUE(done.RequestOverKey());
  EXPECT_TRUE(done.CertificateOverKey());
  ASSERT_NO_FATAL_FAILURE(ExpectServeComesUp());
}

// ---- concurrent rewrites ----

enum class Stop { kHeld, kEnded, kNeither };

// Waits until `p` stops at the hold point of `hold`, or ends without
// coming to it, whichever comes first, for at most `within`.
Stop WaitHeldOrEnded(RewriteHold& hold, const StartedBinary& p, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (hold.WaitReached(std::chrono::milliseconds(50))) return Stop::kHeld;
    siginfo_t info{};
    // WNOWAIT: the process stays to be collected by FinishBinary.
    if (waitid(P_PID, static_cast<id_t>(p.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == p.pid) {
      return hold.WaitReached(std::chrono::milliseconds(0)) ? Stop::kHeld : Stop::kEnded;
    }
  }
  return Stop::kNeither;
}

struct ConcurrentCase {
  Layout layout;
  bool register_first;  // register holds the material's lock, renew-cert comes to it; or the other way
};

class ConcurrentRewriteTest : public IdentityTest, public ::testing::WithParamInterface<ConcurrentCase> {};

// register (answered "accepted") and renew-cert --newkey (answered
// "pending") run at once from a registered account. The first is held just
// before its first rename, the material's lock in hand and what it
// replaces read; the second, which read the material before that rename,
// is held where it finds the lock taken, then the first is let go and
// ends, then the second. The second's change thus comes after the first's
// rename. Whichever order, the renewal's material is what stays, whole (its
// new key, the request over it, no certificate), and that request is the
// one the bus was sent last:
// - register first: the renewal's identity is made after register stored
//   its certificate, and both succeed;
// - renew-cert first: register's certificate is over the key the renewal
//   replaced, and storing it would undo the renewal: register fails, saying
//   that another process changed the key.
// register then completes the renewal.
TEST_P(ConcurrentRewriteTest, TheRenewalStaysWholeWhicheverChangeComesFirst) {
  const ConcurrentCase param = GetParam();
  const auto within = std::chrono::seconds(kSanitized ? 240 : 60);
  ASSERT_NO_FATAL_FAILURE(Fresh(param.layout));
  ReplyAccepted();
  ASSERT_EQ(Run({"register"}).status, 0);
  const Stored before = Read();
  ASSERT_TRUE(before.CertificateOverKey());

  auto first_hold = RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(first_hold) << first_hold.error().Message();
  auto second_hold = RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(second_hold) << second_hold.error().Message();
  const std::vector<std::string> register_args = {"register"};
  const std::vector<std::string> renewal_args = {"renew-cert", "--newkey"};
  RunSpec spec;
  spec.dir = dir_.Path();

  spec.args = param.register_first ? register_args : renewal_args;
  spec.env = (*first_hold)->Env("1:hold-rename");
  StartedBinary first = StartBinary(TOVU_CLIENT_BIN, spec);
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE((*first_hold)->WaitReached(within)) << first.ErrSoFar();
  // register has had its answer; the renewal sends its request only once
  // its change is stored.
  if (param.register_first) ReplyPending();

  spec.args = param.register_first ? renewal_args : register_args;
  spec.env = (*second_hold)->Env("1:hold-busy");
  StartedBinary second = StartBinary(TOVU_CLIENT_BIN, spec);
  ASSERT_GT(second.pid, 0);
  const Stop stop = WaitHeldOrEnded(**second_hold, second, within);
  ASSERT_NE(stop, Stop::kNeither) << second.ErrSoFar();
  EXPECT_EQ(stop, Stop::kHeld) << "the second command never waited for the lock\n" << second.ErrSoFar();
  if (!param.register_first) ReplyPending();

  (*first_hold)->Release();
  RunResult first_done = FinishBinary(first, within);
  (*second_hold)->Release();
  RunResult second_done = FinishBinary(second, within);
  const RunResult& reg = param.register_first ? first_done : second_done;
  const RunResult& renewal = param.register_first ? second_done : first_done;

  EXPECT_EQ(renewal.status, 0) << renewal.err;
  EXPECT_TRUE(renewal.err.ends_with("\nThen run the 'register' command\n")) << renewal.err;
  if (param.register_first) {
    EXPECT_EQ(reg.status, 0) << reg.err;
  } else {
    EXPECT_EQ(reg.status, 1) << reg.err;
    EXPECT_NE(reg.err.find("[ERR] Cannot send the registration request: Cannot write the TLS material: another "
                           "process changed tls.private-key since this one read it; nothing was written, run the "
                           "command again\n"),
              std::string::npos)
        << reg.err;
  }
  const Stored after = Read();
  EXPECT_NE(after.key, before.key);
  EXPECT_TRUE(after.RequestOverKey());
  EXPECT_EQ(after.cert, "");
  const std::vector<api::RegistrationRequest> sent = reg_->Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().CSR, after.csr);
  EXPECT_TRUE(Temporaries().empty()) << ::testing::PrintToString(Temporaries());

  ReplyAccepted();
  RunResult completed = Run({"register"});
  ASSERT_EQ(completed.status, 0) << completed.err;
  const Stored done = Read();
  EXPECT_EQ(done.key, after.key);
  EXPECT_TRUE(done.CertificateOverKey());
}

INSTANTIATE_TEST_SUITE_P(Orders, ConcurrentRewriteTest,
                         ::testing::Values(ConcurrentCase{Layout::kCertFile, true},
                                           ConcurrentCase{Layout::kCertFile, false},
                                           ConcurrentCase{Layout::kCertDir, true},
                                           ConcurrentCase{Layout::kCertDir, false}),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& info) {
                           return std::string(info.param.layout == Layout::kCertFile ? "CertFile" : "CertDir") +
                                  (info.param.register_first ? "RegisterFirst" : "RenewalFirst");
                         });

// ---- owners ----

// The super-user registering in another user's folder leaves that user's
// files that user's, so that serve run as that user can read them; the
// lock file of the material becomes the folder owner's, so that the user's
// own commands can take it.
TEST_F(IdentityTest, RewrittenFilesKeepTheirOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only the super-user can own files as another user";
  constexpr uid_t kUser = 65534;
  constexpr gid_t kGroup = 65534;
  for (Layout layout : {Layout::kCertFile, Layout::kCertDir}) {
    SCOPED_TRACE(Name(layout));
    ASSERT_NO_FATAL_FAILURE(Fresh(layout));
    ReplyAccepted();
    ASSERT_EQ(Run({"register"}).status, 0);
    const std::vector<std::string> files =
        layout == Layout::kCertFile
            ? std::vector<std::string>{dir_.File("demo.certs")}
            : std::vector<std::string>{dir_.File("certs/demo.key"), dir_.File("certs/demo.csr"),
                                       dir_.File("certs/demo.crt"), dir_.File("certs/root.crt")};
    for (const std::string& f : files) ASSERT_EQ(chown(f.c_str(), kUser, kGroup), 0) << f;
    // The lock file was made by the first register, the super-user's.
    const std::string lock =
        layout == Layout::kCertFile ? dir_.File(".demo.certs.lock") : dir_.File("certs/.demo.key.lock");
    const std::string lock_dir = layout == Layout::kCertFile ? dir_.Path() : dir_.File("certs");
    struct stat made {};
    ASSERT_EQ(stat(lock.c_str(), &made), 0) << lock;
    EXPECT_EQ(made.st_uid, 0u);
    ASSERT_EQ(chown(lock_dir.c_str(), kUser, kGroup), 0);
    ReplyPending();
    RunResult renewed = Run({"renew-cert", "--newkey"});
    ASSERT_EQ(renewed.status, 0) << renewed.err;
    ReplyAccepted();
    RunResult r = Run({"register"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& f : files) {
      struct stat st {};
      ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, kUser) << f;
      EXPECT_EQ(st.st_gid, kGroup) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0) << lock;
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(chown(lock_dir.c_str(), 0, 0), 0);
  }
}

// ---- standard streams ----

// With descriptor 2 closed at start, the TLS connection of register and of
// serve must not become descriptor 2: what the client sends through the
// relay is TLS records only, from the first byte (the client reads the
// server's INFO in plain text and answers with its TLS handshake), and both
// commands do their job.
TEST_F(IdentityTest, WithStandardErrorClosedNoLogGoesIntoTheConnection) {
  auto relay = TcpRelay::Start(server_->Port(), {.record = true});
  ASSERT_TRUE(relay) << relay.error().Message();
  ASSERT_NO_FATAL_FAILURE(Fresh(Layout::kCertFile));
  WriteConfig((*relay)->Url());
  // The worker gets a service, so that serve announces it.
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", Text(dir_.File("tovu-client.yaml")) +
                                                  "    service:\n      type: demo.hello\n"));
  ReplyAccepted();
  RunSpec spec;
  spec.dir = dir_.Path();
  spec.close_stderr = true;
  spec.args = {"register"};
  RunResult reg = RunBinary(TOVU_CLIENT_BIN, spec);
  EXPECT_EQ(reg.status, 0);
  EXPECT_TRUE(Read().CertificateOverKey());
  const size_t registered = (*relay)->ClientBytes().size();
  EXPECT_GE(registered, 1u);

  spec.args = {"serve"};
  StartedBinary serve = StartBinary(TOVU_CLIENT_BIN, spec);
  ASSERT_GT(serve.pid, 0);
  const std::string ready = "tovu.default.sentinel.actorready." + std::string(kWorkerID);
  EXPECT_TRUE(WaitUntil([&] { return SentinelCount(ready) == 1; }, 30s));
  kill(serve.pid, SIGTERM);
  RunResult served = FinishBinary(serve, 30s);
  EXPECT_EQ(served.status, 0);

  const std::vector<std::string> sent = (*relay)->ClientBytes();
  EXPECT_GT(sent.size(), registered);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(NotOnlyTLSRecords(sent[i]), "") << "connection " << i;
}

// Standard error a pipe that is full from the start and that nobody reads:
// serve, logging all it can (debug and trace), answers processing requests
// for 30 s, and SIGTERM ends it with status 0 at once (within 2 s; more
// under the sanitizers). Once the pipe is read again, what waited in the
// process arrives, the line of the signal included.
TEST_F(IdentityTest, ServeGoesOnWhileNobodyReadsItsStandardError) {
  ASSERT_NO_FATAL_FAILURE(RegisterHelloWorker());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  // Filled through the open file the program gets, made non-blocking only
  // while the test fills it.
  const int flags = fcntl(fds[1], F_GETFL);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), 0);
  size_t filled = 0;
  while (write(fds[1], "x", 1) == 1) ++filled;
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, flags), 0);

  StartedBinary serve = ServeLoggingTo(fds[1]);
  close(fds[1]);
  ASSERT_GT(serve.pid, 0);
  const std::string ready = "tovu.default.sentinel.actorready." + std::string(kWorkerID);
  ASSERT_TRUE(WaitUntil([&] { return SentinelCount(ready) == 1; }, 30s));

  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_NO_FATAL_FAILURE(ProcessHello(answered));
    ++answered;
  }
  EXPECT_GT(answered, 0);

  // The pipe read again: the filling, and whatever went in since.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  std::string before;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) before.append(buf, static_cast<size_t>(n));
  EXPECT_GE(before.size(), filled);

  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(serve.pid, SIGTERM), 0);
  RunResult r = FinishBinary(serve, 30s);
  const auto stopped_in = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(stopped_in, kStopWithin);
  ASSERT_EQ(fcntl(fds[0], F_SETFL, 0), 0);
  std::string after;
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) after.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // What serve wrote last tells why it ended as it did.
  const std::string last = after.substr(after.size() > 8192 ? after.size() - 8192 : 0);
  EXPECT_EQ(r.status, 0) << "signal " << r.signal << ", the end of its log:\n" << last;
  const std::string dropped = " log lines could not be written and were dropped\n";
  const std::string caught = "[INF] Signal 'terminated' caught, shutting down\n";
  // What waited for the reader reaches it once it reads; only what
  // overflowed the process's buffer meanwhile is dropped, and then the count
  // of it comes before the later lines.
  EXPECT_NE(after.find(caught), std::string::npos) << last;
  if (after.find(dropped) != std::string::npos) {
    EXPECT_LT(after.find(dropped), after.find(caught)) << last;
  }
}

// Standard error a pipe whose reader goes away once serve is running: the
// next log lines find no reader, which must not end the process. serve goes
// on answering processing requests, and SIGTERM ends it with status 0.
TEST_F(IdentityTest, ServeGoesOnWhenTheReaderOfItsStandardErrorGoes) {
  ASSERT_NO_FATAL_FAILURE(RegisterHelloWorker());
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  StartedBinary serve = ServeLoggingTo(fds[1]);
  close(fds[1]);
  ASSERT_GT(serve.pid, 0);
  // Something was logged, then the reader goes.
  char first;
  ASSERT_EQ(read(fds[0], &first, 1), 1);
  close(fds[0]);
  const std::string ready = "tovu.default.sentinel.actorready." + std::string(kWorkerID);
  ASSERT_TRUE(WaitUntil([&] { return SentinelCount(ready) == 1; }, 30s));

  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(ProcessHello(i));
  ASSERT_EQ(kill(serve.pid, SIGTERM), 0);
  RunResult r = FinishBinary(serve, 30s);
  EXPECT_EQ(r.status, 0) << "signal " << r.signal;
}

}  // namespace
}  // namespace tovu::testsupport
