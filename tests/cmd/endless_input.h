// Input that looks endless to its reader, for tests of bounded reading: a
// head, then a pattern over and over, written from a task of its own into a
// pipe or a FIFO until the reader goes away or `limit` bytes went in (then
// a tail, if any), so the writer always stops by itself. Written() tells how much the reader
// let in before it stopped reading (the pipe's buffer counts too).
//
//   EndlessInput in("{\"items\": [\"", "a", 64 << 20);   // a pipe
//   auto env = LoadEnvelope("-", in.fd());
//   size_t sent = in.Finish();
//
// Thread safety: one owner; the writer task touches only its own state.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "base/task.h"

namespace tovu::testsupport {

class EndlessInput {
 public:
  // Into a new pipe, whose reading end is fd().
  EndlessInput(std::string head, std::string pattern, size_t limit, std::string tail = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd_ = fds[0];
    task_ = base::Task([this, fd = fds[1], head = std::move(head), pattern = std::move(pattern), limit,
                        tail = std::move(tail)] { Write(fd, head, pattern, limit, tail); });
  }

  // Into the FIFO at `path`, once a reader has opened it; the writer gives
  // up when none has within `wait`.
  EndlessInput(const std::string& fifo, std::string head, std::string pattern, size_t limit,
               std::chrono::milliseconds wait) {
    task_ = base::Task([this, fifo, head = std::move(head), pattern = std::move(pattern), limit, wait] {
      const auto deadline = std::chrono::steady_clock::now() + wait;
      int fd = -1;
      // Without a reader a non-blocking open fails with ENXIO; it never waits.
      while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      Write(fd, head, pattern, limit, "");
    });
  }

  EndlessInput(const EndlessInput&) = delete;
  EndlessInput& operator=(const EndlessInput&) = delete;
  ~EndlessInput() { Finish(); }

  // The reading end of the pipe; -1 for a FIFO.
  int fd() const { return read_fd_; }

  // Closes the reading end (the writer then fails with EPIPE), waits for
  // the writer and gives the bytes it wrote.
  size_t Finish() {
    if (read_fd_ >= 0) {
      ::close(read_fd_);
      read_fd_ = -1;
    }
    task_.Join();
    return written_.load();
  }

 private:
  void Write(int fd, const std::string& head, const std::string& pattern, size_t limit, const std::string& tail) {
    // A write to a pipe without a reader raises SIGPIPE in the writing
    // thread: blocked here, the write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string chunk;
    while (chunk.size() < 65536) chunk += pattern;
    std::string_view next = head;
    bool tail_next = !tail.empty();
    for (;;) {
      if (next.empty()) {
        if (written_.load() < limit) {
          next = std::string_view(chunk).substr(0, limit - written_.load());
        } else if (tail_next) {
          next = tail;
          tail_next = false;
        } else {
          break;
        }
      }
      const ssize_t put = ::write(fd, next.data(), next.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) break;
      written_ += static_cast<size_t>(put);
      next.remove_prefix(static_cast<size_t>(put));
    }
    ::close(fd);
  }

  int read_fd_ = -1;
  std::atomic<size_t> written_{0};
  base::Task task_;
};

}  // namespace tovu::testsupport
