/*
 * Defines the library's shared error values. Including the header matters: its extern declarations
 * give these const objects external linkage, which namespace-scope constants otherwise lack.
 */
#include "client/errors.h"

namespace tovu {

const base::Error ErrNoSuchInput = base::Error::New("No such input");
const base::Error ErrNotFound = base::Error::New("Not found");
const base::Error ErrInvalidGraph = base::Error::New("Invalid graph");
const base::Error ErrAlreadyExists = base::Error::New("Key or Certificate already exists");

const base::Error ErrEventTypesNotKnown = base::Error::New("Event types are not known yet");
const base::Error ErrWrongStatus = base::Error::New("Receiver is done receiving");
const base::Error ErrTimeout = base::Error::New("Timeout");
const base::Error ErrReceptionError = base::Error::New("Reception error");
const base::Error ErrIncompleteEnvelope = base::Error::New("Incomplete envelope");
// LegacyEnvelopeSender::AddEventWithID returns this once FreezeEventList or Close has completed
// the list.
const base::Error ErrEventListFrozen = base::Error::New("Event list is frozen");
const base::Error ErrEmissionCanceled = base::Error::New("Emission canceled");

}  // namespace tovu
