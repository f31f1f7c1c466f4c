#include "logger/sys_io.h"

#include <errno.h>
#include <string.h>

namespace tovu::logger {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace tovu::logger
