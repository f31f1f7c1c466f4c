// PrefixedLogger: a Logger that puts a fixed text in front of every message
// of the logger it wraps. Each actor logs through one whose prefix is
// "[actor/" + the actor's name + "] ", so its lines read
// "[4711] [INF] [actor/counter] started".
//
// The prefix is literal text: it may hold a name that came from the bus, so
// it is never read as a format. An error line's reported format gets the
// prefix with every '%' doubled, so it still prints the same line.
//
// Thread safety: no state changes after construction; safe from any thread
// when the wrapped logger is.
#pragma once

#include <memory>
#include <string>

#include "client/logger.h"

namespace tovu {

class PrefixedLogger final : public Logger {
 public:
  PrefixedLogger(std::string prefix, std::shared_ptr<Logger> logger);

  void Debug(std::string_view msg) override;
  void Error(std::string_view msg) override;
  void Fatal(std::string_view msg) override;
  void Notice(std::string_view msg) override;
  void Trace(std::string_view msg) override;
  void ErrorWithParts(std::string_view msg, std::string_view format,
                      std::span<const std::string> params) override;

  const std::string& prefix() const { return prefix_; }

 private:
  std::string Join(std::string_view msg) const;

  const std::string prefix_;
  const std::string prefix_format_;  // prefix_ as a format that prints it literally
  const std::shared_ptr<Logger> logger_;
};

std::shared_ptr<PrefixedLogger> NewPrefixedLogger(std::string prefix, std::shared_ptr<Logger> logger);

}  // namespace tovu
