/*
 * Gives each log level its syslog severity and passes the bare text to the writer the logger owns.
 * Two factories supply that writer: one goes through syslog(3), the other parses a URL and
 * connects first, so a bad URL or a failed connect returns an error and no logger. The debug and
 * trace switches are fixed at construction and tested before the writer is reached.
 */
#include "logger/sys_logger.h"

#include <syslog.h>

#include <climits>
#include <mutex>

#include "logger/syslog_sender.h"

namespace tovu::logger {

namespace {

// The local daemon through syslog(3); glibc serialises its own connection.
class LocalSyslogWriter final : public SyslogWriter {
 public:
  LocalSyslogWriter() {
    // openlog sets process-wide state, so the first writer configures it and later ones reuse it.
    static std::once_flag once;
    // The tag must outlive every later syslog(3) call: a literal does.
    std::call_once(once, [] { ::openlog("gnatsd", LOG_PID, LOG_DAEMON); });
  }
  void Write(int severity, std::string_view msg) override {
    // The precision of "%.*s" is an int and bounds the read, since a view need not end in a zero
    // byte.
    int len = msg.size() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(msg.size());
    // The message is an argument, never the format.
    ::syslog(LOG_DAEMON | severity, "%.*s", len, msg.data());
  }
};

}  // namespace

SysLogger::SysLogger(std::unique_ptr<SyslogWriter> writer, bool debug, bool trace)
    : writer_(std::move(writer)), debug_(debug), trace_(trace) {}

void SysLogger::Debug(std::string_view msg) {
  if (debug_) writer_->Write(kSeverityDebug, msg);
}
void SysLogger::Error(std::string_view msg) { writer_->Write(kSeverityError, msg); }
void SysLogger::Fatal(std::string_view msg) { writer_->Write(kSeverityCritical, msg); }
void SysLogger::Notice(std::string_view msg) { writer_->Write(kSeverityNotice, msg); }
void SysLogger::Trace(std::string_view msg) {
  if (trace_) writer_->Write(kSeverityNotice, msg);
}

std::shared_ptr<SysLogger> NewSysLogger(bool debug, bool trace) {
  return std::make_shared<SysLogger>(std::make_unique<LocalSyslogWriter>(), debug, trace);
}

base::Result<std::shared_ptr<SysLogger>> NewRemoteSysLogger(std::string_view url, bool debug, bool trace) {
  auto address = ParseSyslogUrl(url);
  if (!address) return base::Fail(address.error());
  auto writer = RemoteSyslogWriter::Connect(*address);
  if (!writer) return base::Fail(writer.error());
  return std::make_shared<SysLogger>(std::move(*writer), debug, trace);
}

}  // namespace tovu::logger
