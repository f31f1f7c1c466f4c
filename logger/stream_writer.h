// StreamWriter: writes whole lines to one descriptor that its reader may stop
// taking (a pipe nobody reads, a terminal on hold, a stalled socket), so
// that no thread that logs is held for long.
//
//   StreamWriter w(fd);
//   w.Write("[INF] started\n", note);   // note(n): the line that tells of n dropped lines
//
// Lines go out one at a time, each in its turn, so they never interleave. A
// line waits at most `wait`, for its turn and for room, and is
// dropped when that time runs out; after such a drop the next lines do not
// wait for room at all, only look, until one goes out again, so a reader
// that stopped costs each later line nothing but a look. Lines that fail (a
// closed pipe, a full device, a closed descriptor) are dropped too. Dropped
// lines are counted, and before the next line that goes out the count is
// written as a line of its own, made by the caller's `note`. A line that went
// out in part (room for its start only) is ended with a line feed before
// anything else is written.
//
// The descriptor's own flags are left alone, since other processes may
// share its open file (the shell, the other programs of a pipeline): a pipe,
// FIFO or device is written through a second, non-blocking open file of its
// own (opened through /proc/self/fd), a socket with MSG_DONTWAIT. Where that
// second open fails, the writer waits for room with poll() and writes at most
// PIPE_BUF bytes at a time, which a pipe with room takes at once. A regular
// file is written as usual: its writes wait for no reader.
//
// The way of writing is chosen at the first line, and again when the
// descriptor has been pointed at another file since (dup2).
//
// Thread safety: Write may be called from any thread at any time. The
// descriptor is the caller's; the writer closes only the second open file it
// made.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace tovu::logger {

class StreamWriter {
 public:
  // How long a line waits, for its turn and for room, before it is dropped.
  static constexpr base::Duration kDefaultWait = std::chrono::milliseconds(250);

  // The text that tells of `dropped` lines, a whole line with its line feed.
  using DropNote = std::function<std::string(uint64_t dropped)>;

  explicit StreamWriter(int fd, base::Duration wait = kDefaultWait);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Writes `line` whole, or drops and counts it (see above); `note` is
  // called, in the line's turn, only when dropped lines are to be told of.
  void Write(std::string_view line, const DropNote& note);

 private:
  enum class Mode {
    kPlain,        // a regular file (or a descriptor that is not open for writing): plain writes
    kNonBlocking,  // a second open file of the descriptor's pipe or device, non-blocking
    kSocket,       // send() with MSG_DONTWAIT
    kPollFirst,    // poll() for room, then at most PIPE_BUF bytes
  };
  struct Put {
    size_t written = 0;
    bool timed_out = false;
  };
  // Writes what of `text` goes out until `until`.
  Put PutText(std::string_view text, base::TimePoint until);
  // Chooses how to write from what the descriptor is now, again whenever
  // it has been pointed at another file since the last line (dup2).
  void Follow();
  // Write's work once the line has the turn.
  void WriteInTurn(std::string_view line, base::TimePoint deadline, const DropNote& note);

  const int fd_;  // the descriptor given
  const base::Duration wait_;

  // One line at a time has the turn: mu_ guards busy_ and turn_drops_, and
  // is not held while a line is written, so a line that waits for the turn
  // can give up at its deadline.
  std::mutex mu_;
  std::condition_variable turn_;
  bool busy_ = false;
  uint64_t turn_drops_ = 0;  // lines that did not get the turn in time, not yet in dropped_

  // Only by the line that has the turn.
  Mode mode_ = Mode::kPlain;
  int own_fd_ = -1;     // the second open file (kNonBlocking), closed when left
  bool known_ = false;  // dev_ and ino_ are those of the file the mode was chosen for
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  uint64_t dropped_ = 0;  // dropped lines not yet told of
  bool stuck_ = false;    // the last line's time ran out: lines only look for room
  bool torn_ = false;     // the last text went out in part
};

// The writer of the process's standard error (descriptor 2), shared by the
// loggers that write there and by StandardLog; made at first use, never
// destroyed (threads may log until the process ends).
const std::shared_ptr<StreamWriter>& StandardErrorWriter();

}  // namespace tovu::logger
