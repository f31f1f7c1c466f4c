// Abort for the Must* constructors: a failure there (no random identifier
// could be made) is not something the caller can handle.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace tovu::envelope {

[[noreturn]] inline void AbortWithError(const base::Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  std::abort();
}

}  // namespace tovu::envelope
