// Internal: the hand-off of connection reports (disconnections, asynchronous
// errors) from the NATS client's callback thread, which all connections
// share, to a thread of each connection's own.
//
// The NATS client may free a connection and reuse its address once its
// callbacks have returned, so connections are named here by a generation
// number of ours: the callbacks get it as their closure and look the
// connection's queue up by it; a report for a generation that is no longer
// registered is dropped.
//
// Each registered connection has a queue and, once started, a thread that runs
// the handlers in order. Posting only takes a short lock, so the shared
// callback thread never waits for a handler. A queue ends after the
// connection's closed report (the NATS client's last callback of a
// connection); its thread then runs what is queued and ends, and is joined by
// the next registration or at process exit. The handlers therefore outlive
// the connection object: destroying a connection never waits for a handler,
// which may itself be waiting for the destroying thread. The handlers of a
// queue so joined are let go outside every lock of the hub, by the
// registering thread: they may hold anything, the last handle of another
// connection included, whose close then posts its reports like any other.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/signal.h"
#include "nrpc/nats_conn.h"

namespace tovu::nrpc::detail {

// A new generation number; the first is 1.
uint64_t NextGeneration();

// Registers the queue of `generation` with its handlers (either may be
// empty). Reports posted before Start wait in the queue.
void RegisterEvents(uint64_t generation, DisconnectHandler on_disconnected, AsyncErrorHandler on_async_error);
// Starts the queue's thread (after a successful connect). An error when no
// thread can be had for it; the queue then waits for DiscardEvents.
base::Error StartEvents(uint64_t generation);
// Forgets the queue without running what it holds (a failed connect).
void DiscardEvents(uint64_t generation);
// Ends every queue and joins the threads (at process exit); later reports
// are dropped.
void ShutdownEvents();

// The end of a connection's reader, as the NATS client's closed report tells
// it: the client posts that report only after the closer has joined the
// reader thread (or, when the reader itself closes, on its way out, after
// its last message). The signal of `generation`, made at the first call,
// closes with that report; ForgetReaderEnd drops it (a failed connect).
base::Signal ReaderEnded(uint64_t generation);
void ForgetReaderEnd(uint64_t generation);

// The NATS client's callbacks; the closure is the generation number.
void OnDisconnectedCallback(natsConnection* nc, void* closure);
void OnClosedCallback(natsConnection* nc, void* closure);
void OnAsyncErrorCallback(natsConnection* nc, natsSubscription* sub, natsStatus s, void* closure);

// The subjects of the subscriptions that exist, by their NATS client
// object, for the asynchronous error reports: the NATS client hands such a
// report the subscription without keeping it alive, so the report may run
// after the subscription was destroyed and must not read it. Remember at
// subscribing; Forget right before natsSubscription_Destroy. A report about
// a subscription destroyed meanwhile names no subject (or, should a new
// subscription have taken the same address by then, that one's).
void RememberSubject(natsSubscription* sub, const std::string& subject);
void ForgetSubject(natsSubscription* sub);

// The closure value naming `generation`.
inline void* GenerationClosure(uint64_t generation) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(generation));
}

}  // namespace tovu::nrpc::detail
