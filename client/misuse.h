// Aborting on misuse of the envelope senders: an event type or identifier
// that was never declared, or a removal from an empty item queue, is a
// programming error of the caller, not a condition it can handle.
//
// Thread safety: safe from any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tovu {

[[noreturn]] inline void AbortMisuse(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovu
