// A fault for the tests that run a program of theirs, preloaded into it
// (LD_PRELOAD): one write(2) to a regular file is held, as a busy disk holds
// it.
//
//   TOVU_SLOW_WRITE=<fd>:<n>:<ms>   the n-th write(2) on descriptor <fd>
//                                   while it is a regular file waits <ms>
//                                   milliseconds, then is made as asked.
//
// Without the variable (or with a value it cannot read) nothing changes.
// Writes are counted from the program's start.
//
// Thread safety: the count is atomic; the call is the C library's, passed on
// unchanged.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

struct Fault {
  int fd = -1;  // -1: none
  long at = 0;
  long ms = 0;
};

Fault ReadFault() {
  Fault f;
  const char* v = getenv("TOVU_SLOW_WRITE");
  if (v == nullptr) return f;
  char* end = nullptr;
  const long fd = strtol(v, &end, 10);
  if (end == v || *end != ':' || fd < 0) return f;
  const char* next = end + 1;
  const long at = strtol(next, &end, 10);
  if (end == next || *end != ':' || at <= 0) return f;
  next = end + 1;
  const long ms = strtol(next, &end, 10);
  if (end == next || *end != '\0' || ms <= 0) return f;
  f.fd = static_cast<int>(fd);
  f.at = at;
  f.ms = ms;
  return f;
}

const Fault& TheFault() {
  static const Fault f = ReadFault();
  return f;
}

std::atomic<long> writes{0};

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "write"));
  const Fault& f = TheFault();
  if (f.fd >= 0 && fd == f.fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && writes.fetch_add(1) + 1 == f.at) {
      struct timespec hold {f.ms / 1000, (f.ms % 1000) * 1000000};
      while (nanosleep(&hold, &hold) != 0) {
      }
    }
  }
  return real(fd, buf, count);
}
