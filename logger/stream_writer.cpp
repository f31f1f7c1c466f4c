#include "logger/stream_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

#include "base/format.h"

namespace tovu::logger {

namespace {

// How soon a thread that could not be started is tried again by a line.
constexpr auto kThreadRetry = std::chrono::milliseconds(100);
// How often the writer's thread looks for a stop without a wake descriptor.
constexpr auto kLookAgain = std::chrono::milliseconds(100);
// How often a destructor repeats its interrupt of a write that a reader holds.
constexpr auto kInterruptAgain = std::chrono::milliseconds(20);
// The largest buffer kept once its bytes are out.
constexpr size_t kKeptBuffer = size_t{64} << 10;

// Milliseconds for poll() until `until` (-1: no end).
int PollMs(base::TimePoint until) {
  if (until == base::TimePoint::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - base::Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// Writes all of `text` to a descriptor whose writes may wait (a file); the
// bytes written before a failure.
size_t WriteAll(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t rc = ::write(fd, text.data() + done, text.size() - done);
    if (rc > 0) {
      done += static_cast<size_t>(rc);
    } else if (rc < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // a failed log write has nowhere to be reported but the count
    }
  }
  return done;
}

void OnInterrupt(int) {}

// The handler that makes a blocking write of a writer's thread return when
// the thread is sent SIGURG (its default action is to be ignored, which
// would not end the write). Installed once, unless SIGURG has a handler of
// someone else's.
void InstallInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGURG, nullptr, &old) != 0) return;
    const bool ours_to_set = (old.sa_flags & SA_SIGINFO) == 0 && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN);
    if (!ours_to_set) return;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the write returns
    ::sigaction(SIGURG, &sa, nullptr);
  });
}

}  // namespace

// The writers of the process, for the exit and for fork(). Made with the
// first writer, never destroyed.
struct WriterRegistry {
  std::mutex mu;  // before any writer's mu_
  std::vector<StreamWriter*> writers;
  bool exit_begun = false;
  base::TimePoint exit_start{};

  static WriterRegistry& Get() {
    static WriterRegistry* const registry = [] {
      auto* made = new WriterRegistry();
      std::atexit(&AtExit);
      ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
      return made;
    }();
    return *registry;
  }

  static void AtExit() { FlushAll(); }
  // FlushBeforeExit.
  static void FlushAll();

  // Around fork() every writer is locked, so that the child gets each in a
  // state between two of its steps.
  static void BeforeFork() {
    WriterRegistry& r = Get();
    r.mu.lock();
    for (StreamWriter* w : r.writers) w->mu_.lock();
  }
  static void AfterForkInParent() {
    WriterRegistry& r = Get();
    for (StreamWriter* w : r.writers) w->mu_.unlock();
    r.mu.unlock();
  }
  static void AfterForkInChild() {
    WriterRegistry& r = Get();
    for (StreamWriter* w : r.writers) {
      w->ForgetAfterForkLocked();
      w->mu_.unlock();
    }
    r.mu.unlock();
  }
};

StreamWriter::StreamWriter(int fd, const Options& options) : fd_(fd), options_(options) {
  WriterRegistry& r = WriterRegistry::Get();
  std::lock_guard<std::mutex> registry_lock(r.mu);
  r.writers.push_back(this);
  if (r.exit_begun) {
    std::lock_guard<std::mutex> lock(mu_);
    BeginExitLocked(r.exit_start + options_.exit_wait);
  }
}

