#include "logger/line_logger.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/format.h"
#include "base/time.h"
#include "logger/sys_io.h"

namespace tovu::logger {

namespace {

// Appends the local date and time of now. The zone's offset is looked up
// once per second and thread: localtime_r takes a process-wide lock.
void AppendLocalLogStamp(std::string& out) {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cached_second = -1;
  thread_local int cached_offset = 0;
  if (ts.tv_sec != cached_second) {
    struct tm local {};
    cached_offset = ::localtime_r(&ts.tv_sec, &local) != nullptr ? static_cast<int>(local.tm_gmtoff) : 0;
    cached_second = ts.tv_sec;
  }
  base::Time::Unix(ts.tv_sec, ts.tv_nsec).In(cached_offset).AppendLogStamp(out);
}

// Whether the system keeps each write(2) to fd whole among the writes of
// other threads, whatever its length: on a regular file opened for appending
// the file's lock is held for the write and the end is found under it. (A
// pipe keeps only writes of up to PIPE_BUF bytes whole, and a longer line
// would then have to wait for the shorter ones: pipes, like the rest, take
// one line at a time.)
bool KeepsWritesWhole(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

// The largest line buffer a thread keeps between lines.
constexpr size_t kKeptLineBuffer = 4096;

std::string PlainLabel(std::string_view name) { return "[" + std::string(name) + "] "; }

std::string ColoredLabel(int color, std::string_view name) {
  return base::Sprintf("[\x1b[%dm%s\x1b[0m] ", color, name);
}

// Appends the line: process ID prefix, date and time when `time`, label,
// message and a line feed unless the message ends with one.
void AppendLogLine(std::string& out, std::string_view pid_prefix, bool time, std::string_view label,
                   std::string_view msg) {
  out.reserve(out.size() + pid_prefix.size() + (time ? 27 : 0) + label.size() + msg.size() + 1);
  out += pid_prefix;
  if (time) {
    AppendLocalLogStamp(out);
    out += ' ';
  }
  out += label;
  out += msg;
  if (msg.empty() || msg.back() != '\n') out += '\n';
}

}  // namespace

LineLogger::LineLogger(int fd, bool owns_fd, const LineLoggerOptions& options)
    : fd_(fd),
      owns_fd_(owns_fd),
      time_(options.time),
      debug_(options.debug),
      trace_(options.trace),
      whole_writes_(KeepsWritesWhole(fd)),
      writer_(fd == STDERR_FILENO && !owns_fd ? StandardErrorWriter() : std::make_shared<StreamWriter>(fd)) {
  if (options.pid) pid_prefix_ = base::Sprintf("[%d] ", static_cast<int>(::getpid()));
  if (options.colors) {
    info_label_ = ColoredLabel(32, "INF");
    error_label_ = ColoredLabel(31, "ERR");
    fatal_label_ = ColoredLabel(31, "FTL");
    debug_label_ = ColoredLabel(36, "DBG");
    trace_label_ = ColoredLabel(33, "TRC");
  } else {
    info_label_ = PlainLabel("INF");
    error_label_ = PlainLabel("ERR");
    fatal_label_ = PlainLabel("FTL");
    debug_label_ = PlainLabel("DBG");
    trace_label_ = PlainLabel("TRC");
  }
  // By value: the writer may tell of dropped lines after this logger is gone
  // (the standard error's writer outlives it).
  drop_note_ = [pid_prefix = pid_prefix_, time = time_, label = error_label_](uint64_t dropped) {
    std::string note;
    AppendLogLine(note, pid_prefix, time, label,
                  base::Sprintf("%d log lines could not be written and were dropped", dropped));
    return note;
  };
}

LineLogger::~LineLogger() {
  // What the writer still holds goes out (within its bound) while the
  // descriptor is open.
  writer_.reset();
  if (owns_fd_) ::close(fd_);
}

void LineLogger::WriteLine(std::string_view label, std::string_view msg, StreamWriter::Overflow overflow) {
  // Each thread builds its lines in a buffer of its own, kept from line to
  // line unless a long line made it large.
  thread_local std::string line;
  line.clear();
  AppendLogLine(line, pid_prefix_, time_, label, msg);
  Write(line, overflow);
  if (line.capacity() > kKeptLineBuffer) std::string().swap(line);
}

bool LineLogger::WritesWhole() const {
  if (!whole_writes_) return false;
  // A descriptor of the logger's own stays what it was opened as; one of the
  // caller's (standard error) may have been pointed at something else since
  // (dup2). Its flags tell, at little cost (reading the file's mode for each
  // line costs about as much as the write when several threads log at
  // once): what replaces a file opened for appending has no O_APPEND unless
  // it was opened so too (a FIFO or terminal by ">>", which would then be
  // written to as a file is).
  if (owns_fd_) return true;
  const int flags = ::fcntl(fd_, F_GETFL);
  return flags >= 0 && (flags & O_APPEND) != 0;
}

void LineLogger::Write(std::string_view line, StreamWriter::Overflow overflow) {
  std::string_view rest = line;
  bool in_part = false;
  // Straight to the file unless the writer has something to write before
  // the line: the count of lines that could not be written, the end of a
  // line cut short.
  if (writer_->Settled() && WritesWhole()) {
    ssize_t n;
    do {
      n = ::write(fd_, rest.data(), rest.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0 && static_cast<size_t>(n) == rest.size()) return;
    // Not written (a full disk), or in part: the writer tries what is left,
    // and counts the line when that fails too.
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      in_part = true;
    }
  }
  writer_->Write(rest, drop_note_, overflow, in_part);
}

void LineLogger::Debug(std::string_view msg) {
  if (debug_) WriteLine(debug_label_, msg);
}
void LineLogger::Error(std::string_view msg) { WriteLine(error_label_, msg); }
// The process ends after this line: it is kept even when the buffer of a
// slow reader is full, and the exit writes it out.
void LineLogger::Fatal(std::string_view msg) { WriteLine(fatal_label_, msg, StreamWriter::Overflow::kKeep); }
void LineLogger::Notice(std::string_view msg) { WriteLine(info_label_, msg); }
void LineLogger::Trace(std::string_view msg) {
  if (trace_) WriteLine(trace_label_, msg);
}

std::shared_ptr<LineLogger> NewStdLogger(bool time, bool debug, bool trace, bool colors, bool pid) {
  return std::make_shared<LineLogger>(STDERR_FILENO, false, LineLoggerOptions{time, debug, trace, colors, pid});
}

base::Result<std::shared_ptr<LineLogger>> NewFileLogger(const std::string& path, bool time, bool debug,
                                                        bool trace, bool pid) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    int err = errno;
    return base::Fail(base::Errorf("error opening file: open %s: %s", path, ErrnoText(err)));
  }
  return std::make_shared<LineLogger>(fd, true, LineLoggerOptions{time, debug, trace, false, pid});
}

bool StandardErrorIsCharDevice() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace tovu::logger
