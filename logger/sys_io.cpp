#include "logger/sys_io.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace tovu::logger {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace tovu::logger
