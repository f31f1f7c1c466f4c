#include "logger/standard_log.h"

#include <string>

#include "base/time.h"
#include "logger/stream_writer.h"

namespace tovu::logger {

namespace {

// "2006/01/02 15:04:05 " and msg, with a line feed unless msg ends with one.
std::string StampedLine(std::string_view msg) {
  std::string line;
  line.reserve(msg.size() + 24);
  // "2006/01/02 15:04:05.000000" less the fraction.
  line += std::string_view(base::Time::Now().LogStamp()).substr(0, 19);
  line += ' ';
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  return line;
}

}  // namespace

void StandardLog(std::string_view msg) {
  static const StreamWriter::DropNote note = [](uint64_t dropped) {
    return StampedLine(base::Sprintf("%d log lines could not be written and were dropped", dropped));
  };
  StandardErrorWriter()->Write(StampedLine(msg), note);
}

}  // namespace tovu::logger
