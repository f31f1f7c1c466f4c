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

// The local date and time of now. The zone's offset is looked up once per
// second and thread: localtime_r takes a process-wide lock.
std::string LocalLogStamp() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cached_second = -1;
  thread_local int cached_offset = 0;
  if (ts.tv_sec != cached_second) {
    struct tm local {};
    cached_offset = ::localtime_r(&ts.tv_sec, &local) != nullptr ? static_cast<int>(local.tm_gmtoff) : 0;
    cached_second = ts.tv_sec;
  }
  return base::Time::Unix(ts.tv_sec, ts.tv_nsec).In(cached_offset).LogStamp();
}

std::string PlainLabel(std::string_view name) { return "[" + std::string(name) + "] "; }

std::string ColoredLabel(int color, std::string_view name) {
  return base::Sprintf("[\x1b[%dm%s\x1b[0m] ", color, name);
}

}  // namespace

LineLogger::LineLogger(int fd, bool owns_fd, const LineLoggerOptions& options)
    : fd_(fd), owns_fd_(owns_fd), time_(options.time), debug_(options.debug), trace_(options.trace) {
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
}

LineLogger::~LineLogger() {
  if (owns_fd_) ::close(fd_);
}

void LineLogger::WriteLine(std::string_view label, std::string_view msg) {
  std::string line;
  line.reserve(pid_prefix_.size() + (time_ ? 27 : 0) + label.size() + msg.size() + 1);
  line += pid_prefix_;
  if (time_) {
    line += LocalLogStamp();
    line += ' ';
  }
  line += label;
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  (void)WriteAll(fd_, line);  // a failed log write has nowhere to be reported
}

void LineLogger::Debug(std::string_view msg) {
  if (debug_) WriteLine(debug_label_, msg);
}
void LineLogger::Error(std::string_view msg) { WriteLine(error_label_, msg); }
void LineLogger::Fatal(std::string_view msg) { WriteLine(fatal_label_, msg); }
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
