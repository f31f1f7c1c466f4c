// StreamWriter: writes whole lines to one descriptor whose reader may stop
// taking them for a while or for good (a pipe nobody reads, a terminal on
// hold, a stalled socket, a log collector that lags), so that no thread that
// logs ever waits on that reader.
//
//   StreamWriter w(fd);
//   w.Write("[INF] started\n", note);   // note(n): the line that tells of n dropped lines
//   w.Write("[FTL] giving up\n", note, StreamWriter::Overflow::kKeep);
//   FlushBeforeExit();                  // what every writer holds goes out, within a bound
//
// What holds:
//
// - Order. Each line is taken whole, under a short lock, in the order of the
//   calls; lines never interleave, and a line that the descriptor takes in
//   part has its rest written before anything else.
//
// - Pipes, FIFOs, terminals, sockets and other devices: no waiting on the
//   reader, whatever it does. A line joins a buffer of the process of
//   `capacity` bytes (1 MiB unless told otherwise), which one thread of the
//   writer's own drains as fast as the reader takes it; when nothing waits
//   before it and the descriptor can be written without waiting, the
//   calling thread hands it to the descriptor at once instead, as far as
//   the descriptor takes it. A line that does not fit in the buffer is
//   dropped and counted: no line is lost while the reader is only slow and
//   the buffer has room. The count is written as a line of its own, made by
//   a caller's `note`, as soon as there is room again (before any later
//   line), and at exit. A line written with Overflow::kKeep (the fatal
//   line, after which the process ends) goes in even when the buffer is
//   full, up to kKeepReserve bytes beyond it. A line longer than the whole
//   buffer is taken when the buffer is empty. A write that fails (a reader
//   that has gone, a hung-up terminal) drops what waits, counted the same
//   way; a line so cut short is ended with a line feed before what follows.
//   The descriptor's own flags are left alone, since other processes may
//   share its open file (the shell, the other programs of a pipeline): a
//   pipe, FIFO or device is written through a second, non-blocking open
//   file of its own (opened through /proc/self/fd), a socket with
//   MSG_DONTWAIT. Where that second open fails (the process runs as another
//   user than the owner of the terminal, or without /proc), only the
//   writer's thread writes, with blocking writes that may wait for ever; a
//   logging thread then only appends.
//
// - Regular files: written by the logging thread itself, one line at a time
//   in order, waiting for the disk however long that takes; never dropped
//   from (a write that fails is counted like a dropped line and told of
//   before the next line that goes out). A file has no reader to wait on,
//   and a line in it is there when the call returns, also if the process
//   then crashes. So is a descriptor that is closed or not open for writing
//   (its writes fail at once). A line that comes while lines from before are
//   still buffered (the descriptor was pointed at a file since) joins them.
//
// - Exit. FlushBeforeExit() writes out what every writer of the process
//   holds, the count of dropped lines included, waiting for a slow reader at
//   most `exit_wait` (5 s unless told otherwise) from its first call, also
//   when the writer's thread is stuck in a write; then it returns, whether
//   the reader came back or not. It is called by exit() (the end of main, a
//   command's end, the return after a caught stop signal) and by
//   logger::Exit before the process ends (Fatalf). From then on a line that
//   does not fit waits for room, and every line waits until it has gone
//   out, both at most until that same bound. Lines still buffered when the
//   process dies without exiting (a crash, kill -9, _exit) are lost.
//
// - The writer's thread starts when a line first has to wait. When no
//   thread can be made, lines wait in the buffer all the same and a later
//   line tries again (at most every 100 ms); on a non-blocking open file the
//   logging threads then write out what waits themselves, without waiting,
//   and the exit drain does so within its bound. Lines for a descriptor
//   written only with blocking writes wait for a thread, and are lost at
//   exit if none can be made.
//
// - The way of writing is chosen at the first line, and again when the
//   descriptor has been pointed at another file since (dup2); what is
//   buffered then goes to the new file.
//
// - A child made by fork() starts with an empty buffer (its parent writes
//   what it held) and a thread of its own when it needs one.
//
// Thread safety: Write and Flush may be called from any thread at any time;
// FlushBeforeExit too. The descriptor is the caller's and must stay open for
// the writer's life; the writer closes only the second open file it made.
// The destructor (not while other threads call Write) writes out what is
// buffered as the exit does, within `exit_wait`, then stops and joins its
// thread, interrupting a blocking write that a reader still holds with a
// SIGURG to that thread (whose default action, ignoring it, is replaced for
// the process by a handler that does nothing, without SA_RESTART, the first
// time that is needed, unless SIGURG already has a handler). The thread
// takes SIGURG whatever signals the thread that started it blocks.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace tovu::logger {

