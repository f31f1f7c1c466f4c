// Error values of the streaming envelope, made once and compared by identity.
//
// ErrEOF ("EOF") is the normal end of a sequence: NextMessage returns it after
// the last message of a closed envelope, chunk readers after the last chunk of
// an ended message, byte readers at the end of their data. It is not a
// failure. ErrTimeout and ErrClosedMessage are offered to callers; no
// operation of this package returns them.
//
// Thread safety: immutable values.
#pragma once

#include "base/error.h"

namespace tovu::envelope {

extern const base::Error ErrEOF;             // "EOF"
extern const base::Error ErrTimeout;         // "Timeout"
extern const base::Error ErrCheckum;         // "Checksum error"
extern const base::Error ErrClosedEnvelope;  // "Envelope is closed"
extern const base::Error ErrClosedMessage;   // "Message is closed"

}  // namespace tovu::envelope
