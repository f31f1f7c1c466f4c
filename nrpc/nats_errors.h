// The NATS client's fixed error values.
//
// Conditions that callers test for are shared values compared by identity
// (`err == nrpc::ErrTimeout`); every other failure of the NATS client is a
// formatted error whose text begins with "nats: ".
//
// Thread safety: the values are immutable and may be used from any thread.
#pragma once

#include "base/error.h"

namespace tovu::nrpc {

// No message or reply came within the time-out.
inline const base::Error ErrTimeout = base::Error::New("nats: timeout");
// The subscription was unsubscribed, reached its automatic limit or belongs
// to a closed connection.
inline const base::Error ErrInvalidSubscription = base::Error::New("nats: invalid subscription");
// Messages for a subscription were dropped because it held too many unread
// (reported once; the subscription goes on).
inline const base::Error ErrSlowConsumer = base::Error::New("nats: Slow Consumer, Messages Dropped");
// The connection is closed.
inline const base::Error ErrConnectionClosed = base::Error::New("nats: connection closed");
// No server could be reached.
inline const base::Error ErrNoServers = base::Error::New("nats: no servers available for connection");
// The server stopped answering.
inline const base::Error ErrStaleConnection = base::Error::New("nats: stale connection");
// A write to the server failed: the path was reset or timed out under it.
// The connection is lost, though the NATS client may not have closed it yet
// (its reader closes it once it reads the same failure).
inline const base::Error ErrIO = base::Error::New("nats: IO Error");
// A subject (or reply subject) that is empty or holds white space or control
// characters; such a subject could change the protocol line it is sent in.
inline const base::Error ErrBadSubject = base::Error::New("nats: invalid subject");

}  // namespace tovu::nrpc
