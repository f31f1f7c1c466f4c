// A certificate renewal from end to end against the bus peer program in its
// default registration mode, which leaves a renewal pending as the bus does
// until an administrator accepts it: register, renew-cert (pending), then
// register again stores the new certificate.
#include <gtest/gtest.h>

#include <string>

#include "cmd/command_suite.h"
#include "support/patience.h"

namespace tovu::testsupport {
namespace {

class PeerRenewalTest : public CommandSuite {};

TEST_F(PeerRenewalTest, RenewCertIsPendingAndRegisterThenStoresTheNewCertificate) {
  StartPeer("renewal-pending");
  auto field = [&](const std::string& key) { return Entry(dir_.File("demo.certs"), key); };
  const std::string accepted = "The registration was already known by Tovu; it has been automatically accepted.";

  RunResult first = Run({"register"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.err.ends_with(Line(first, "INF", accepted))) << first.err;
  const std::string cert = field("tls.certificate"), key = field("tls.private-key");
  ASSERT_TRUE(HoldsPEM(cert));

  // The same request again is still accepted at once.
  RunResult again = Run({"register"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.err.ends_with(Line(again, "INF", accepted))) << again.err;

  for (bool new_key : {false, true}) {
    SCOPED_TRACE(new_key ? "renew-cert --newkey" : "renew-cert");
    const std::string old_cert = field("tls.certificate"), old_key = field("tls.private-key");
    RunResult renewed = Run(new_key ? std::vector<std::string>{"renew-cert", "--newkey"}
                                    : std::vector<std::string>{"renew-cert"});
    ASSERT_EQ(renewed.status, 0) << renewed.err;
    EXPECT_TRUE(renewed.err.ends_with("\nThen run the 'register' command\n")) << renewed.err;
    EXPECT_FALSE(HoldsPEM(field("tls.certificate")));
    const std::string csr = field("tls.csr");

    RunResult registered = Run({"register"});
    ASSERT_EQ(registered.status, 0) << registered.err;
    EXPECT_TRUE(registered.err.ends_with(Line(registered, "INF", accepted))) << registered.err;
    EXPECT_EQ(field("tls.csr"), csr);
    EXPECT_TRUE(HoldsPEM(field("tls.certificate")));
    EXPECT_NE(field("tls.certificate"), old_cert);
    EXPECT_EQ(field("tls.private-key") != old_key, new_key);
  }
  // The watcher gets each request a moment after the peer that answered it.
  EXPECT_TRUE(watcher_->WaitForMessages("tovu.default.registration.>", 6, testsupport::kPatience));
  EXPECT_EQ(watcher_->Messages("tovu.default.registration.>").size(), 6u);
}

}  // namespace
}  // namespace tovu::testsupport
