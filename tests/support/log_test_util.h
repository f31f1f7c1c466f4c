// Helpers for logging tests: a scratch directory, capture of standard error
// into a file, a logger that keeps its lines, an exit function that records
// its status (and a scope that installs it), and loopback UDP/TCP
// listeners that receive syslog records. Header-only, so test folders that
// do not link the test support library (tests/logger) can use them.
//
// Thread safety: StderrCapture changes the process's descriptor 2 and is
// for one test at a time; the listeners may be read from one thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace tovu::testsupport {

// A fresh directory under the system's temporary directory, removed with
// its contents at destruction.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovu-log-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p != nullptr ? p : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t e = text.find('\n', pos);
    if (e == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  return lines;
}

// Points descriptor 2 at a file until Stop() or destruction.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_.File("stderr")) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Stop(); }
  // Restores descriptor 2 and returns what was written.
  std::string Stop() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return FileText(path_);
  }

 private:
  ScratchDir dir_;
  std::string path_;
  int saved_ = -1;
};

// A logger that keeps each line by level (fatal lines with the errors), for
// tests that check what was logged. Not locked: one thread at a time.
class RecordingLogger final : public logger::Logger {
 public:
  void Debug(std::string_view m) override { debugs.emplace_back(m); }
  void Error(std::string_view m) override { errors.emplace_back(m); }
  void Fatal(std::string_view m) override { errors.emplace_back(m); }
  void Notice(std::string_view m) override { notices.emplace_back(m); }
  void Trace(std::string_view m) override { traces.emplace_back(m); }
  std::vector<std::string> debugs, errors, notices, traces;
};

// An exit function for logger::SetExitFunction that records the status.
inline std::atomic<int>& RecordedExitStatus() {
  static std::atomic<int> status{-1};
  return status;
}
inline void RecordExit(int status) { RecordedExitStatus().store(status); }

// Installs RecordExit for its scope (the status reads -1 until a fatal line
// records one) and restores the exit function that was installed before.
struct ExitRecorder {
  ExitRecorder() {
    RecordedExitStatus() = -1;
    previous = logger::SetExitFunction(&RecordExit);
  }
  ~ExitRecorder() { logger::SetExitFunction(previous); }
  ExitRecorder(const ExitRecorder&) = delete;
  ExitRecorder& operator=(const ExitRecorder&) = delete;
  int status() const { return RecordedExitStatus().load(); }
  logger::ExitFunction previous;
};

// Waits up to timeout for fd to become readable.
inline bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// A loopback socket bound to 127.0.0.1 on a free port.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type) {
    fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (type == SOCK_STREAM) ::listen(fd_, 8);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The next datagram on fd, or nothing after the time-out.
inline std::optional<std::string> ReceiveDatagram(int fd, std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd, timeout)) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Reads from a stream until `lines` line feeds have arrived, the peer closes
// or the time-out passes.
inline std::string ReceiveLines(int fd, size_t lines, std::chrono::milliseconds timeout) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto count = [&] { return static_cast<size_t>(std::count(data.begin(), data.end(), '\n')); };
  while (count() < lines) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitReadable(fd, left)) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Accepts one connection within the time-out; -1 when none came.
inline int AcceptWithin(int listen_fd, std::chrono::milliseconds timeout) {
  if (!WaitReadable(listen_fd, timeout)) return -1;
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace tovu::testsupport
