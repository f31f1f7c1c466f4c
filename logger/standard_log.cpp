#include "logger/standard_log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/time.h"
#include "logger/sys_io.h"

namespace tovu::logger {

void StandardLog(std::string_view msg) {
  static std::mutex mu;
  std::string line;
  line.reserve(msg.size() + 24);
  // "2006/01/02 15:04:05.000000" less the fraction.
  line += std::string_view(base::Time::Now().LogStamp()).substr(0, 19);
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(mu);
  (void)WriteAll(STDERR_FILENO, line);
}

}  // namespace tovu::logger
