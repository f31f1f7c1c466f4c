// A fault for the tests that run a program of ours, preloaded into it
// (LD_PRELOAD): the n-th rewrite of a file through a temporary file fails,
// or the process dies in the middle of it, as on a full disk or a kill -9.
//
//   TOVU_REWRITE_FAULT=<n>:enospc   the flush (fsync) of the n-th temporary
//                                   file fails with ENOSPC;
//   TOVU_REWRITE_FAULT=<n>:kill     the process is killed (SIGKILL) just
//                                   before the n-th temporary file would be
//                                   renamed over its target: the temporary
//                                   file stays, whole and flushed.
//
// A temporary file is one whose name starts with "." and holds ".tmp-".
// Without the variable (or with a value it cannot read) nothing changes.
// Rewrites are counted from the program's start.
//
// Thread safety: the counts are atomic; the calls are those of the C
// library, passed on unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace {

struct Fault {
  long at = 0;  // 0: none
  bool kill = false;
};

Fault ReadFault() {
  Fault f;
  const char* v = getenv("TOVU_REWRITE_FAULT");
  if (v == nullptr) return f;
  char* end = nullptr;
  const long at = strtol(v, &end, 10);
  if (at <= 0 || end == nullptr || *end != ':') return f;
  if (strcmp(end + 1, "kill") == 0) {
    f.kill = true;
  } else if (strcmp(end + 1, "enospc") != 0) {
    return f;
  }
  f.at = at;
  return f;
}

const Fault& TheFault() {
  static const Fault f = ReadFault();
  return f;
}

bool IsTemporary(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  return name[0] == '.' && strstr(name, ".tmp-") != nullptr;
}

std::atomic<long> flushes{0};
std::atomic<long> renames{0};

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  const Fault& f = TheFault();
  if (f.at > 0 && !f.kill) {
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      if (IsTemporary(path) && flushes.fetch_add(1) + 1 == f.at) {
        errno = ENOSPC;
        return -1;
      }
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  const Fault& f = TheFault();
  if (f.at > 0 && f.kill && IsTemporary(from) && renames.fetch_add(1) + 1 == f.at) kill(getpid(), SIGKILL);
  return real(from, to);
}
