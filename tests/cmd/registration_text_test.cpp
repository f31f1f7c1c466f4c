/*
 * Checks character for character the text PendingApprovalHint builds from an account, a list of
 * actors and a flag that picks the closing line.
 */
#include "cmd/registration_text.h"

#include <gtest/gtest.h>

namespace tovu::cmd {
namespace {

TEST(RegistrationTextTest, PendingHintNamesTheAccountAndEveryActor) {
  EXPECT_EQ(PendingApprovalHint("acct", {"relay", "printer"}, false),
            "The registration is pending approval. To approve from Tovu, run:\n\n"
            "\ttovuctl account accept \"acct\"\n"
            "\ttovuctl actor accept \"relay\"\n"
            "\ttovuctl actor accept \"printer\"\n"
            "\nThen run the exact same command you just runned (register)\n");
  // With no actors, the blank line follows the account line directly.
  EXPECT_EQ(PendingApprovalHint("acct", {}, true),
            "The registration is pending approval. To approve from Tovu, run:\n\n"
            "\ttovuctl account accept \"acct\"\n"
            "\nThen run the 'register' command\n");
}

TEST(RegistrationTextTest, NamesAreQuotedAndWrittenUnchanged) {
  std::string hint = PendingApprovalHint("100%s \"x\"", {"a\tb%d"}, false);
  // The quote comes out escaped and, below, the tab becomes a backslash and a t, while %s and %d
  // stay as they are.
  EXPECT_NE(hint.find("\ttovuctl account accept \"100%s \\\"x\\\"\"\n"), std::string::npos) << hint;
  EXPECT_NE(hint.find("\ttovuctl actor accept \"a\\tb%d\"\n"), std::string::npos) << hint;
}

}  // namespace
}  // namespace tovu::cmd
