// The program run as a black box: exit statuses, standard output and
// standard error apart, with exact texts.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "cmd/cmd.h"
#include "cmd/run_binary.h"
#include "support/temp_dir.h"
#include "version/version.h"

#ifndef TOVU_CLIENT_BIN
#error "TOVU_CLIENT_BIN must name the built program"
#endif

namespace tovu::cmd {
namespace {

using testsupport::RunBinary;
using testsupport::RunResult;
using testsupport::RunSpec;
using testsupport::TempDir;

// The same command tree as the program's, built in this process, for the
// exact usage and help texts.
Command& Tree() {
  // The initialiser of a static local runs once, so the flags are defined a single time however
  // many tests ask for the tree.
  static bool built = [] {
    Init();
    version::InitFlags(RootCmd().PersistentFlags());
    // The tree serves for its texts and is not executed here, so the action has nothing to do.
    RootCmd().SetAction([](Command&, const std::vector<std::string>&) { return 0; });
    return true;
  }();
  (void)built;
  return RootCmd();
}

// The name must be that of a command in the tree, because the pointer from Find is dereferenced
// directly.
Command& Sub(const std::string& name) { return *Tree().Find(name); }

// Each test gets a new temporary directory, which is also the working directory of the program it
// runs. The search for a configuration file therefore sees just what the test has written there.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Make("tovu-cli");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = std::move(*d);
  }

  // A timeout is recorded as a failure but does not end the test; the result is returned and the
  // caller's checks still run.
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    RunSpec spec;
    spec.args = std::move(args);
    spec.dir = dir_.Path();
    spec.env = std::move(env);
    RunResult r = RunBinary(TOVU_CLIENT_BIN, spec);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Log lines carry the process id of the run, so the expected line has to be built from the
  // result of that same run.
  static std::string Line(const RunResult& r, const std::string& label, const std::string& msg) {
    return testsupport::LogLine(r, label, msg);
  }

  // A fatal assertion in a helper returns from the helper alone, so after a failed write the test
  // body goes on.
  void Write(const std::string& name, const std::string& content) {
    ASSERT_FALSE(dir_.Write(name, content));
  }

  TempDir dir_;
};

// This is the notice for a run without --config. With --config the wording differs and names the
// given path.
const char kNoFileNotice[] = "Configuration file not found. May create one in './tovu-client.yaml'";

// ---- Version output and usage ----

TEST_F(CliTest, NoArgumentsRunsTheConfigurationStepAndWritesTheUsage) {
  RunResult r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // The whole of standard error is compared, which also fixes the order: the notice first, then
  // the usage.
  EXPECT_EQ(r.err, Line(r, "INF", kNoFileNotice) + Tree().UsageString());
}

TEST_F(CliTest, VersionFlagWritesTheVersionLineOnly) {
  // With both flags given, --version wins in either order.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"--version", "--full-version"}, {"--full-version", "--version"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << args.size();
    EXPECT_EQ(r.out, "tovu-client 3.1.0-beta.2\n");
    EXPECT_EQ(r.err, Line(r, "INF", kNoFileNotice));
  }
}

TEST_F(CliTest, FullVersionWritesTheUseLineVersionAndCommit) {
  RunResult r = Run({"--full-version"});
  EXPECT_EQ(r.status, 0);
  // The commit is compiled into the test as well, so test and program must be built with the same
  // value for this to hold.
  EXPECT_EQ(r.out, std::string("tovu-client [flags] 3.1.0-beta.2 ") + TOVU_BUILD_COMMIT + "\n");
  std::string commit = TOVU_BUILD_COMMIT;
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}|unknown"))) << commit;
}

