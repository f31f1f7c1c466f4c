#include "client/logger.h"

#include "logger/line_logger.h"
#include "logger/standard_log.h"
#include "logger/sys_logger.h"

namespace tovu {

namespace {

std::shared_ptr<Logger> StdLogger(const LoggerOptions& o) {
  return logger::NewStdLogger(o.Logtime, o.Debug, o.Trace, logger::StandardErrorIsCharDevice(), true);
}

// Ends the process on a back-end that cannot be made. When the exit function
// returns (tests only), the caller still gets a working logger.
std::shared_ptr<Logger> FailStart(const base::Error& err, const LoggerOptions& o) {
  logger::StandardLogf("%s", err.Message());
  logger::Exit(1);
  return StdLogger(o);
}

}  // namespace

std::shared_ptr<Logger> GetLogger(const LoggerOptions& o) {
  if (!o.LogFile.empty()) {
    auto file = logger::NewFileLogger(o.LogFile, o.Logtime, o.Debug, o.Trace, true);
    if (!file) return FailStart(file.error(), o);
    return *file;
  }
  if (!o.RemoteSyslog.empty()) {
    auto remote = logger::NewRemoteSysLogger(o.RemoteSyslog, o.Debug, o.Trace);
    if (!remote) return FailStart(remote.error(), o);
    return *remote;
  }
  if (o.Syslog) return logger::NewSysLogger(o.Debug, o.Trace);
  return StdLogger(o);
}

}  // namespace tovu
