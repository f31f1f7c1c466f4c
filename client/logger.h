// The root package's logging: the Logger interface every part of the client
// logs through, and the choice of its back-end from LoggerOptions.
//
//   LoggerOptions options;
//   options.Debug = debug;
//   auto log = tovu::GetLogger(options);
//   log->Noticef("Now Running");
//
// Thread safety: GetLogger may be called from any thread; the loggers it
// makes may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "logger/logger.h"

namespace tovu {

using Logger = logger::Logger;

struct LoggerOptions {
  std::string LogFile;       // path of a log file; empty = none
  std::string RemoteSyslog;  // URL of a remote syslog server; empty = none
  bool Syslog = false;       // log to the local syslog daemon
  bool Logtime = false;      // date and time on each line (standard error and file)
  bool Debug = false;        // debug lines on
  bool Trace = false;        // trace lines on
};

// The first that applies: a log file (LogFile), a remote syslog server
// (RemoteSyslog), the local syslog daemon (Syslog), else standard error with
// the process ID, coloured labels exactly when standard error is a character
// device, and date and time when Logtime is set.
//
// A log file that cannot be opened or a syslog server that cannot be named
// or reached is fatal: the cause is written through the standard line
// writer (logger/standard_log.h) and the process ends with status 1.
std::shared_ptr<Logger> GetLogger(const LoggerOptions& options);

}  // namespace tovu
