// register, renew-cert, serve and emit run as black boxes against a TLS
// nats-server on 127.0.0.1 and the bus peer program; a watcher of ours on
// the same server records what the program sends, to check it on the wire.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/tovu.rec.h"
#include "base/format.h"
#include "cmd/command_suite.h"
#include "cmd/endless_input.h"
#include "cmd/run_binary.h"
#include "nrpc/encoding.h"
#include "record/uuid.h"
#include "support/bus_peer.h"
#include "support/fragment_rules.h"
#include "support/nats_server.h"
#include "support/patience.h"
#include "support/process.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tovu::testsupport {
namespace {

class CommandsTest : public CommandSuite {};

// ---- register and renew-cert ----

TEST_F(CommandsTest, RegisterInEachReplyStatus) {
  const std::string hint =
      "The registration is pending approval. To approve from Tovu, run:\n\n\ttovuctl account accept \"demo\"\n"
      "\ttovuctl actor accept \"emitter\"\n\ttovuctl actor accept \"worker\"\n"
      "\nThen run the exact same command you just runned (register)\n";
  struct Case {
    std::string status;
    int exit;
    std::string label;
    std::string last_line;
    bool certificate_stored;
  } cases[] = {
      {"pending", 0, "INF", hint, false},
      {"accepted", 0, "INF", "The registration was already known by Tovu; it has been automatically accepted.",
       true},
      {"rejected", 1, "ERR", "The registration was already known by Tovu; it has been automatically rejected.",
       false},
      {"7", 1, "ERR", "The server answered with an unknown registration status: 7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(dir_.File("demo.certs"));
    WriteConfig(server_->Url());
    StartPeer(c.status);
    RunResult r = Run({"register", "ignored-argument"});
    EXPECT_EQ(r.status, c.exit) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(Line(r, "INF", "Anonymous connection")), std::string::npos) << r.err;
    const std::string sent = Line(r, "INF", "Successfully sent the registration request.");
    const std::string last = Line(r, c.label, c.last_line);
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - sent.size() - last.size()), sent + last) << r.err;
    // The key and the request are kept whatever the outcome; the
    // certificate only when the reply carried one.
    const std::string certs = dir_.File("demo.certs");
    EXPECT_TRUE(HoldsPEM(Entry(certs, "tls.private-key"))) << Text(certs);
    EXPECT_TRUE(HoldsPEM(Entry(certs, "tls.csr"))) << Text(certs);
    EXPECT_EQ(HoldsPEM(Entry(certs, "tls.certificate")), c.certificate_stored) << Text(certs);
  }
  // Every request named the account and its configured actors and carried
  // a signing request. The watcher gets each a moment after the peer that
  // answered it.
  EXPECT_TRUE(watcher_->WaitForMessages("tovu.default.registration.>", 4, testsupport::kPatience));
  auto reqs = watcher_->Messages("tovu.default.registration.>");
  ASSERT_EQ(reqs.size(), 4u);
  for (const ReceivedMsg& m : reqs) {
    api::RegistrationRequest req;
    ASSERT_FALSE(nrpc::Decode(EncodingOfSubject(m.subject), m.data.view(), &req));
    EXPECT_EQ(req.Name, "demo");
    EXPECT_EQ(req.Type, api::Account_Type::ACTOR);
    EXPECT_TRUE(req.CSR.starts_with("-----BEGIN CERTIFICATE REQUEST-----")) << req.CSR;
    ASSERT_EQ(req.ActorList.size(), 2u);
    EXPECT_EQ(req.ActorList[0].Name, "emitter");
    EXPECT_EQ(req.ActorList[1].Name, "worker");
  }
}

