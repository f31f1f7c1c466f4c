// Envelope: what consumers see of a streaming envelope.
//
// An envelope is an identified, ordered list of messages, one per event. Its
// single consumer takes the messages in order with NextMessage, which waits
// for the next one while the envelope is open; ErrEOF follows the last
// message of a closed envelope. CloseWithError is how a time-out, a
// cancellation or a failed consumer stops every reader: it ends, with that
// error, the wait for further messages and every message that has not ended.
//
// Thread safety: implementations may be used from any task.
#pragma once

#include <memory>

#include "record/uuid.h"
#include "base/error.h"
#include "base/result.h"
#include "envelope/message.h"

namespace tovu::envelope {

class Envelope;
using EnvelopePtr = std::shared_ptr<Envelope>;

class Envelope {
 public:
  virtual ~Envelope() = default;
  virtual base::Result<EnvelopePtr> Clone() = 0;
  virtual base::Error CloseWithError(base::Error err) = 0;
  virtual record::UUID ID() const = 0;
  // The next message; ErrEOF after the last one of a closed envelope. With
  // wait false on an open envelope whose messages were all handed out: no
  // message (nullptr) and no error.
  virtual base::Result<MessagePtr> NextMessage(bool wait) = 0;
};

}  // namespace tovu::envelope