class StreamWriter {
 public:
  static constexpr size_t kDefaultCapacity = size_t{1} << 20;  // 1 MiB
  static constexpr base::Duration kDefaultExitWait = std::chrono::seconds(5);
  // What kKeep lines may add beyond a full buffer.
  static constexpr size_t kKeepReserve = size_t{64} << 10;

  struct Options {
    size_t capacity = kDefaultCapacity;           // bytes that may wait for the reader
    base::Duration exit_wait = kDefaultExitWait;  // how long the exit (and the destructor) waits for them
  };

  // The text that tells of `dropped` lines, a whole line with its line feed.
  // It may be called on any thread, also after the Write that passed it has
  // returned (when room returns, at exit): it must own what it uses.
  using DropNote = std::function<std::string(uint64_t dropped)>;

  enum class Overflow {
    kDrop,  // dropped and counted when the buffer is full
    kKeep,  // taken into the reserve beyond a full buffer
  };

  explicit StreamWriter(int fd) : StreamWriter(fd, Options{}) {}
  StreamWriter(int fd, const Options& options);
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Writes `line` whole, or keeps it for the writer's thread, or drops and
  // counts it (see above). `rest`: the line is the end of one whose start
  // the caller wrote to the descriptor itself, when the writer was
  // Settled(); should the end not go out either, the line so cut short is
  // ended with a line feed before what follows.
  void Write(std::string_view line, const DropNote& note, Overflow overflow = Overflow::kDrop, bool rest = false);

  // Whether nothing waits, no dropped line is still to be told of and no
  // line was left cut short: a caller that writes to the descriptor on its
  // own (a file opened for appending, which keeps each write whole) does so
  // only then, so that it never comes before what the writer has to write
  // first. Without the lock: it may read false a moment after the writer
  // settled, and true a moment before a line of another thread unsettles
  // it. Any thread.
  bool Settled() const { return settled_.load(std::memory_order_acquire); }

  // Waits until everything buffered has gone out (or failed), at most until
  // `deadline`; true when nothing waits any more.
  bool Flush(base::TimePoint deadline);

 private:
  friend struct WriterRegistry;

  enum class Mode {
    kFile,         // a regular file, or a descriptor not open for writing: written by the caller
    kNonBlocking,  // a second open file of the descriptor's pipe or device, non-blocking
    kSocket,       // send() with MSG_DONTWAIT
    kBlocking,     // no second open file: blocking writes, by the writer's thread only
  };
  // What one attempt at writing gave.
  struct Step {
    size_t written = 0;
    bool failed = false;     // the descriptor refused the bytes: they are dropped
    bool timed_out = false;  // no room before the time given
    bool woken = false;      // told to look again (stop, another file), or interrupted
  };

