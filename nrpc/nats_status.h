// Internal helpers of the NATS connection layer: the translation of the NATS
// client's status codes into errors, and of durations into its milliseconds.
//
// Thread safety: pure functions (StatusError reads the calling thread's own
// last-error text of the NATS client).
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace tovu::nrpc::detail {

// The error of a status: nullptr for NATS_OK, the shared values of
// nats_errors.h for their conditions, else "nats: <status text>". With
// `detail`, the NATS client's description of the last failure on this thread
// is added after a colon when it says more than the status text (connect
// failures: "nats: SSL Error: SSL handshake error: ...").
base::Error StatusError(natsStatus s, bool detail = false);

// A time-out in the NATS client's milliseconds: rounded up, at least 1 ms (the
// client treats 0 and negative values as "do not wait").
int64_t TimeoutMillis(std::chrono::nanoseconds d);

}  // namespace tovu::nrpc::detail