TEST_F(CliTest, VersionFlagsActOnlyOnTheBareRoot) {
  // The help command runs instead of the version output.
  RunResult r = Run({"help", "--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Tree().HelpString());
}

// ---- Help ----

TEST_F(CliTest, HelpFlagOfEveryCommandGoesToStandardOutputWithoutTheConfigurationStep) {
  // A file that does not parse would end the configuration step.
  Write("tovu-client.json", "{");
  struct Case {
    std::vector<std::string> args;
    Command* cmd;
    std::string first_lines;
  };
  // The last case puts the flag before the command, and the help is still that of renew-cert, not
  // of the root.
  std::vector<Case> cases = {
      {{"--help"}, &Tree(), "Tovu client utility\n\ntovu-client is a utility for managing a tovu client.\n\n"},
      {{"-h"}, &Tree(), "Tovu client utility\n\ntovu-client is a utility for managing a tovu client.\n\n"},
      {{"emit", "--help"}, &Sub("emit"), "Emit arbitrary data with an emitter\n\nUsage:\n  tovu-client emit [flags]\n"},
      {{"serve", "-h"}, &Sub("serve"), "Start & serve the configured actors\n\nUsage:\n  tovu-client serve [flags]\n"},
      {{"register", "--help"},
       &Sub("register"),
       "Generate a Certificate Signing Request then send it over to Tovu through the\n"
       "unencrypted \"registration\" channel. This tovuctl will only be allowed to send\n"
       "Tovu actual commands once accepted on the Tovu side.\n"
       "This command also outputs the command one has to run on the Tovu side to accept\n"
       "the registration request.\n\nUsage:\n  tovu-client register [flags]\n"},
      {{"--help", "renew-cert"},
       &Sub("renew-cert"),
       "Re-generate a Certificate Signing Request and optionnaly a private key,\nthen do to register\n\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    // Empty standard error shows that the broken file was not read; reading it would have ended
    // the run with a fatal line.
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.out, c.cmd->HelpString()) << c.args[0];
    // HelpString comes from the same code as the program, so a changed text would change both
    // sides of the check above. The literal beginning catches that.
    EXPECT_EQ(r.out.substr(0, c.first_lines.size()), c.first_lines);
  }
}

TEST_F(CliTest, HelpListsEveryCommandAndFlagWithItsText) {
  RunResult r = Run({"--help"});
  ASSERT_EQ(r.status, 0);
  for (const char* text : {"Emit arbitrary data with an emitter", "Generate a CSR and ask Tovu for a registration.",
                           "Re-generate a CSR and ask Tovu for its registration.",
                           "Start & serve the configured actors"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  // Flag, shorthand and help text, in the order of definition.
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"      --config text", "config file (default is ./tovu-client.yaml\n"},
      {"  -d, --debug", "Enable debug mode\n"},
      {"      --trace", "Enable trace mode\n"},
      {"  -u, --nats-url text", "NATS url (default \"nats://localhost:4222\")\n"},
      {"      --nats-timeout duration", "NATS Timeout\n"},
      {"      --account-id text", "Account ID\n"},
      {"      --account-name text", "Account Name\n"},
      {"      --tls.private-key text", "Private key (a path or a PEM encoded key)\n"},
      {"      --tls.certificate text", "Certificate (a path or a PEM encoded cert)\n"},
      {"      --tls.csr text", "CSR (a path or a PEM encoded CSR)\n"},
      {"      --tls.timeout number", "TLS Timeout (default 4)\n"},
      {"      --force-start", "Enable force start (stay up even if the server is not reachable on start)\n"},
      {"      --no-reconnect", "Disable auto-reconnect and shutdown as soon as any connection error occurs\n"},
      {"      --sentry.dsn text", "Sentry DSN\n"},
      {"      --version", "Show version\n"},
      {"      --full-version", "Show version and commit hash\n"},
  };
  // Each search starts where the previous flag was found, so a flag listed out of order is not
  // found and fails the test.
  size_t at = 0;
  for (const auto& [left, right] : flags) {
    // The newline and the space tie the match to a whole entry at the start of a line. Without
    // them, a longer name that begins with the same letters could match too.
    size_t pos = r.out.find("\n" + left + " ", at);
    ASSERT_NE(pos, std::string::npos) << left;
    size_t eol = r.out.find('\n', pos + 1);
    // The line is taken with its newline, as the expected texts end in one. With pos 10 and eol
    // 30, it starts at 11 and is 20 characters long, so its last character is the newline at 30.
    std::string line = r.out.substr(pos + 1, eol - pos);
    // At least three spaces must stand before the text; the exact padding is left open, since it
    // depends on the widest flag.
    EXPECT_TRUE(line.ends_with("   " + right)) << line;
    at = pos + 1;
  }
  RunResult reg = Run({"register", "--help"});
  EXPECT_NE(reg.out.find("  -n, --hostname text   the hostname your client will use when connecting to the bus "
                         "(default \"localhost\")\n"),
            std::string::npos)
      << reg.out;
  RunResult renew = Run({"renew-cert", "--help"});
  EXPECT_NE(renew.out.find("      --newkey   Also generate a new private key\n"), std::string::npos) << renew.out;
}

TEST_F(CliTest, HelpCommandRunsTheConfigurationStep) {
  // Unlike the --help flag, the help command passes through the configuration step, so the notice
  // appears on standard error.
  RunResult r = Run({"help", "emit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Sub("emit").HelpString());
  EXPECT_EQ(r.err, Line(r, "INF", kNoFileNotice));

  Write("tovu-client.json", "{");
  RunResult bad = Run({"help"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // The pid and the fixed prefix are compared, while the parser's own message after it is left
  // open.
  EXPECT_TRUE(bad.err.starts_with(base::Sprintf("[%d] [FTL] Could not read configuration file. Error was '", bad.pid)))
      << bad.err;
}

// ---- Rejected command lines ----

TEST_F(CliTest, UnknownCommandIsReportedWithAHint) {
  // An unknown name gives the same report as the first word, with further arguments, and as the
  // topic of help.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"foo"}, {"foo", "serve"}, {"help", "foo"}}) {
    RunResult r = Run(args);
    // Status 255 marks a rejected command line; a failed configuration step gives 1.
    EXPECT_EQ(r.status, 255);
    // The bare message goes to standard output, while standard error has it with a prefix and the
    // hint.
    EXPECT_EQ(r.out, "unknown command \"foo\" for \"tovu-client\"\n");
    EXPECT_EQ(r.err, "Error: unknown command \"foo\" for \"tovu-client\"\nRun 'tovu-client --help' for usage.\n");
  }
}

TEST_F(CliTest, FlagErrorsAreReportedWithTheCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    Command* cmd;
    std::string text;
  };
  // The usage shown is that of the command being parsed, even for a flag defined on the root: a
  // bad --nats-timeout after serve brings the usage of serve.
  std::vector<Case> cases = {
      {{"--foo"}, &Tree(), "unknown flag: --foo"},
      {{"serve", "--foo", "x"}, &Sub("serve"), "unknown flag: --foo"},
      {{"emit", "-x"}, &Sub("emit"), "unknown flag: -x"},
      // hostname belongs to register.
      {{"renew-cert", "--hostname", "h"}, &Sub("renew-cert"), "unknown flag: --hostname"},
      {{"--tls.timeout", "abc"}, &Tree(), "--tls.timeout: invalid decimal number \"abc\""},
      {{"serve", "--nats-timeout", "5x"}, &Sub("serve"), "--nats-timeout: unknown unit \"x\" in duration \"5x\""},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 255) << c.text;
    EXPECT_EQ(r.out, c.text + "\n");
    // No configuration notice stands before the error, so flags are rejected before the
    // configuration step.
    EXPECT_EQ(r.err, "Error: " + c.text + "\n" + c.cmd->UsageString());
  }
  // A flag without its value.
  RunResult r = Run({"--config"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  // "Error: " is 7 characters long, so from index 7 standard error must repeat what standard
  // output holds. The wording of the message itself is not fixed here.
  EXPECT_EQ(r.err.substr(7, r.out.size()), r.out);
}

TEST_F(CliTest, OnlyOneSubcommandIsTaken) {
  // After "register", "serve" is an argument: the flag of register is still
  // accepted, and help is register's.
  RunResult r = Run({"register", "serve", "--hostname", "h", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Sub("register").HelpString());
  // After "serve", "register" is an argument: its flag is not serve's.
  RunResult s = Run({"serve", "register", "--hostname", "h"});
  // No --help is needed to keep serve from starting, since parsing fails first.
  EXPECT_EQ(s.status, 255);
  EXPECT_EQ(s.out, "unknown flag: --hostname\n");
}

// ---- Flags ----

TEST_F(CliTest, RepeatedFlagTakesItsLastValue) {
  // With a file present the "not found" notice is gone, so the debug line alone tells whether
  // debug is on: one line when it is, nothing when it is not.
  Write("tovu-client.json", "{}");
  RunResult on = Run({"--debug=false", "--debug", "--version"});
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.err, Line(on, "DBG", "Using config file: tovu-client.json"));
  RunResult off = Run({"-d", "--debug=false", "--version"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.err, "");

  RunResult text = Run({"--config", "a.yaml", "--config", "b.yaml", "--version"});
  EXPECT_EQ(text.status, 0);
  // The notice names b.yaml and a.yaml is not mentioned, so the earlier value is dropped and not
  // tried first.
  EXPECT_EQ(text.err, Line(text, "INF", "Configuration file not found. You can create one in 'b.yaml'"));
}

TEST_F(CliTest, RootFlagsAreAcceptedAfterTheSubcommand) {
  RunResult r = Run({"help", "--config", "x.conf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The extension is judged without the file existing: x.conf was not written, yet the error is
  // about its type and not about a missing file.
  EXPECT_EQ(r.err, Line(r, "FTL", "Could not read configuration file. Error was 'x.conf: unsupported configuration "
                                   "file type \"conf\"'"));
  RunResult d = Run({"help", "serve", "-d", "--config", "missing.yaml"});
  // A missing file of a supported type is no error, so the help for serve still follows the
  // notice. Debug is on, but with no file loaded there is no debug line.
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err, Line(d, "INF", "Configuration file not found. You can create one in 'missing.yaml'"));
  EXPECT_EQ(d.out, Sub("serve").HelpString());
}

// ---- The configuration step ----

TEST_F(CliTest, ConfigurationFileSearchTakesTheFirstExtensionInOrder) {
  // The order of this list is the expected search order, so it must not be sorted or regrouped.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"json", "{}"}, {"toml", "a = 1\n"}, {"yaml", "a: 1\n"},      {"yml", "a: 1\n"},
      {"properties", "a=1\n"}, {"props", "a=1\n"}, {"prop", "a=1\n"}, {"hcl", "a = 1\n"},
  };
  for (const auto& [ext, content] : files) Write("tovu-client." + ext, content);
  // All eight files exist at first, and each round removes the one that won. The first round must
  // pick json over the other seven, the second toml over the remaining six, and so on down to hcl.
  for (const auto& [ext, content] : files) {
    // The name of the chosen file is logged at debug level, hence the -d.
    RunResult r = Run({"-d", "--version"});
    EXPECT_EQ(r.status, 0) << ext;
    EXPECT_EQ(r.out, "tovu-client 3.1.0-beta.2\n");
    EXPECT_EQ(r.err, Line(r, "DBG", "Using config file: tovu-client." + ext));
    std::filesystem::remove(dir_.File("tovu-client." + ext));
  }
  // Other names are not searched.
  Write("tovu-client.conf", "a = 1\n");
  Write("other.yaml", "a: 1\n");
  RunResult none = Run({"-d", "--version"});
  EXPECT_EQ(none.err, Line(none, "INF", kNoFileNotice));
}

TEST_F(CliTest, NamedConfigurationFile) {
  Write("custom.yaml", "a: 1\n");
  RunResult found = Run({"-d", "--config", dir_.File("custom.yaml"), "--version"});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.err, Line(found, "DBG", "Using config file: " + dir_.File("custom.yaml")));

  // A missing file with a supported extension draws a notice only.
  for (const char* name : {"missing.yaml", "sub/missing.json", "missing.hcl"}) {
    RunResult r = Run({"--config", name, "--version"});
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "tovu-client 3.1.0-beta.2\n");
    EXPECT_EQ(r.err, Line(r, "INF", base::Sprintf("Configuration file not found. You can create one in '%s'", name)));
  }
  // Another extension, or none, is fatal even when the file is missing.
  for (const char* name : {"missing.conf", "missing", "custom.YAML"}) {
    RunResult r = Run({"--config", name, "--version"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(base::Sprintf("[%d] [FTL] Could not read configuration file. Error was '", r.pid)))
        << r.err;
  }
}

TEST_F(CliTest, ConfigurationFileThatDoesNotParseEndsEvenTheVersionOutput) {
  Write("tovu-client.yaml", "a: [\n");
  RunResult r = Run({"--version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, Line(r, "FTL", "Could not read configuration file. Error was 'tovu-client.yaml:2:1: end of "
                                   "sequence flow not found'"));
  // With debug on, the error's detailed form comes first.
  RunResult d = Run({"-d", "--version"});
  EXPECT_EQ(d.status, 1);
  // Just the beginning and the end are compared; the detailed text between them is left open.
  EXPECT_TRUE(d.err.starts_with(base::Sprintf("[%d] [DBG] ", d.pid))) << d.err;
  EXPECT_TRUE(d.err.ends_with(Line(d, "FTL", "Could not read configuration file. Error was 'tovu-client.yaml:2:1: "
                                              "end of sequence flow not found'")))
      << d.err;
}

TEST_F(CliTest, DebugComesFromTheFlagOrTheEnvironmentNotTheFile) {
  // The file asks for both debug and trace, so a program that took either from it would show more
  // than the runs below expect.
  Write("tovu-client.yaml", "logging:\n  debug: true\n  trace: true\n");
  const std::string used = "Using config file: tovu-client.yaml";
  RunResult file_only = Run({"--version"});
  // Empty output says two things: the file was found, or there would be a notice, and debug stayed
  // off, or its name would be logged.
  EXPECT_EQ(file_only.err, "");
  // The variable is the prefix TOVUC_ and the upper-case key with its dot kept. A shell assignment
  // does not accept such a name, but a map handed to the process does.
  RunResult env = Run({"--version"}, {{"TOVUC_LOGGING.DEBUG", "true"}});
  EXPECT_EQ(env.err, Line(env, "DBG", used));
  RunResult empty_env = Run({"--version"}, {{"TOVUC_LOGGING.DEBUG", ""}});
  EXPECT_EQ(empty_env.err, "");
  // The flag given on the command line wins over the environment.
  RunResult flag_off = Run({"--debug=false", "--version"}, {{"TOVUC_LOGGING.DEBUG", "true"}});
  EXPECT_EQ(flag_off.err, "");
  RunResult flag = Run({"--debug", "--version"});
  EXPECT_EQ(flag.err, Line(flag, "DBG", used));
}

}  // namespace
}  // namespace tovu::cmd
