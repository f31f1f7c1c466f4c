// SysLogger: the syslog back-ends, local (the system's syslog daemon) and
// remote (a syslog server over UDP, TCP or a Unix socket).
//
// Messages are sent bare, without label or prefix, under the tag "gnatsd":
// notice and trace at severity notice (5), error at error (3), fatal at
// critical (2), debug at debug (7). Debug and trace messages are sent only
// when switched on. Fatalf sends its message and then ends the process with
// status 1, as the other back-ends do.
//
// Thread safety: every operation may be called from any thread; the writer
// serialises its connection.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "logger/logger.h"

namespace tovu::logger {

inline constexpr int kSeverityCritical = 2;
inline constexpr int kSeverityError = 3;
inline constexpr int kSeverityNotice = 5;
inline constexpr int kSeverityDebug = 7;

inline constexpr std::string_view kSyslogTag = "gnatsd";

// A connection to a syslog service that sends one message at a severity.
class SyslogWriter {
 public:
  virtual ~SyslogWriter() = default;
  // Sends msg; a message that cannot be sent is dropped.
  virtual void Write(int severity, std::string_view msg) = 0;
};

class SysLogger final : public Logger {
 public:
  SysLogger(std::unique_ptr<SyslogWriter> writer, bool debug, bool trace);

  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Fatal(std::string_view msg) override;
  void Notice(std::string_view msg) override;
  void Trace(std::string_view msg) override;

 private:
  const std::unique_ptr<SyslogWriter> writer_;
  const bool debug_;
  const bool trace_;
};

// Messages to the local syslog daemon through syslog(3), facility daemon,
// with the process ID. syslog(3) reports no connection failure, so this
// cannot fail.
std::shared_ptr<SysLogger> NewSysLogger(bool debug, bool trace);

// Messages to the syslog server the URL names: "udp://host:port",
// "tcp://host:port" or "unix:///path/to/socket", facility kernel. Fails
// with the URL's parse error, "error invalid network type: %q" (the scheme)
// or "error connecting to syslog: %q" (the cause).
base::Result<std::shared_ptr<SysLogger>> NewRemoteSysLogger(std::string_view url, bool debug, bool trace);

}  // namespace tovu::logger