  // Chooses how to write from what the descriptor is now (`st`, `open`).
  void FollowLocked(const struct stat& st, bool open);
  size_t BufferedLocked() const { return out_.size() - out_pos_ + pending_.size(); }
  bool CanWriteWithoutWaitLocked() const { return mode_ == Mode::kNonBlocking || mode_ == Mode::kSocket; }
  // Appends bytes to the buffer (after a line feed that ends a torn line).
  void AppendLocked(std::string_view bytes);
  // Appends the count of dropped lines, `told` (made by a DropNote).
  void AppendNoteLocked(const std::string& told);
  // Counts a dropped line; `note` will tell of it.
  void DropLocked(const DropNote& note);
  // Write, under the lock; `st` and `open` are what the descriptor is now.
  void WriteLocked(std::unique_lock<std::mutex>& lock, const struct stat& st, bool open, std::string_view line,
                   const DropNote& note, Overflow overflow, bool rest);
  // Writes a line to a regular file, in the caller.
  void WriteFileLocked(std::string_view line, const DropNote& note);
  // Makes what Settled() reads the state now.
  void PublishLocked();
  // Takes the part of the one who writes and writes what is buffered until
  // it is all out, `until` passes, or the writer is told to stop; `thread`
  // when it is the writer's thread (which alone may make blocking writes).
  void PumpLocked(std::unique_lock<std::mutex>& lock, base::TimePoint until, bool thread);
  // One attempt at writing `n` bytes at `p` to `fd` by the given way
  // (`wake`: the thread's wake descriptor, or -1).
  Step WriteSome(Mode mode, int fd, bool fifo, int wake, const char* p, size_t n, base::TimePoint until,
                 bool thread);
  // Waits for room on `fd` (or for `wake`) until `until`.
  Step WaitRoom(int fd, int wake, base::TimePoint until, bool thread);
  // After a line was taken: the descriptor gets what it takes without
  // waiting, and the thread is told of the rest.
  void StartWritingLocked(std::unique_lock<std::mutex>& lock, bool was_empty);
  // Drops everything buffered after a failed write, counting its lines.
  void DiscardLocked();
  // Removes `n` written bytes from the front of the buffer's count.
  void ConsumedLocked(size_t n);
  // Starts the writer's thread when it is not running (a failed start is
  // tried again after a while, or at once when `now`).
  void EnsureThreadLocked(bool now);
  void RunThread();
  void WakeThread();
  // Waits until nothing is buffered or `deadline`.
  bool WaitDrainedLocked(std::unique_lock<std::mutex>& lock, base::TimePoint deadline);
  // The exit has begun: lines wait for room and for their going out.
  void BeginExitLocked(base::TimePoint deadline);
  // In a child made by fork(): the parent's lines and thread are not ours.
  void ForgetAfterForkLocked();

  const int fd_;  // the descriptor given
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable work_;     // the writer's thread: bytes to write, or stop
  std::condition_variable changed_;  // bytes went out or were dropped, the writing part was given up

  // Under mu_.
  Mode mode_ = Mode::kFile;
  bool is_fifo_ = false;  // kBlocking on a pipe: at most PIPE_BUF bytes after poll(), which it takes at once
  int own_fd_ = -1;       // the second open file (kNonBlocking)
  std::vector<int> retired_fds_;  // second open files left while the writing part may still use them
  bool known_ = false;            // dev_ and ino_ are those of the file the mode was chosen for
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The buffer: out_ from out_pos_ is being written (its bytes belong to the
  // one who writes while writing_), then pending_.
  std::string out_;
  size_t out_pos_ = 0;
  std::string pending_;
  bool writing_ = false;     // someone has the writing part and works outside the lock
  uint64_t appended_ = 0;    // bytes ever put into the buffer
  uint64_t consumed_ = 0;    // bytes ever taken out of it (written or dropped)
  std::deque<uint64_t> note_ends_;  // where the counts in the buffer end (not log lines themselves)
  uint64_t dropped_ = 0;            // dropped lines not yet told of
  DropNote told_by_;                // the note that tells of them when no line comes with one
  bool at_line_start_ = true;       // the stream ends with a whole line
  bool torn_ = false;               // a line went out in part: a line feed comes first
  bool exiting_ = false;            // the exit has begun, until exit_deadline_
  base::TimePoint exit_deadline_{};
  // The writer's thread.
  std::unique_ptr<std::thread> thread_;
  bool stop_ = false;
  bool thread_done_ = false;
  base::TimePoint next_thread_try_{};
  int wake_fd_ = -1;  // an eventfd that wakes the thread from poll(); -1: it looks every 100 ms
  pthread_t thread_id_{};
  std::atomic<bool> in_blocking_write_{false};
  std::atomic<bool> settled_{true};  // see Settled(); written under mu_
};

// The writer of the process's standard error (descriptor 2), shared by the
// loggers that write there and by StandardLog; made at first use, never
// destroyed (threads may log until the process ends): its thread, once
// started, ends with the process.
const std::shared_ptr<StreamWriter>& StandardErrorWriter();

// Writes out what every writer of the process holds, waiting for each at
// most its exit_wait from the first call (see above). Safe to call more than
// once and from several threads; exit() calls it.
void FlushBeforeExit();

}  // namespace tovu::logger
