/*
 * Turns a syslog URL into an address, keeps one socket connected to it and sends each message as a
 * formatted record. Connect builds the writer and opens the socket before anyone else can see it;
 * Write then formats, sends and, if needed, reopens. The descriptor and its stream flag are shared
 * state: Open sets both together, and the helpers that touch them expect the caller to hold the
 * mutex. A negative descriptor means not connected, which makes the next Write start with Open.
 */
#include "logger/syslog_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "logger/sys_io.h"

namespace tovu::logger {

namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits "host:port" or "[v6]:port"; false when no port is given.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The last colon separates the port, so the colons inside brackets stay with the host:
  // "[::1]:514" gives "::1" and "514". "host:" has an empty port and counts as none.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  host.assign(h);
  port.assign(hostport.substr(colon + 1));
  return !port.empty();
}

void SetIoTimeout(int fd) {
  struct timeval tv {};
  tv.tv_sec = kSyslogIoTimeout.count() / 1000;
  // The part below a second goes in as microseconds: 5000 ms gives 5 s and 0, 1500 ms would give 1
  // s and 500000.
  tv.tv_usec = static_cast<suseconds_t>((kSyslogIoTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// connect(2) bounded by kSyslogIoTimeout; 0 or an errno value.
int ConnectWithTimeout(int fd, const sockaddr* addr, socklen_t len) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  if (::connect(fd, addr, len) != 0) {
    err = errno;
    // In both cases the kernel goes on connecting in the background, so the outcome is awaited
    // with poll instead of calling connect again.
    if (err == EINPROGRESS || err == EINTR) {
      struct pollfd p {fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(kSyslogIoTimeout.count()));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        err = ETIMEDOUT;
      } else if (n < 0) {
        err = errno;
      } else {
        socklen_t elen = sizeof err;
        // Writable only means that the attempt has finished. SO_ERROR tells how, and overwrites
        // err with 0 on success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return err;
}

}  // namespace

base::Result<SyslogAddress> ParseSyslogUrl(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Fail(base::Errorf("invalid URL %q: invalid control character", url));
    }
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return base::Fail(base::Errorf("invalid URL %q: missing scheme", url));
  }
  // The text before the first colon must look like a scheme. "localhost:514" passes here with the
  // scheme "localhost" and is refused further down as a network type.
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return base::Fail(base::Errorf("invalid URL %q: bad scheme", url));
  }
  SyslogAddress a;
  a.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment go first, so that a '/' or '@' inside them is not taken for part of the
  // address.
  size_t end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  std::string_view authority;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (a.scheme == "udp" || a.scheme == "tcp") {
    a.transport = a.scheme == "udp" ? SyslogTransport::kUdp : SyslogTransport::kTcp;
    a.host.assign(authority);
  } else if (a.scheme == "unix") {
    a.transport = SyslogTransport::kUnix;
    a.path.assign(path);
  } else {
    return base::Fail(base::Errorf("error invalid network type: %q", a.scheme));
  }
  return a;
}

std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point t,
                               std::string_view hostname, std::string_view tag, int pid, std::string_view msg) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char stamp[64];
  // The day is padded with a blank, not a zero, as in "Jan  2". The month comes from the table, so
  // the process locale does not change it.
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out;
  out.reserve(64 + hostname.size() + tag.size() + msg.size());
  base::AppendF(out, "<%d>%s ", priority, std::string_view(stamp));
  if (!hostname.empty()) {
    out += hostname;
    out += ' ';
  }
  base::AppendF(out, "%s[%d]: ", tag, pid);
  out += msg;
  return out;
}

// Host name and process ID are read once and reused for each record. On a Unix socket the name
// stays empty, which makes FormatSyslogRecord leave it out.
RemoteSyslogWriter::RemoteSyslogWriter(SyslogAddress address)
    : address_(std::move(address)), pid_(static_cast<int>(::getpid())) {
  if (address_.transport != SyslogTransport::kUnix) {
    // The zeroed array and the length one short of its size keep the name terminated even if it is
    // cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) hostname_ = name;
    if (hostname_.empty()) hostname_ = "localhost";
  }
}

