// ErrorReportingLogger: a Logger that passes every line to the logger it
// wraps and also sends every error-level line as an event to the
// error-reporting service (logger::ErrorReportClient).
//
// Each error line is written through the wrapped logger first, then handed
// to the client, which sends it in the background: the caller never waits
// for the network. The event's message is the line, its message part the
// format and the text of each argument. When sending fails (or the event
// cannot be queued) the wrapped logger gets, at error level,
// "Error sending <event id> to sentry: <cause>"; that line is not reported
// again. Lines of the other levels, fatal included, are not reported.
//
// Thread safety: no state changes after construction; safe from any thread
// when the wrapped logger is. Completions run on the client's worker and
// hold only the wrapped logger, so the last owner of the client is never
// that worker.
#pragma once

#include <memory>

#include "client/logger.h"
#include "logger/sentry_client.h"

namespace tovu {

class ErrorReportingLogger final : public Logger {
 public:
  ErrorReportingLogger(std::shared_ptr<logger::ErrorReportClient> client, std::shared_ptr<Logger> next_logger);

  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Fatal(std::string_view msg) override;
  void Notice(std::string_view msg) override;
  void Trace(std::string_view msg) override;
  void ErrorWithParts(std::string_view msg, std::string_view format,
                      std::span<const std::string> params) override;

  const std::shared_ptr<logger::ErrorReportClient>& client() const { return client_; }

 private:
  const std::shared_ptr<logger::ErrorReportClient> client_;
  const std::shared_ptr<Logger> next_logger_;
};

// Wraps next_logger and logs the notice "Errors will be sent to sentry" once
// through the new logger; callers do not log it themselves.
std::shared_ptr<ErrorReportingLogger> NewErrorReportingLogger(std::shared_ptr<logger::ErrorReportClient> client,
                                                              std::shared_ptr<Logger> next_logger);

}  // namespace tovu
