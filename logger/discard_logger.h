// DiscardLogger: a logger that drops every line, for callers that are given
// none and for programs (benchmarks) whose output would only be noise.
//
// Thread safety: safe from any thread (it holds nothing).
#pragma once

#include <string_view>

#include "logger/logger.h"

namespace tovu::logger {

class DiscardLogger final : public Logger {
 public:
  void Debug(std::string_view) override {}
  void Error(std::string_view) override {}
  void Fatal(std::string_view) override {}
  void Notice(std::string_view) override {}
  void Trace(std::string_view) override {}
};

}  // namespace tovu::logger