RemoteSyslogWriter::~RemoteSyslogWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseLocked();
}

base::Result<std::unique_ptr<RemoteSyslogWriter>> RemoteSyslogWriter::Connect(const SyslogAddress& address) {
  std::unique_ptr<RemoteSyslogWriter> w(new RemoteSyslogWriter(address));
  base::Error err;
  {
    std::lock_guard<std::mutex> lock(w->mu_);
    err = w->Open();
  }
  if (err) return base::Fail(base::Errorf("error connecting to syslog: %q", err.Message()));
  return w;
}

// The caller holds mu_. The old socket is closed first, so after a failure fd_ is -1 and no stale
// connection remains.
base::Error RemoteSyslogWriter::Open() {
  CloseLocked();
  if (address_.transport == SyslogTransport::kUnix) {
    sockaddr_un sun {};
    sun.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: the byte left over, zero from the initialisation,
    // terminates it.
    if (address_.path.empty() || address_.path.size() >= sizeof sun.sun_path) {
      return base::Errorf("connect unix %s: invalid socket path", address_.path);
    }
    std::memcpy(sun.sun_path, address_.path.data(), address_.path.size());
    int err = 0;
    // Datagram is tried first; stream_ records which type connected, and with it how records are
    // framed.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return base::Errorf("socket: %s", ErrnoText(errno));
      SetIoTimeout(fd);
      err = ConnectWithTimeout(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun);
      if (err == 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return nullptr;
      }
      ::close(fd);
      if (err != EPROTOTYPE) break;  // only a socket of the other type is worth a second try
    }
    return base::Errorf("connect unix %s: %s", address_.path, ErrnoText(err));
  }

  const bool udp = address_.transport == SyslogTransport::kUdp;
  const char* net = udp ? "udp" : "tcp";
  std::string host, port;
  if (!SplitHostPort(address_.host, host, port)) {
    return base::Errorf("connect %s %s: missing port in address", net, address_.host);
  }
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* list = nullptr;
  // An empty host, as in ":514", is passed as null, which resolves to the loopback address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return base::Errorf("connect %s %s: %s", net, address_.host, gai_strerror(gai));
  // Reported only if the list yields no attempt; otherwise err holds the failure of the last
  // address tried.
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    SetIoTimeout(fd);
    // For UDP, connect only fixes the peer and sends nothing, so success does not show that a
    // server is listening.
    err = ConnectWithTimeout(fd, ai->ai_addr, ai->ai_addrlen);
    if (err == 0) {
      fd_ = fd;
      stream_ = !udp;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  if (fd_ < 0) return base::Errorf("connect %s %s: %s", net, address_.host, ErrnoText(err));
  return nullptr;
}

void RemoteSyslogWriter::CloseLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The caller holds mu_. A stream socket may take only part of a record: if 60 of 100 bytes go out,
// the loop sends the other 40. A datagram is one send, whole or failed. False leaves the socket
// open for the caller to replace or close.
bool RemoteSyslogWriter::SendLocked(std::string_view record) {
  if (fd_ < 0) return false;
  while (!record.empty()) {
    ssize_t n = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!stream_) return static_cast<size_t>(n) == record.size();
    record.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RemoteSyslogWriter::Write(int severity, std::string_view msg) {
  // Facility kernel is 0: the priority is the severity.
  std::string record = FormatSyslogRecord(severity, std::chrono::system_clock::now(), hostname_, kSyslogTag,
                                          pid_, msg);
  // Held through the resend and any reconnect, so records do not interleave on a stream, and other
  // logging threads wait meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) {
    if (stream_) record += '\n';
    if (SendLocked(record)) return;
    // The new connection may be of the other type on a Unix socket, so the line feed is taken off
    // and added again only if Open chose a stream.
    if (stream_) record.pop_back();
  }
  // Once more on a fresh connection, then drop the record.
  if (Open()) return;
  if (stream_) record += '\n';
  // Closing makes the next Write reconnect at once instead of continuing a stream that may have
  // stopped in the middle of a record.
  if (!SendLocked(record)) CloseLocked();
}

}  // namespace tovu::logger
