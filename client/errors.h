// Error values of the client library's root package, made once and compared
// by identity (`err == tovu::ErrTimeout`).
//
// Thread safety: immutable values.
#pragma once

#include "base/error.h"

namespace tovu {

extern const base::Error ErrNoSuchInput;         // "No such input"
extern const base::Error ErrNotFound;            // "Not found"
extern const base::Error ErrInvalidGraph;        // "Invalid graph"
extern const base::Error ErrAlreadyExists;       // "Key or Certificate already exists"

extern const base::Error ErrEventTypesNotKnown;  // "Event types are not known yet"
extern const base::Error ErrWrongStatus;         // "Receiver is done receiving"
extern const base::Error ErrTimeout;             // "Timeout"
extern const base::Error ErrReceptionError;      // "Reception error"
extern const base::Error ErrIncompleteEnvelope;  // "Incomplete envelope"
extern const base::Error ErrEventListFrozen;     // "Event list is frozen"
extern const base::Error ErrEmissionCanceled;    // "Emission canceled"

}  // namespace tovu
