/*
 * Keeps one process-wide handler in an atomic pointer, which any thread may read while another
 * replaces it.
 */
#include "support/peer_failure.h"

#include <atomic>
#include <cstdio>

namespace tovu::testsupport {

namespace {
std::atomic<PeerFailureHandler> g_handler{nullptr};
}  // namespace

void SetPeerFailureHandler(PeerFailureHandler handler) { g_handler.store(handler); }

void ReportPeerFailure(const std::string& text) {
  // Loaded once, so the pointer tested is the one called.
  if (PeerFailureHandler handler = g_handler.load()) {
    handler(text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace tovu::testsupport
