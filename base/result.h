// Result<T>: a value or an Error, never both.
//
// Operations that produce a value return Result<T>; operations that produce
// nothing return Error. A Result never holds a "no error" Error.
#pragma once

#include <cassert>
#include <expected>

#include "base/error.h"

namespace tovu::base {

template <class T>
using Result = std::expected<T, Error>;

// Builds the error side of a Result: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) {
  assert(err && "Fail() needs an error");
  return std::unexpected<Error>(std::move(err));
}

// The error of a result, or no error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace tovu::base