StreamWriter::~StreamWriter() {
  {
    WriterRegistry& r = WriterRegistry::Get();
    std::lock_guard<std::mutex> registry_lock(r.mu);
    r.writers.erase(std::find(r.writers.begin(), r.writers.end(), this));
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (dropped_ > 0 && told_by_) AppendNoteLocked(told_by_(dropped_));
  WaitDrainedLocked(lock, base::DeadlineAfter(options_.exit_wait));
  stop_ = true;
  work_.notify_all();
  WakeThread();
  if (thread_) {
    while (!thread_done_) {
      if (in_blocking_write_.load()) {
        InstallInterrupt();
        ::pthread_kill(thread_id_, SIGURG);
      }
      changed_.wait_for(lock, kInterruptAgain);
    }
    lock.unlock();
    thread_->join();
    lock.lock();
  }
  if (own_fd_ >= 0) ::close(own_fd_);
  for (int fd : retired_fds_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StreamWriter::FollowLocked(const struct stat& st, bool open) {
  if (open && known_ && st.st_dev == dev_ && st.st_ino == ino_) return;
  if (own_fd_ >= 0) {
    if (writing_) {
      retired_fds_.push_back(own_fd_);  // the one who writes may be using it
    } else {
      ::close(own_fd_);
    }
  }
  own_fd_ = -1;
  mode_ = Mode::kFile;
  is_fifo_ = false;
  known_ = open;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (writing_) WakeThread();  // it looks again at how to write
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
  if (own_fd_ >= 0) {
    mode_ = Mode::kNonBlocking;
  } else {
    mode_ = Mode::kBlocking;
    is_fifo_ = S_ISFIFO(st.st_mode);
  }
}

void StreamWriter::AppendLocked(std::string_view bytes) {
  if (torn_) {
    pending_ += '\n';
    ++appended_;
    note_ends_.push_back(appended_);  // not a log line of its own
    torn_ = false;
  }
  pending_.append(bytes);
  appended_ += bytes.size();
}

void StreamWriter::AppendNoteLocked(const std::string& told) {
  AppendLocked(told);
  note_ends_.push_back(appended_);
  dropped_ = 0;
}

void StreamWriter::DropLocked(const DropNote& note) {
  if (dropped_ == 0 || !told_by_) told_by_ = note;
  ++dropped_;
}

void StreamWriter::WriteFileLocked(std::string_view line, const DropNote& note) {
  if (dropped_ > 0 || torn_) {
    std::string before = torn_ ? "\n" : "";
    if (dropped_ > 0) before += note(dropped_);
    const size_t n = WriteAll(fd_, before);
    if (n > 0) at_line_start_ = before[n - 1] == '\n';
    torn_ = !at_line_start_;
    if (n < before.size()) {
      DropLocked(note);
      return;
    }
    dropped_ = 0;
  }
  const size_t n = WriteAll(fd_, line);
  if (n > 0) at_line_start_ = line[n - 1] == '\n';
  if (n < line.size()) {
    DropLocked(note);
    torn_ = !at_line_start_;
  }
}

void StreamWriter::Write(std::string_view line, const DropNote& note, Overflow overflow, bool rest) {
  struct stat st {};
  const bool open = ::fstat(fd_, &st) == 0;
  std::unique_lock<std::mutex> lock(mu_);
  WriteLocked(lock, st, open, line, note, overflow, rest);
  PublishLocked();
}

void StreamWriter::WriteLocked(std::unique_lock<std::mutex>& lock, const struct stat& st, bool open,
                               std::string_view line, const DropNote& note, Overflow overflow, bool rest) {
  if (!told_by_) told_by_ = note;
  FollowLocked(st, open);
  if (mode_ == Mode::kFile) {
    if (!writing_ && BufferedLocked() == 0) {
      if (rest) at_line_start_ = false;  // the caller wrote the line's start
      WriteFileLocked(line, note);
      return;
    }
    // Lines from before the descriptor was pointed at a file wait still:
    // this one joins them, and the caller writes them all when it can.
    if (dropped_ > 0) AppendNoteLocked(note(dropped_));
    AppendLocked(line);
    StartWritingLocked(lock, false);
    if (exiting_) WaitDrainedLocked(lock, exit_deadline_);
    return;
  }
  const bool was_empty = !writing_ && BufferedLocked() == 0;
  const size_t limit = options_.capacity + (overflow == Overflow::kKeep ? kKeepReserve : 0);
  for (bool waited = false;; waited = true) {
    const size_t buffered = BufferedLocked();
    // The count is made only for a line that may fit: a reader that stopped
    // costs each later line a look.
    const bool may_fit = buffered == 0 || buffered + line.size() < limit;
    const std::string told = dropped_ > 0 && may_fit ? note(dropped_) : std::string();
    const size_t need = told.size() + line.size() + (torn_ ? 1 : 0);
    if (buffered == 0 || (may_fit && buffered + need <= limit)) {
      if (!told.empty()) AppendNoteLocked(told);
      AppendLocked(line);
      break;
    }
    // No room: dropped, unless the exit has begun, when a line waits (as
    // long as the exit's bound lets it) for what is before it to go out.
    if (!exiting_ || waited || !WaitDrainedLocked(lock, exit_deadline_)) {
      DropLocked(note);
      return;
    }
  }
  StartWritingLocked(lock, was_empty);
  if (exiting_) WaitDrainedLocked(lock, exit_deadline_);
}

void StreamWriter::StartWritingLocked(std::unique_lock<std::mutex>& lock, bool was_empty) {
  if (writing_) return;  // the one who writes takes it along
  if (mode_ == Mode::kFile) {
    // Lines of before on what is a file now: the caller writes them all.
    PumpLocked(lock, base::TimePoint::max(), false);
  } else if (CanWriteWithoutWaitLocked() && (was_empty || !thread_)) {
    // Nothing is before the line (or no thread takes what is): it goes out
    // now as far as the descriptor takes it without waiting.
    PumpLocked(lock, base::Clock::now(), false);
  }
  if (!writing_ && BufferedLocked() > 0) {
    EnsureThreadLocked(false);
    if (thread_) work_.notify_one();
  }
}

bool StreamWriter::Flush(base::TimePoint deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return WaitDrainedLocked(lock, deadline);
}

void StreamWriter::PumpLocked(std::unique_lock<std::mutex>& lock, base::TimePoint until, bool thread) {
  writing_ = true;
  for (;;) {
    if (thread && stop_) break;
    if (out_pos_ == out_.size()) {
      if (out_.capacity() > kKeptBuffer) {
        std::string().swap(out_);
      } else {
        out_.clear();
      }
      out_pos_ = 0;
      if (pending_.empty()) break;
      out_.swap(pending_);
    }
    const Mode mode = mode_;
    const int fd = mode == Mode::kNonBlocking ? own_fd_ : fd_;
    const bool fifo = is_fifo_;
    const int wake = thread ? wake_fd_ : -1;
    lock.unlock();
    const Step step = WriteSome(mode, fd, fifo, wake, out_.data() + out_pos_, out_.size() - out_pos_, until, thread);
    lock.lock();
    if (step.written > 0) {
      at_line_start_ = out_[out_pos_ + step.written - 1] == '\n';
      out_pos_ += step.written;
      ConsumedLocked(step.written);
      // Room again: the count of the lines dropped for want of it comes
      // before any later line.
      if (dropped_ > 0 && told_by_) {
        std::string told = told_by_(dropped_);
        if (BufferedLocked() + told.size() <= options_.capacity) AppendNoteLocked(told);
      }
      changed_.notify_all();
    }
    if (step.failed) {
      DiscardLocked();
      changed_.notify_all();
      continue;
    }
    if (step.timed_out) break;
  }
  writing_ = false;
  for (int fd : retired_fds_) ::close(fd);
  retired_fds_.clear();
  PublishLocked();
  changed_.notify_all();
}

void StreamWriter::PublishLocked() {
  settled_.store(!writing_ && BufferedLocked() == 0 && dropped_ == 0 && !torn_, std::memory_order_release);
}

StreamWriter::Step StreamWriter::WriteSome(Mode mode, int fd, bool fifo, int wake, const char* p, size_t n,
                                           base::TimePoint until, bool thread) {
  for (;;) {
    ssize_t rc;
    switch (mode) {
      case Mode::kSocket:
        rc = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        break;
      case Mode::kBlocking: {
        if (!thread) return Step{.timed_out = true};  // only the writer's thread may wait in a write
        const Step room = WaitRoom(fd, wake, until, thread);
        if (room.timed_out || room.woken) return room;
        in_blocking_write_.store(true);
        rc = ::write(fd, p, fifo ? std::min<size_t>(n, PIPE_BUF) : n);
        const int err = errno;
        in_blocking_write_.store(false);
        errno = err;
        if (rc < 0 && errno == EINTR) return Step{.woken = true};
        break;
      }
      default:  // kFile, kNonBlocking
        rc = ::write(fd, p, n);
        break;
    }
    if (rc > 0) return Step{.written = static_cast<size_t>(rc)};
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mode != Mode::kFile) {
      const Step room = WaitRoom(fd, wake, until, thread);
      if (room.timed_out || room.woken) return room;
      continue;
    }
    return Step{.failed = true};  // a closed pipe, a hung-up terminal, a full device
  }
}

StreamWriter::Step StreamWriter::WaitRoom(int fd, int wake, base::TimePoint until, bool thread) {
  int ms = PollMs(until);
  // Without a wake descriptor the thread looks for a stop now and then.
  if (thread && wake < 0 && (ms < 0 || ms > kLookAgain.count())) ms = static_cast<int>(kLookAgain.count());
  struct pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
  const int rc = ::poll(p, wake >= 0 ? 2 : 1, ms);
  if (rc < 0) {
    if (errno == EINTR) return Step{.woken = true};
    return Step{};  // the write will say what is wrong
  }
  if (rc == 0) return base::Clock::now() >= until ? Step{.timed_out = true} : Step{.woken = true};
  if (wake >= 0 && p[1].revents != 0) {
    uint64_t count = 0;
    const ssize_t got = ::read(wake, &count, sizeof count);
    (void)got;
    return Step{.woken = true};
  }
  return Step{};
}

void StreamWriter::DiscardLocked() {
  uint64_t lines = static_cast<uint64_t>(std::count(out_.begin() + static_cast<ptrdiff_t>(out_pos_), out_.end(), '\n'));
  lines += static_cast<uint64_t>(std::count(pending_.begin(), pending_.end(), '\n'));
  const uint64_t notes = note_ends_.size();  // every one of them is in what is dropped
  dropped_ += lines > notes ? lines - notes : 0;
  if (!at_line_start_) torn_ = true;
  out_.clear();
  out_pos_ = 0;
  pending_.clear();
  note_ends_.clear();
  consumed_ = appended_;
}

void StreamWriter::ConsumedLocked(size_t n) {
  consumed_ += n;
  while (!note_ends_.empty() && note_ends_.front() <= consumed_) note_ends_.pop_front();
}

void StreamWriter::EnsureThreadLocked(bool now) {
  if (thread_ || stop_) return;
  const base::TimePoint t = base::Clock::now();
  if (!now && t < next_thread_try_) return;
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  try {
    thread_ = std::make_unique<std::thread>([this] { RunThread(); });
  } catch (const std::exception&) {
    // No thread to be had now (a limit on processes, no memory): the lines
    // wait, and a later one tries again.
    next_thread_try_ = t + kThreadRetry;
  }
}

void StreamWriter::RunThread() {
  // SIGURG is how the destructor ends a blocking write: the thread takes it
  // whatever mask it inherited from the thread that started it (one that
  // blocks every signal, say).
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGURG);
  ::pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
  std::unique_lock<std::mutex> lock(mu_);
  thread_id_ = ::pthread_self();
  while (!stop_) {
    if (writing_ || BufferedLocked() == 0) {
      work_.wait(lock);
      continue;
    }
    PumpLocked(lock, base::TimePoint::max(), true);
  }
  thread_done_ = true;
  changed_.notify_all();
}

void StreamWriter::WakeThread() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  const ssize_t put = ::write(wake_fd_, &one, sizeof one);
  (void)put;
}

