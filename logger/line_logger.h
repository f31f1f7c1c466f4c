// LineLogger: the standard-error and log-file back-end.
//
// Each call writes one line, in one write(2):
//
//   "[4711] " (process ID, when pid is on)
//   "2006/01/02 15:04:05.000000 " (local date and time, when time is on)
//   "[INF] " / "[ERR] " / "[FTL] " / "[DBG] " / "[TRC] " (the level's label)
//   the message, and a line feed unless the message ends with one.
//
// With colours on, the label's name is wrapped in a terminal colour sequence
// inside the brackets: "[" ESC "[32m" "INF" ESC "[0m" "] " (32 notice, 31
// error and fatal, 36 debug, 33 trace). Debug and trace lines are written
// only when switched on.
//
// The lines of different threads never interleave: on a regular file opened
// for appending the system keeps each write whole, and the threads' lines go
// out without waiting on each other beyond that, in the calling thread; on
// anything else (a terminal, a pipe, a socket, a file written at an offset)
// one line at a time through a StreamWriter (logger/stream_writer.h), the
// one of the process's standard error for descriptor 2. A descriptor that
// is not the logger's own (standard error) may be pointed at something else
// at any time (dup2): a line goes to it straight only while it is still
// open for appending, else through the writer. A regular file is
// written in order by the calling thread and never dropped from. A pipe,
// terminal or socket never holds the calling thread: a line that has to wait
// for the reader waits in the writer's bounded buffer, and only a line that
// does not fit in it is dropped, as is a line whose write fails; the count
// is then written as the error line "<n> log lines could not be written and
// were dropped" before any later line, and at exit. A fatal line is kept
// even when that buffer is full, and the exit that follows it (Fatalf,
// logger::Exit) first writes out what waits, within the writer's bound. A
// line that a file opened for appending does not take, or takes only in
// part (a full disk), goes to the writer, which counts it when it cannot
// write it either (a line cut short is ended with a line feed first); the
// lines that follow go through the writer too until it has written the
// count. Another thread's line may come between the two parts of a line
// cut short.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logger/logger.h"
#include "logger/stream_writer.h"

namespace tovu::logger {

struct LineLoggerOptions {
  bool time = false;    // date and time on each line
  bool debug = false;   // debug lines on
  bool trace = false;   // trace lines on
  bool colors = false;  // coloured labels
  bool pid = false;     // process ID prefix
};

class LineLogger final : public Logger {
 public:
  // Writes to fd; closes it at destruction when owns_fd is set.
  LineLogger(int fd, bool owns_fd, const LineLoggerOptions& options);
  ~LineLogger() override;
  LineLogger(const LineLogger&) = delete;
  LineLogger& operator=(const LineLogger&) = delete;

  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Fatal(std::string_view msg) override;
  void Notice(std::string_view msg) override;
  void Trace(std::string_view msg) override;

 private:
  void WriteLine(std::string_view label, std::string_view msg,
                 StreamWriter::Overflow overflow = StreamWriter::Overflow::kDrop);
  // Writes the line whole (see above).
  void Write(std::string_view line, StreamWriter::Overflow overflow);
  // Whether fd_ keeps each write whole now (see whole_writes_).
  bool WritesWhole() const;

  const int fd_;
  const bool owns_fd_;
  const bool time_;
  const bool debug_;
  const bool trace_;
  std::string pid_prefix_;  // "[%d] " or empty
  std::string info_label_;
  std::string error_label_;
  std::string fatal_label_;
  std::string debug_label_;
  std::string trace_label_;
  const bool whole_writes_;  // fd_ kept each write whole when the logger was made: no lock needed
  // One line at a time on fd_ otherwise, and the rest of a line that a
  // whole write took in part.
  std::shared_ptr<StreamWriter> writer_;
  StreamWriter::DropNote drop_note_;  // the error line that tells of dropped lines
};

// Lines on standard error.
std::shared_ptr<LineLogger> NewStdLogger(bool time, bool debug, bool trace, bool colors, bool pid);

// Lines appended to the file, created when missing with mode 0660 (less the
// umask), opened once and kept open for the logger's life. Fails with
// "error opening file: <cause>". File lines never carry colours.
base::Result<std::shared_ptr<LineLogger>> NewFileLogger(const std::string& path, bool time, bool debug,
                                                        bool trace, bool pid);

// True when standard error is a character device (a terminal, for
// instance); false also when its mode cannot be read.
bool StandardErrorIsCharDevice();

}  // namespace tovu::logger