TEST_F(CommandsTest, RegisterAgainKeepsTheKeyAndRequestAndRenewCertMakesNewOnes) {
  StartPeer("pending");
  ASSERT_EQ(Run({"register"}).status, 0);
  auto field = [&](const std::string& key) { return Entry(dir_.File("demo.certs"), key); };
  const std::string key = field("tls.private-key"), csr = field("tls.csr");
  ASSERT_TRUE(HoldsPEM(key));
  ASSERT_TRUE(HoldsPEM(csr));

  StartPeer("accepted");
  RunResult again = Run({"register"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(field("tls.private-key"), key);
  EXPECT_EQ(field("tls.csr"), csr);
  EXPECT_TRUE(HoldsPEM(field("tls.certificate")));

  // The server still holds the old request: the renewal is refused.
  RunResult ignored = Run({"renew-cert"});
  EXPECT_EQ(ignored.status, 1);
  EXPECT_TRUE(ignored.err.ends_with(Line(ignored, "ERR",
                                         "The server ignored the new CSR. This is most probably because 'account "
                                         "reset-cert' was not called.")))
      << ignored.err;
  EXPECT_NE(field("tls.csr"), csr);
  EXPECT_EQ(field("tls.private-key"), key);

  StartPeer("pending");
  RunResult renewed = Run({"renew-cert", "--newkey"});
  EXPECT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_TRUE(renewed.err.ends_with("\nThen run the 'register' command\n")) << renewed.err;
  EXPECT_NE(field("tls.private-key"), key);
}

TEST_F(CommandsTest, RegisterWithoutAServerFails) {
  auto port = ClosedLocalPort::Make();
  ASSERT_TRUE(port);
  WriteConfig(base::Sprintf("tls://127.0.0.1:%d", (*port)->Port()));
  RunResult r = Run({"register"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(base::Sprintf("[%d] [ERR] Cannot connect to server: ", r.pid)), std::string::npos) << r.err;
}

// ---- serve ----

// The account name starts the connection name, which the NATS client writes
// into its handshake unescaped: a name that JSON would have to escape is
// refused before any connection is made.
TEST_F(CommandsTest, ServeRefusesANameTheHandshakeCannotCarryBeforeConnecting) {
  auto port = SilentLocalPort::Make();
  ASSERT_TRUE(port) << port.error().Message();
  WriteConfig((*port)->Url());
  for (const std::string name : {"a\"b", "x\",\"lang\":\"injected", "a\\b", "a\x01" "b"}) {
    SCOPED_TRACE(name);
    RunResult r = Run({"serve", "--account-name", name});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Invalid account name "), std::string::npos) << r.err;
    EXPECT_FALSE((*port)->ConnectionArrived());
  }
}

TEST_F(CommandsTest, ServeStopsInOrderOnSigintAndSigterm) {
  ASSERT_NO_FATAL_FAILURE(Register());
  // The worker gets a service, so that serve announces it and takes it down.
  WriteConfig(server_->Url());
  std::string cfg = Text(dir_.File("tovu-client.yaml")) + "    service:\n      type: demo.relay\n";
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", cfg));
  const std::string ready = "tovu.default.sentinel.actorready." + std::string(kWorkerID);
  const std::string leaving = "tovu.default.sentinel.actorleaving." + std::string(kWorkerID);
  struct Case {
    int sig;
    const char* description;
  };
  size_t round = 0;
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.description);
    ++round;
    const std::string log = dir_.File(base::Sprintf("serve-%d.log", round));
    auto proc = ChildProcess::Spawn({TOVU_CLIENT_BIN, "--config", dir_.File("tovu-client.yaml"), "serve", "extra"},
                                    log);
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE(WaitUntil([&] { return Text(log).find("[INF] Now Running\n") != std::string::npos; }, 30s))
        << Text(log);
    ASSERT_TRUE(WaitUntil([&] { return SentinelCount(ready) == round; }, 10s)) << Text(log);
    ASSERT_EQ(kill(proc->Pid(), c.sig), 0);
    ASSERT_TRUE(proc->WaitFor(30s)) << Text(log);
    EXPECT_TRUE(WIFEXITED(proc->Status()));
    EXPECT_EQ(WEXITSTATUS(proc->Status()), 0) << Text(log);
    const std::string text = Text(log);
    size_t running = text.find("[INF] Now Running\n");
    size_t caught = text.find(base::Sprintf("[INF] Signal '%s' caught, shutting down\n", c.description));
    ASSERT_NE(caught, std::string::npos) << text;
    EXPECT_LT(running, caught);
    // The worker left the bus before the process ended.
    EXPECT_EQ(SentinelCount(leaving), round);
  }
}

TEST_F(CommandsTest, ServeWithoutReconnectEndsWhenTheServerGoes) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const std::string log = dir_.File("serve.log");
  auto proc = ChildProcess::Spawn({TOVU_CLIENT_BIN, "--config", dir_.File("tovu-client.yaml"), "--no-reconnect",
                                   "serve"},
                                  log);
  ASSERT_TRUE(proc) << proc.error().Message();
  ASSERT_TRUE(WaitUntil([&] { return Text(log).find("[INF] Now Running\n") != std::string::npos; }, 30s)) << Text(log);
  server_->Stop();
  ASSERT_TRUE(proc->WaitFor(30s)) << Text(log);
  EXPECT_TRUE(WIFEXITED(proc->Status()));
  EXPECT_EQ(WEXITSTATUS(proc->Status()), 1);
  EXPECT_NE(Text(log).find("[INF] The client stopped by itself\n"), std::string::npos) << Text(log);
}

