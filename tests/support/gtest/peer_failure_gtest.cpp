// In the test programs a fault of the test peer fails the running test.
#include <gtest/gtest.h>

#include "support/peer_failure.h"

namespace tovu::testsupport {
namespace {

void FailTheRunningTest(const std::string& text) { ADD_FAILURE() << text; }

// Linked into each test program as an object of its own, so the linker
// cannot leave it out.
const bool g_installed = [] {
  SetPeerFailureHandler(FailTheRunningTest);
  return true;
}();

}  // namespace
}  // namespace tovu::testsupport
