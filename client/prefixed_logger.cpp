/*
 * Joins the prefix and each message into a new string for the wrapped logger's method of the same
 * level; errors all go through ErrorWithParts, which prefixes text and format alike.
 */
#include "client/prefixed_logger.h"

namespace tovu {

// prefix_format_ is built from the member because the parameter is already moved from; this needs
// prefix_ declared first.
PrefixedLogger::PrefixedLogger(std::string prefix, std::shared_ptr<Logger> logger)
    : prefix_(std::move(prefix)), prefix_format_(logger::LiteralFormat(prefix_)), logger_(std::move(logger)) {}

std::string PrefixedLogger::Join(std::string_view msg) const {
  std::string line;
  line.reserve(prefix_.size() + msg.size());
  line += prefix_;
  line += msg;
  return line;
}

void PrefixedLogger::Debug(std::string_view msg) { logger_->Debug(Join(msg)); }
// Plain text becomes a format without parameters: "50%" is passed on as "50%%".
void PrefixedLogger::Error(std::string_view msg) {
  ErrorWithParts(msg, logger::LiteralFormat(msg), {});
}
void PrefixedLogger::Fatal(std::string_view msg) { logger_->Fatal(Join(msg)); }
void PrefixedLogger::Notice(std::string_view msg) { logger_->Notice(Join(msg)); }
void PrefixedLogger::Trace(std::string_view msg) { logger_->Trace(Join(msg)); }

void PrefixedLogger::ErrorWithParts(std::string_view msg, std::string_view format,
                                    std::span<const std::string> params) {
  // The prefix's format consumes no parameters, so params still match the placeholders in format.
  std::string joined_format;
  joined_format.reserve(prefix_format_.size() + format.size());
  joined_format += prefix_format_;
  joined_format += format;
  logger_->ErrorWithParts(Join(msg), joined_format, params);
}

std::shared_ptr<PrefixedLogger> NewPrefixedLogger(std::string prefix, std::shared_ptr<Logger> logger) {
  return std::make_shared<PrefixedLogger>(std::move(prefix), std::move(logger));
}

}  // namespace tovu