// ---- emit ----

struct EmitCase {
  const char* name;
  const char* input;
  // The events that the bus must see, by type, with their items.
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
};

TEST_F(CommandsTest, EmitSendsTheEnvelopesEventsUnderNewIdentifiers) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const EmitCase cases[] = {
      {"two types",
       R"({"id": "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d", "eventIDs": ["11111111-2222-4333-8444-555555555555"],
           "events": [{"id": "11111111-2222-4333-8444-555555555555", "type": "a", "index": "1", "itemCount": 2,
                       "encoding": "text", "items": ["one", "two"]},
                      {"TYPE": "b", "Encoding": "TEXT", "items": ["three"], "unknown": true}],
           "last": true} trailing text is ignored)",
       {{"a", {"one", "two"}}, {"b", {"three"}}}},
      {"same type twice: the items go to the first",
       R"({"events": [{"type": "t", "encoding": "text", "items": ["x"]},
                      {"type": "t", "encoding": "text", "items": ["y"]}]})",
       {{"t", {"x", "y"}}, {"t", {}}}},
      {"base64 items without an encoding", R"({"events": [{"type": "bin", "items": ["aGVsbG8=", ""]}]})",
       {{"bin", {"hello", ""}}}},
  };
  size_t seen = 0;
  for (const EmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Run({"emit", "emitter", "-"}, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(WaitForOutputEnds(static_cast<size_t>(&c - cases) + 1));
    std::vector<api::Envelope> all = Fragments();
    ASSERT_GT(all.size(), seen);
    std::vector<api::Envelope> frags(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_FALSE(CheckFragmentStream(frags, kOutputLimits)) << CheckFragmentStream(frags, kOutputLimits).Message();
    // Reassembled by event ID, in the order the event list announces.
    std::vector<record::UUID> ids;
    for (const api::Envelope& f : frags) {
      if (!f.EventIDs.empty()) ids = f.EventIDs;
    }
    ASSERT_EQ(ids.size(), c.events.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string type;
      std::vector<std::string> items;
      for (const api::Envelope& f : frags) {
        for (const api::Event& e : f.Events) {
          if (e.ID != ids[i]) continue;
          if (!e.Type.empty()) type = e.Type;
          for (const record::Item& item : e.Items) items.emplace_back(item.str());
        }
      }
      EXPECT_EQ(type, c.events[i].first) << i;
      EXPECT_EQ(items, c.events[i].second) << i;
      EXPECT_NE(ids[i].String(), "11111111-2222-4333-8444-555555555555");
    }
    EXPECT_NE(frags.front().ID.String(), "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d");
  }
  // Sent by the emitter's own output, found by name or by ID.
  for (const ReceivedMsg& m : watcher_->Messages("tovu.default.broker.>")) {
    EXPECT_EQ(m.subject, "tovu.default.broker." + std::string(kEmitterID) + ".output");
  }
  RunResult by_id = Run({"emit", kEmitterID}, R"({"events": [{"type": "a", "encoding": "text", "items": ["z"]}]})");
  EXPECT_EQ(by_id.status, 0) << by_id.err;
}

// An envelope of 20000 events of one small item each: its entries and its
// event list pass the server's 1 MiB payload though its items are far
// within a fragment's bytes. It goes out in several fragments, each Output
// request within the server's maximum payload, and every event and item
// reaches the broker.
TEST_F(CommandsTest, EmitOfManyEventsSendsRequestsWithinTheServersMaximumPayload) {
  ASSERT_NO_FATAL_FAILURE(Register());
  constexpr int kEvents = 20000;
  std::string input = R"({"events": [)";
  for (int i = 0; i < kEvents; ++i) {
    // Each of its own type: emit sends an event's items to the first event
    // of its type.
    input += base::Sprintf(R"(%s{"type": "t%d", "encoding": "text", "items": ["%d"]})", i == 0 ? "" : ",", i, i);
  }
  input += "]}";
  // A long time-out for each fragment's answer: it may be slow on a loaded
  // machine, and a time-out is not what this looks at.
  RunResult r = Run({"emit", "emitter", "-", "--nats-timeout", "1m"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitForOutputEnds(1));
  const std::vector<ReceivedMsg> msgs = watcher_->Messages("tovu.default.broker.>");
  EXPECT_GT(msgs.size(), 1u);
  for (const ReceivedMsg& m : msgs) EXPECT_LE(m.data.size(), size_t{1} << 20);
  const std::vector<api::Envelope> frags = Fragments();
  const FragmentLimits limits{kEmissionLimits.max_bytes, kEmissionLimits.max_items, int64_t{1} << 20};
  ASSERT_FALSE(CheckFragmentStream(frags, limits)) << CheckFragmentStream(frags, limits).Message();
  std::map<record::UUID, std::vector<std::string>> items;
  std::vector<record::UUID> ids;
  for (const api::Envelope& f : frags) {
    if (!f.EventIDs.empty()) ids = f.EventIDs;
    for (const api::Event& e : f.Events) {
      for (const record::Item& item : e.Items) items[e.ID].emplace_back(item.str());
    }
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(items[ids[i]], std::vector<std::string>{std::to_string(i)}) << i;
}

TEST_F(CommandsTest, EmitOfAnEnvelopeWithoutEventsClosesTheOutput) {
  ASSERT_NO_FATAL_FAILURE(Register());
  RunResult r = Run({"emit", "emitter"}, R"({"id": "9a8b7c6d-5e4f-4a3b-2c1d-0e9f8a7b6c5d", "events": []})");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(WaitForOutputEnds(1));
  auto msgs = watcher_->Messages("tovu.default.broker.>");
  ASSERT_EQ(msgs.size(), 1u);
  api::OutputRequest req;
  ASSERT_FALSE(nrpc::Decode(EncodingOfSubject(msgs[0].subject), msgs[0].data.view(), &req));
  EXPECT_TRUE(req.Close);
  EXPECT_FALSE(req.Envelope.has_value());
  EXPECT_EQ(req.Output, "default");
}

TEST_F(CommandsTest, EmitFailures) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const std::string one = R"({"events": [{"type": "a", "encoding": "text", "items": ["z"]}]})";
  // An actor whose name reads as a UUID is never looked up by name.
  const std::string hex_name = "0123456789abcdef0123456789abcdef";
  {
    std::string cfg = Text(dir_.File("tovu-client.yaml")) + "  " + hex_name + ":\n    kind: emitter\n";
    ASSERT_FALSE(dir_.Write("tovu-client.yaml", cfg));
  }
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;  // the error line's text, or its start when it ends with ": "
  } cases[] = {
      {{"emit", "00000000-0000-0000-0000-000000000000"}, one,
       "No such emitter: 00000000-0000-0000-0000-000000000000"},
      {{"emit", "nobody"}, one, "No such emitter: nobody"},
      {{"emit", hex_name}, one, "No such emitter: " + hex_name},
      {{"emit", "emitter", "envelope.json"}, one,
       "Invalid envelope source \"envelope.json\": only \"-\" (standard input) is supported"},
      {{"emit", "emitter"}, "", "Cannot read the envelope from standard input: "},
      {{"emit", "emitter"}, "[1, 2]", "Cannot read the envelope from standard input: "},
  };
  const size_t before = watcher_->Messages("tovu.default.broker.>").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " / " + c.input);
    RunResult r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = base::Sprintf("[%d] [ERR] %s", r.pid, c.error);
    if (c.error.ends_with(": ")) {
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(watcher_->Messages("tovu.default.broker.>").size(), before);
}

TEST_F(CommandsTest, EmitWithForceStartAndNoServerFailsToSend) {
  ASSERT_NO_FATAL_FAILURE(Register());
  auto port = ClosedLocalPort::Make();
  ASSERT_TRUE(port);
  std::string cfg = Text(dir_.File("tovu-client.yaml"));
  cfg.replace(cfg.find(server_->Url()), server_->Url().size(),
              base::Sprintf("tls://127.0.0.1:%d", (*port)->Port()));
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", cfg));
  RunResult r = Run({"--force-start", "emit", "emitter"}, R"({"events": [{"type": "a", "items": ["eg=="]}]})");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(base::Sprintf("[%d] [ERR] Error sending: ", r.pid)), std::string::npos) << r.err;
  RunResult without = Run({"emit", "emitter"}, R"({"events": []})");
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.err.find(base::Sprintf("[%d] [ERR] Error starting client: ", without.pid)), std::string::npos)
      << without.err;
}

