// ReportPeerFailure(text): a fault of the test peer itself (a record it
// cannot encode, a request or reply it cannot decode). The handler in force
// decides what it means: by default the text is written on standard error
// (the peer program); the test programs install one that fails the running
// test (support/gtest/peer_failure_gtest.cpp, linked into each of them), so
// that the peer's sources are compiled once for both.
//
// Thread safety: ReportPeerFailure may be called from any thread; the
// handler is meant to be installed once, before any peer runs.
#pragma once

#include <string>

namespace tovu::testsupport {

using PeerFailureHandler = void (*)(const std::string& text);

// Installs `handler`; nullptr restores the default (standard error).
void SetPeerFailureHandler(PeerFailureHandler handler);

void ReportPeerFailure(const std::string& text);

}  // namespace tovu::testsupport
