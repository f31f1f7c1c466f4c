// The process-wide standard line writer: lines on standard error that start
// with the local date and time to the second, without process ID or level
// label ("2006/01/02 15:04:05 error opening file: ...").
//
// It serves the few messages written before (or instead of) a Logger, such
// as the failures of the logger constructors.
//
// Lines go through the standard error's StreamWriter, the same as the
// loggers' lines there: a reader that stops reading never holds the caller;
// a line waits in that writer's bounded buffer, or is dropped and counted
// when the buffer is full (logger/stream_writer.h).
//
// Thread safety: any thread; lines never interleave.
#pragma once

#include <string_view>

#include "base/format.h"

namespace tovu::logger {

// Writes the stamp, msg and a line feed (unless msg ends with one).
void StandardLog(std::string_view msg);

template <class... A>
void StandardLogf(base::FormatStr<A...> format, const A&... args) {
  StandardLog(base::Sprintf<A...>(format, args...));
}

}  // namespace tovu::logger
