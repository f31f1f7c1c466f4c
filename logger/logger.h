// Logger: the five-level logging interface every part of the client writes
// through.
//
//   log->Noticef("Now Running");
//   log->Errorf("Error starting: %s", err);
//
// Levels: notice, error, fatal (the line is written, then the process ends
// with status 1), debug and trace (written only when the back-end has them
// on). The front ends (Noticef, Errorf, ...) format their arguments through
// base/format.h, so the format is checked at compile time and must be a
// literal; text from outside is passed as an argument ("%s"), never as a
// format. They then hand the finished text to the virtual operation of the
// level, which is what back-ends and wrappers implement.
//
// Thread safety: implementations may be called from any thread at any time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tovu::logger {

// Ends the process with `status` (see SetExitFunction). Fatalf calls it after
// writing its line.
void Exit(int status);

// The function Exit calls; returns the previous one. The default writes out
// the log lines that still wait for a slow reader (FlushBeforeExit of
// logger/stream_writer.h, which waits at most 5 s, whether or not the reader
// comes back), flushes the C streams and ends the process at once (_Exit),
// without running static destructors while other threads may still be
// running. Tests install a function that records the status and returns, in
// which case Fatalf returns to its caller.
using ExitFunction = void (*)(int status);
ExitFunction SetExitFunction(ExitFunction f);

// text as a format that prints it literally (every '%' doubled), for joining
// literal text in front of a format that is reported along with a line.
std::string LiteralFormat(std::string_view text);

class Logger {
 public:
  virtual ~Logger() = default;

  // One finished line per call; the back-end adds its label, prefix and line
  // feed. Fatal only writes: ending the process is Fatalf's job.
  virtual void Debug(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  virtual void Fatal(std::string_view msg) = 0;
  virtual void Notice(std::string_view msg) = 0;
  virtual void Trace(std::string_view msg) = 0;

  // An error line together with the format it came from and the text (%v)
  // of each argument, for wrappers that report errors elsewhere. The default
  // writes msg as Error does.
  virtual void ErrorWithParts(std::string_view msg, std::string_view format,
                              std::span<const std::string> params) {
    (void)format;
    (void)params;
    Error(msg);
  }

  template <class... A>
  void Debugf(base::FormatStr<A...> format, const A&... args) {
    Debug(base::Sprintf<A...>(format, args...));
  }

  template <class... A>
  void Errorf(base::FormatStr<A...> format, const A&... args) {
    std::string msg = base::Sprintf<A...>(format, args...);
    if constexpr (sizeof...(A) == 0) {
      ErrorWithParts(msg, format.get(), {});
    } else {
      const std::string params[] = {base::ToText(args)...};
      ErrorWithParts(msg, format.get(), params);
    }
  }

  // Writes the line at fatal level, then ends the process with status 1.
  template <class... A>
  void Fatalf(base::FormatStr<A...> format, const A&... args) {
    Fatal(base::Sprintf<A...>(format, args...));
    Exit(1);
  }

  template <class... A>
  void Noticef(base::FormatStr<A...> format, const A&... args) {
    Notice(base::Sprintf<A...>(format, args...));
  }

  template <class... A>
  void Tracef(base::FormatStr<A...> format, const A&... args) {
    Trace(base::Sprintf<A...>(format, args...));
  }
};

}  // namespace tovu::logger
