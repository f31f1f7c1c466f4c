/*
 * Gives each shared error value its one definition; under identity comparison, another error built
 * with the same text would not match.
 */
#include "envelope/errors.h"

namespace tovu::envelope {

const base::Error ErrEOF = base::Error::New("EOF");
const base::Error ErrTimeout = base::Error::New("Timeout");
const base::Error ErrCheckum = base::Error::New("Checksum error");
const base::Error ErrClosedEnvelope = base::Error::New("Envelope is closed");
const base::Error ErrClosedMessage = base::Error::New("Message is closed");

}  // namespace tovu::envelope
