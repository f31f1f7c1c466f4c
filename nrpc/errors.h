// Error values of the RPC conventions, and the RPC error record as an error.
//
// The shared values are compared by identity (`err == nrpc::ErrEndOfStream`).
// An error reply of the serving side becomes an error that carries the
// `nrpc::Error` record itself; callers reach the record with AsRPCError and
// test its type:
//
//   if (const nrpc::Error* rec = nrpc::AsRPCError(err);
//       rec != nullptr && rec->Type == nrpc::Error_Type::SERVERTOOBUSY) { ... }
//
// Thread safety: the values are immutable; the functions are pure.
#pragma once

#include <string>

#include "base/error.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::nrpc {

// The regular end of a streamed reply (an EOS record whose count matches).
inline const base::Error ErrEndOfStream = base::Error::New("End of stream");
// The caller's context ended while a stream was open.
inline const base::Error ErrCallCanceled = base::Error::New("Call canceled");
// An EOS record whose count differs from the records received.
inline const base::Error ErrStreamInvalidMsgCount =
    base::Error::New("Stream reply received an incorrect number of messages");

// The record inside an error value. Its text is the type's name, " error: "
// and the message; a type number without a name gives an empty name.
struct RPCError {
  Error rec;
  std::string ErrorText() const;
};

// The name of an error type, empty for a number without a name.
std::string ErrorTypeName(Error_Type type);

// An error value that carries `rec`.
base::Error NewRPCError(Error rec);
inline base::Error NewRPCError(Error_Type type, std::string message) {
  Error rec;
  rec.Type = type;
  rec.Message = std::move(message);
  return NewRPCError(std::move(rec));
}

// The record carried by `err`, or nullptr when err is not an RPC error
// (also for no error).
const Error* AsRPCError(const base::Error& err);

// The record that stands for `err` in an error reply: the record itself for
// an RPC error, else a CLIENT record with the error's text. `err` must be an
// error.
Error ToErrorRecord(const base::Error& err);

}  // namespace tovu::nrpc
