// The client options that the commands build their client from, read after
// the configuration step. The front end's state lives for the whole
// process, so each case runs in a process of its own (a death test that
// exits with 0 when every check held).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tovu::cmd {
namespace {

using testsupport::TempDir;
using testsupport::TestCerts;

// In a child process: builds the front end, runs the configuration step for
// `args` in `dir`, then exits with 0 when check() holds for the options read
// with `registering`, else with 3 after writing why on standard error.
void RunInChild(const std::string& dir, const std::vector<std::string>& args, bool registering,
                const std::function<std::string(const base::Result<COptions>&)>& check) {
  // The directory change comes before Init() because the cases write tovu-client.yaml into `dir`
  // and never pass its path, so it has to be found from the working directory. Exit code 4 keeps a
  // failed change apart from a failed check, which gives 3.
  if (chdir(dir.c_str()) != 0) std::_Exit(4);
  Init();
  // The options are read inside the root command's action, so Execute() has already handled `args`
  // and the configuration by then. Capturing by reference holds because this frame lives until the
  // process ends.
  RootCmd().SetAction([&](Command&, const std::vector<std::string>&) {
    std::string why = check(ClientOptions(registering));
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    return why.empty() ? 0 : 3;
  });
  std::fflush(stderr);
  // Never returns, as EXPECT_EXIT requires: the action's 0 or 3 becomes the exit code, and _Exit
  // skips static destructors and exit handlers.
  std::_Exit(Execute(args));
}

class ClientOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test program again and reruns the test up to its
    // EXPECT_EXIT, instead of going on from a fork. SetUp and the file writes therefore run in the
    // child too, with its own temporary folder and untouched process-wide state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto d = TempDir::Make("tovu-opts");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
  }
  TempDir dir_;
};

TEST_F(ClientOptionsTest, WithoutAConfigurationFileNoClientIsBuilt) {
  EXPECT_EXIT(RunInChild(dir_.Path(), {"--account-name", "a"}, false,
                         [](const base::Result<COptions>& o) -> std::string {
                           // Success is ruled out first, since error() has a meaning only for a
                           // failed result.
                           if (o) return "options were read";
                           if (o.error() != ErrNoConfigFile) return "another error: " + o.error().Message();
                           return o.error().Message() == "You must use a configuration file" ? "" : "wrong text";
                         }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientOptionsTest, AnAccountNameIsRequired) {
  // Write gives back an error, so ASSERT_FALSE means the file was written. With a file present,
  // the missing name is what has to fail.
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", "nats-url: tls://127.0.0.1:1\n"));
  EXPECT_EXIT(RunInChild(dir_.Path(), {}, false,
                         [](const base::Result<COptions>& o) -> std::string {
                           if (o) return "options were read";
                           return o.error().Message() == "Cannot do much without a 'account-name' defined"
                                      ? ""
                                      : "wrong error: " + o.error().Message();
                         }),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(ClientOptionsTest, RegisteringLeavesTheStoredCertificateOut) {
  auto certs = TestCerts::Make();
  ASSERT_TRUE(certs) << certs.error().Message();
  auto client = (*certs)->MakeClient("demo");
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", "account-name: demo\nnats-url: tls://127.0.0.1:4999\n"));
  const std::vector<std::string> args = {"--tls.certificate", client->cert_file, "--tls.timeout", "1.5"};
  // Both rounds use the same arguments, so a difference in the certificate can come only from
  // `registering`.
  for (bool registering : {false, true}) {
    SCOPED_TRACE(registering);
    EXPECT_EXIT(RunInChild(dir_.Path(), args, registering,
                           [registering](const base::Result<COptions>& o) -> std::string {
                             if (!o) return "error: " + o.error().Message();
                             if (o->Name != "demo") return "name " + o->Name;
                             if (o->ConnOptions.url != "tls://127.0.0.1:4999") return "url " + o->ConnOptions.url;
                             // The flag counts in seconds and takes fractions: "1.5" becomes 1500
                             // ms.
                             if (o->ConnOptions.connect_timeout != std::chrono::milliseconds(1500)) return "timeout";
                             if (o->TLS.TLSSaver == nullptr) return "no saver";
                             if (o->PersistentStore == nullptr) return "no store";
                             // One comparison covers both rounds: with registering false an empty
                             // certificate fails the check, with true a filled one does.
                             if (o->TLS.Certificate.empty() != registering) return "certificate";
                             return "";
                           }),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(ClientOptionsTest, OptionsThatCannotBeReadAreTheError) {
  // The account name is set here so that the malformed account-id is what fails, not the required
  // name.
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", "account-name: demo\naccount-id: not-a-uuid\n"));
  EXPECT_EXIT(RunInChild(dir_.Path(), {}, false,
                         [](const base::Result<COptions>& o) -> std::string {
                           if (o) return "options were read";
                           // Only the start of the message is compared, which leaves the rest of
                           // its wording free.
                           return o.error().Message().starts_with("invalid UUID") ? ""
                                                                                   : "wrong error: " + o.error().Message();
                         }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tovu::cmd
