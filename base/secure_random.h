// Bytes from the cryptographically secure random source, cheaply.
//
// The crypto library's generator costs a few microseconds per call, and its
// first call on a new thread sets up a generator for that thread (about
// 0.1 ms here). Identifiers are drawn often and from short-lived threads, so
// this keeps one process-wide block of the generator's output and hands it
// out a piece at a time; the block is refilled from the generator when it
// runs out. A forked child never hands out what its parent had left (the
// block is dropped in the child), so no two processes share identifiers.
//
// Thread safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace tovu::base {

// Fills out[0, n) with secure random bytes; fails only when the generator
// fails (out is then unspecified).
Error SecureRandom(uint8_t* out, size_t n);

}  // namespace tovu::base
