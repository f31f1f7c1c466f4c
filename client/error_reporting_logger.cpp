/*
 * Routes each level to the wrapped logger and adds event capture to the error path. Error goes
 * through ErrorWithParts, which writes the line locally before building the event, so the line is
 * logged whatever the client does. A failure known at once and one reported later by the callback
 * both end in ReportSendFailure.
 */
#include "client/error_reporting_logger.h"

namespace tovu {

namespace {

// Must be given the wrapped logger: an ErrorReportingLogger here would turn each failure line into
// another event.
void ReportSendFailure(Logger& log, const std::string& event_id, const base::Error& err) {
  log.Errorf("Error sending %s to sentry: %s", event_id, err);
}

}  // namespace

ErrorReportingLogger::ErrorReportingLogger(std::shared_ptr<logger::ErrorReportClient> client,
                                           std::shared_ptr<Logger> next_logger)
    : client_(std::move(client)), next_logger_(std::move(next_logger)) {}

void ErrorReportingLogger::Debug(std::string_view msg) { next_logger_->Debug(msg); }
void ErrorReportingLogger::Fatal(std::string_view msg) { next_logger_->Fatal(msg); }
void ErrorReportingLogger::Notice(std::string_view msg) { next_logger_->Notice(msg); }
void ErrorReportingLogger::Trace(std::string_view msg) { next_logger_->Trace(msg); }

void ErrorReportingLogger::Error(std::string_view msg) { ErrorWithParts(msg, logger::LiteralFormat(msg), {}); }

void ErrorReportingLogger::ErrorWithParts(std::string_view msg, std::string_view format,
                                          std::span<const std::string> params) {
  next_logger_->ErrorWithParts(msg, format, params);
  logger::ErrorEvent event;
  event.message.assign(msg);
  event.format.assign(format);
  event.params.assign(params.begin(), params.end());
  // The callback captures the shared pointer, not this, so it stays valid if this logger is
  // destroyed first.
  auto captured = client_->Capture(std::move(event), [next = next_logger_](const std::string& id, const base::Error& err) {
    if (err) ReportSendFailure(*next, id, err);
  });
  if (captured.error) ReportSendFailure(*next_logger_, captured.event_id, captured.error);
}

std::shared_ptr<ErrorReportingLogger> NewErrorReportingLogger(std::shared_ptr<logger::ErrorReportClient> client,
                                                              std::shared_ptr<Logger> next_logger) {
  auto log = std::make_shared<ErrorReportingLogger>(std::move(client), std::move(next_logger));
  log->Noticef("Errors will be sent to sentry");
  return log;
}

}  // namespace tovu
