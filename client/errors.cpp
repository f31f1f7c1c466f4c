#include "client/errors.h"

namespace tovu {

const base::Error ErrEventTypesNotKnown = base::Error::New("Event types are not known yet");
const base::Error ErrWrongStatus = base::Error::New("Receiver is done receiving");
const base::Error ErrTimeout = base::Error::New("Timeout");
const base::Error ErrReceptionError = base::Error::New("Reception error");
const base::Error ErrIncompleteEnvelope = base::Error::New("Incomplete envelope");
const base::Error ErrEventListFrozen = base::Error::New("Event list is frozen");
const base::Error ErrEmissionCanceled = base::Error::New("Emission canceled");
const base::Error ErrAlreadyExists = base::Error::New("Key or Certificate already exists");

}  // namespace tovu
