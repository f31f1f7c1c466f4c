// The sender of syslog records to a syslog server over UDP, TCP or a Unix
// socket, and the pieces it is made of (URL parsing, record formatting).
//
// A record is one RFC 3164-style line:
//   "<PRI>Jan  2 15:04:05 HOST gnatsd[4711]: message"
// PRI is facility * 8 + severity (facility kernel, 0, so PRI is the
// severity); the time is local; HOST, the sending host's name, is left out
// on a Unix socket. A record travels as one datagram over UDP and a Unix
// datagram socket, and ends with a line feed over TCP and a Unix stream
// socket. A record that cannot be sent is sent once more after
// reconnecting, then dropped. Connecting and each send are bounded by a
// time-out (kSyslogIoTimeout), so a stalled server cannot hold a logging
// thread for long; writes never raise SIGPIPE.
//
// Thread safety: RemoteSyslogWriter serialises its connection under its
// own lock; the free functions are pure.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logger/sys_logger.h"

namespace tovu::logger {

inline constexpr std::chrono::milliseconds kSyslogIoTimeout{5000};

enum class SyslogTransport { kUdp, kTcp, kUnix };

struct SyslogAddress {
  SyslogTransport transport = SyslogTransport::kUdp;
  std::string scheme;  // "udp", "tcp", "unix"
  std::string host;    // udp, tcp: "host:port" as written ("[::1]:514" for IPv6)
  std::string path;    // unix: the socket path
};

// Parses a remote syslog URL. Fails with "invalid URL %q: ..." when it is not
// a URL, "error invalid network type: %q" (the scheme) when the scheme is
// none of udp, tcp and unix.
base::Result<SyslogAddress> ParseSyslogUrl(std::string_view url);

// One record, without the framing line feed. A trailing line feed of msg is
// dropped; an empty hostname is left out with its blank.
std::string FormatSyslogRecord(int priority, std::chrono::system_clock::time_point t,
                               std::string_view hostname, std::string_view tag, int pid, std::string_view msg);

class RemoteSyslogWriter final : public SyslogWriter {
 public:
  // Connects to the address; fails with "error connecting to syslog: %q".
  static base::Result<std::unique_ptr<RemoteSyslogWriter>> Connect(const SyslogAddress& address);
  ~RemoteSyslogWriter() override;
  RemoteSyslogWriter(const RemoteSyslogWriter&) = delete;
  RemoteSyslogWriter& operator=(const RemoteSyslogWriter&) = delete;

  void Write(int severity, std::string_view msg) override;

 private:
  explicit RemoteSyslogWriter(SyslogAddress address);
  // Opens fd_; on failure the cause's text.
  base::Error Open();
  void CloseLocked();
  bool SendLocked(std::string_view record);

  const SyslogAddress address_;
  const int pid_;
  std::string hostname_;  // empty on a Unix socket
  std::mutex mu_;
  int fd_ = -1;          // guarded by mu_
  bool stream_ = false;  // guarded by mu_: records end with a line feed
};

}  // namespace tovu::logger
