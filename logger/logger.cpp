#include "logger/logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "logger/stream_writer.h"

namespace tovu::logger {

namespace {

void DefaultExit(int status) {
  // The lines that wait for a slow reader (the fatal one among them) go
  // out first, within the writers' bound.
  FlushBeforeExit();
  std::fflush(nullptr);
  std::_Exit(status);
}

std::atomic<ExitFunction> exit_function{&DefaultExit};

}  // namespace

void Exit(int status) { exit_function.load(std::memory_order_acquire)(status); }

std::string LiteralFormat(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

ExitFunction SetExitFunction(ExitFunction f) {
  return exit_function.exchange(f != nullptr ? f : &DefaultExit, std::memory_order_acq_rel);
}

}  // namespace tovu::logger