bool StreamWriter::WaitDrainedLocked(std::unique_lock<std::mutex>& lock, base::TimePoint deadline) {
  for (;;) {
    if (!writing_ && BufferedLocked() == 0) return true;
    if (base::Clock::now() >= deadline) return false;
    if (!writing_) {
      if (thread_ && !thread_done_) {
        work_.notify_one();
      } else if (mode_ != Mode::kBlocking) {
        PumpLocked(lock, deadline, false);
        continue;
      } else {
        EnsureThreadLocked(true);
        if (!thread_) return false;  // no thread, and any write could wait for ever
        work_.notify_one();
      }
    }
    changed_.wait_until(lock, deadline);
  }
}

void StreamWriter::BeginExitLocked(base::TimePoint deadline) {
  if (!exiting_) {
    exiting_ = true;
    exit_deadline_ = deadline;
  }
  if (dropped_ > 0 && told_by_) AppendNoteLocked(told_by_(dropped_));
  PublishLocked();
}

void StreamWriter::ForgetAfterForkLocked() {
  // The parent's thread is not in this process: its handle is let go
  // without a join, and the parent writes the lines it held.
  if (thread_) {
    std::thread* parents = thread_.release();
    (void)parents;
  }
  // Their waiters too are the parent's.
  new (&work_) std::condition_variable();
  new (&changed_) std::condition_variable();
  stop_ = false;
  thread_done_ = false;
  writing_ = false;
  in_blocking_write_.store(false);
  out_.clear();
  out_pos_ = 0;
  pending_.clear();
  note_ends_.clear();
  consumed_ = appended_;
  dropped_ = 0;
  next_thread_try_ = {};
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  for (int fd : retired_fds_) ::close(fd);
  retired_fds_.clear();
  PublishLocked();
}

const std::shared_ptr<StreamWriter>& StandardErrorWriter() {
  static const auto* writer = new std::shared_ptr<StreamWriter>(std::make_shared<StreamWriter>(STDERR_FILENO));
  return *writer;
}

void FlushBeforeExit() { WriterRegistry::FlushAll(); }

void WriterRegistry::FlushAll() {
  WriterRegistry& r = Get();
  std::lock_guard<std::mutex> registry_lock(r.mu);
  if (!r.exit_begun) {
    r.exit_begun = true;
    r.exit_start = base::Clock::now();
  }
  for (StreamWriter* w : r.writers) {
    const base::TimePoint deadline = r.exit_start + w->options_.exit_wait;
    std::unique_lock<std::mutex> lock(w->mu_);
    w->BeginExitLocked(deadline);
    w->WaitDrainedLocked(lock, deadline);
  }
}

}  // namespace tovu::logger