// ---- bounded input ----

// Input that can never become valid, or that runs past its bound, as the
// configuration file and as the input of `emit`: the program stops reading
// at once, or at the bound, and names the source; it never aborts and its
// memory stays small.
TEST_F(CommandsTest, EndlessOrHugeInputFailsEarlyAsConfigurationAndAsEmitInput) {
  ASSERT_NO_FATAL_FAILURE(Register());
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kOffered = size_t{256} << 20;  // the most an endless writer offers
  const std::string zero_link = dir_.File("zero.yaml");
  ASSERT_EQ(symlink("/dev/zero", zero_link.c_str()), 0);
  const std::string fifo = dir_.File("endless.yaml");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A sparse file of 3 GB: zeros without taking room.
  const std::string sparse = dir_.File("sparse.yaml");
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{3} << 30), 0);
    close(fd);
  }
  auto config_error = [](const std::string& path, const std::string& what) {
    return "Could not read configuration file. Error was 'configuration file " + path + " " + what + "'";
  };
  const std::string too_large = "is larger than 4194304 bytes";
  const std::string from_stdin = "Cannot read the envelope from standard input: json: ";
  // The program's own peak for a small envelope: a sanitizer's builds take
  // far more than plain ones, and ThreadSanitizer's peak also depends on how
  // many threads ran (the log writer's starts only when a line must wait
  // for a slow reader). Either bound is far below what reading the input
  // whole would take (256 MB, 3 GB).
  RunResult small = Run({"emit", "emitter"}, R"({"events": []})");
  ASSERT_EQ(small.status, 0) << small.err;
  const long slack_kb = kThreadSanitized ? 128 * 1024 : 64 * 1024;
  const long limit_kb = std::max<long>(100 * 1024, small.max_rss_kb + slack_kb);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;    // a file for standard input, or empty for a pipe fed with `pattern`
    std::string pattern;  // fed endlessly, into the FIFO when the configuration is that FIFO
    std::string error;    // a part of the error line
  };
  const std::vector<Case> cases = {
      {"configuration: a link to /dev/zero", {"--config", zero_link, "emit", "emitter"}, "/dev/null", "",
       config_error(zero_link, "holds a NUL byte at offset 0")},
      {"configuration: a sparse file of 3 GB", {"--config", sparse, "emit", "emitter"}, "/dev/null", "",
       config_error(sparse, too_large)},
      {"configuration: a FIFO of endless '['", {"--config", fifo, "emit", "emitter"}, "/dev/null", "[",
       config_error(fifo, too_large)},
      {"emit: /dev/zero", {"emit", "emitter"}, "/dev/zero", "", from_stdin + "invalid character '\\x00' at offset 0"},
      {"emit: a sparse file of 3 GB", {"emit", "emitter"}, sparse, "", from_stdin + "invalid character '\\x00'"},
      {"emit: a pipe of endless '['", {"emit", "emitter"}, "", "[", from_stdin + "nesting deeper than 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool into_fifo = c.args.size() > 1 && c.args[1] == fifo;
    std::unique_ptr<EndlessInput> endless;
    if (into_fifo) {
      endless = std::make_unique<EndlessInput>(fifo, "", c.pattern, kOffered, 60s);
    } else if (c.input.empty()) {
      endless = std::make_unique<EndlessInput>("", c.pattern, kOffered);
    }
    int in_fd = -1;
    if (!c.input.empty()) {
      in_fd = open(c.input.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(in_fd, 0);
    }
    RunSpec spec;
    spec.args = c.args;
    spec.dir = dir_.Path();
    spec.stdin_fd = in_fd >= 0 ? in_fd : endless->fd();
    RunResult r = RunBinary(TOVU_CLIENT_BIN, spec);
    if (in_fd >= 0) close(in_fd);
    const size_t sent = endless ? endless->Finish() : 0;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_LT(r.max_rss_kb, limit_kb);
    // The configuration's bound, or one read block and a pipe's buffer.
    if (endless) {
      EXPECT_LT(sent, (into_fifo ? 4 * kMiB : 0) + 2 * kMiB);
    }
  }
}

}  // namespace
}  // namespace tovu::testsupport
