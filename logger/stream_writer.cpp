#include "logger/stream_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/format.h"

namespace tovu::logger {

namespace {

// Waits until `fd` has room for a write or `until` has passed; true when it
// has room (or an error a write will report).
bool WaitWritable(int fd, base::TimePoint until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
    const int ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    struct pollfd p {fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // the write will say what is wrong
  }
}

}  // namespace

StreamWriter::StreamWriter(int fd, base::Duration wait) : fd_(fd), wait_(wait) {}

StreamWriter::~StreamWriter() {
  if (own_fd_ >= 0) ::close(own_fd_);
}

void StreamWriter::Follow() {
  struct stat st {};
  const bool open = ::fstat(fd_, &st) == 0;
  if (open && known_ && st.st_dev == dev_ && st.st_ino == ino_) return;
  if (own_fd_ >= 0) ::close(own_fd_);
  own_fd_ = -1;
  mode_ = Mode::kPlain;
  known_ = open;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  const int flags = open ? ::fcntl(fd_, F_GETFL) : -1;
  const int access = flags < 0 ? -1 : (flags & O_ACCMODE);
  // A descriptor not open for writing (or not open at all) fails every
  // write, at once: it is left to plain writes. Reopening it would write
  // into whatever it is the reading end of.
  if (!open || (access != O_WRONLY && access != O_RDWR) || S_ISREG(st.st_mode)) return;
  if (S_ISSOCK(st.st_mode)) {
    mode_ = Mode::kSocket;
    return;
  }
  own_fd_ = ::open(base::Sprintf("/proc/self/fd/%d", fd_).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  mode_ = own_fd_ >= 0 ? Mode::kNonBlocking : Mode::kPollFirst;
}

StreamWriter::Put StreamWriter::PutText(std::string_view text, base::TimePoint until) {
  Put put;
  const int fd = mode_ == Mode::kNonBlocking ? own_fd_ : fd_;
  while (put.written < text.size()) {
    const char* p = text.data() + put.written;
    size_t n = text.size() - put.written;
    ssize_t rc;
    switch (mode_) {
      case Mode::kSocket:
        rc = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kPollFirst:
        if (!WaitWritable(fd, until)) {
          put.timed_out = true;
          return put;
        }
        rc = ::write(fd, p, std::min<size_t>(n, PIPE_BUF));
        break;
      default:
        rc = ::write(fd, p, n);
        break;
    }
    if (rc > 0) {
      put.written += static_cast<size_t>(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mode_ != Mode::kPlain) {
      if (WaitWritable(fd, until)) continue;
      put.timed_out = true;
    }
    return put;  // timed out, or failed: nothing more goes out
  }
  return put;
}

void StreamWriter::Write(std::string_view line, const DropNote& note) {
  const base::TimePoint deadline = base::DeadlineAfter(wait_);
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!turn_.wait_until(lock, deadline, [this] { return !busy_; })) {
      ++turn_drops_;
      return;
    }
    busy_ = true;
    dropped_ += turn_drops_;
    turn_drops_ = 0;
  }
  // The turn ends however this returns.
  struct EndTurn {
    StreamWriter* w;
    ~EndTurn() {
      {
        std::lock_guard<std::mutex> lock(w->mu_);
        w->busy_ = false;
      }
      w->turn_.notify_one();
    }
  } end_turn{this};
  WriteInTurn(line, deadline, note);
}

void StreamWriter::WriteInTurn(std::string_view line, base::TimePoint deadline, const DropNote& note) {
  Follow();
  const base::TimePoint until = stuck_ ? base::Clock::now() : deadline;
  // Records a text that did not go out whole: the line is dropped.
  auto drop = [&](const Put& put) {
    ++dropped_;
    torn_ = torn_ || put.written > 0;
    if (put.timed_out) stuck_ = true;
  };
  if (dropped_ > 0 || torn_) {
    std::string before = torn_ ? "\n" : "";
    if (dropped_ > 0) before += note(dropped_);
    const Put put = PutText(before, until);
    if (put.written < before.size()) {
      drop(put);
      return;
    }
    dropped_ = 0;
    torn_ = false;
  }
  const Put put = PutText(line, until);
  if (put.written == line.size()) {
    stuck_ = false;
    return;
  }
  drop(put);
}

const std::shared_ptr<StreamWriter>& StandardErrorWriter() {
  static const auto* writer = new std::shared_ptr<StreamWriter>(std::make_shared<StreamWriter>(STDERR_FILENO));
  return *writer;
}

}  // namespace tovu::logger
