// A fault for the tests that run a program of ours, preloaded into it
// (LD_PRELOAD): the n-th rewrite of a file through a temporary file fails,
// or the process dies in the middle of it, as on a full disk or a kill -9,
// or it stops at a point of it (or of a sweep of leftovers) until the test
// lets it go on; or the file system has no locks.
//
//   TOVU_REWRITE_FAULT=<n>:enospc   the flush (fsync) of the n-th temporary
//                                   file fails with ENOSPC;
//   TOVU_REWRITE_FAULT=<n>:kill     the process is killed (SIGKILL) just
//                                   before the n-th temporary file would be
//                                   renamed over its target: the temporary
//                                   file stays, whole and flushed;
//   TOVU_REWRITE_FAULT=<n>:hold-rename
//                                   the process stops just before the n-th
//                                   temporary file would be renamed, written
//                                   and flushed;
//   TOVU_REWRITE_FAULT=<n>:hold-made
//                                   the process stops just after the n-th
//                                   temporary file is made (mkostemp), before
//                                   anything else is done with it;
//   TOVU_REWRITE_FAULT=<n>:hold-busy
//                                   the process stops the n-th time it finds
//                                   a lock file held by another when it asks
//                                   for it without waiting (flock with
//                                   LOCK_NB fails with EWOULDBLOCK), before
//                                   that answer is returned to it: it is then
//                                   known to wait for the lock.
//   TOVU_REWRITE_FAULT=<n>:hold-sweep
//                                   the process stops just after its n-th
//                                   try of a shared lock (F_OFD_SETLK with
//                                   F_RDLCK) on a temporary file, had or
//                                   not: a sweep that has opened a
//                                   candidate and tried its lock, before it
//                                   looks at the name again;
//   TOVU_REWRITE_FAULT=<n>:no-locks
//                                   every open-file-description lock
//                                   (F_OFD_SETLK, F_OFD_SETLKW) fails with
//                                   ENOLCK, as on a file system without
//                                   locks; n is not used.
//
// A process that stops writes one byte into the FIFO "reached" of the folder
// TOVU_REWRITE_HOLD (when a reader has it open), then waits until a byte
// comes through the FIFO "release" of that folder or its writer closes it;
// after two minutes without either it goes on by itself, so that a test that
// failed leaves no process behind. tests/support/preload/rewrite_hold.h is
// the test's side.
//
// A temporary file is one whose name starts with "." and holds ".tmp-".
// Without the variable (or with a value it cannot read) nothing changes.
// Rewrites and refused locks are counted from the program's start.
//
// Thread safety: the counts are atomic; the calls are those of the C
// library, passed on unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>

namespace {

enum class Kind { kNoSpace, kKill, kHoldRename, kHoldMade, kHoldBusy, kHoldSweep, kNoLocks };

struct Fault {
  long at = 0;  // 0: none
  Kind kind = Kind::kNoSpace;
};

Fault ReadFault() {
  Fault f;
  const char* v = getenv("TOVU_REWRITE_FAULT");
  if (v == nullptr) return f;
  char* end = nullptr;
  const long at = strtol(v, &end, 10);
  if (at <= 0 || end == nullptr || *end != ':') return f;
  const char* kind = end + 1;
  if (strcmp(kind, "kill") == 0) {
    f.kind = Kind::kKill;
  } else if (strcmp(kind, "hold-rename") == 0) {
    f.kind = Kind::kHoldRename;
  } else if (strcmp(kind, "hold-made") == 0) {
    f.kind = Kind::kHoldMade;
  } else if (strcmp(kind, "hold-busy") == 0) {
    f.kind = Kind::kHoldBusy;
  } else if (strcmp(kind, "hold-sweep") == 0) {
    f.kind = Kind::kHoldSweep;
  } else if (strcmp(kind, "no-locks") == 0) {
    f.kind = Kind::kNoLocks;
  } else if (strcmp(kind, "enospc") != 0) {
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
std::atomic<long> made{0};
std::atomic<long> busy{0};
std::atomic<long> shared_tries{0};

// Tells the test that the hold point is reached, and waits for its word.
// errno is kept for the caller.
void Hold() {
  const int saved = errno;
  const char* dir = getenv("TOVU_REWRITE_HOLD");
  char path[4096];
  if (dir != nullptr) {
    // The release FIFO first, so that it has its reader by the time the
    // test hears of the stop. Opened at once without a writer; a FIFO that
    // has had no writer yet reports nothing, so poll waits for the test's
    // byte or its close.
    snprintf(path, sizeof path, "%s/release", dir);
    const int in = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    snprintf(path, sizeof path, "%s/reached", dir);
    // Without waiting for a reader: a test that has none is told nothing.
    const int out = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out >= 0) {
      const char b = 'r';
      (void)!write(out, &b, 1);
      close(out);
    }
    if (in >= 0) {
      struct pollfd p = {in, POLLIN, 0};
      while (poll(&p, 1, 120000) < 0 && errno == EINTR) {
      }
      close(in);
    }
  }
  errno = saved;
}

// Whether the descriptor is open on a temporary file. errno is kept.
bool IsTemporaryFd(int fd) {
  const int saved = errno;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  errno = saved;
  if (n <= 0) return false;
  path[n] = '\0';
  return IsTemporary(path);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  const Fault& f = TheFault();
  if (f.at > 0 && f.kind == Kind::kNoSpace && IsTemporaryFd(fd) && flushes.fetch_add(1) + 1 == f.at) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
  const Fault& f = TheFault();
  if (f.at > 0 && (f.kind == Kind::kKill || f.kind == Kind::kHoldRename) && IsTemporary(from) &&
      renames.fetch_add(1) + 1 == f.at) {
    if (f.kind == Kind::kKill) kill(getpid(), SIGKILL);
    Hold();
  }
  return real(from, to);
}

extern "C" int mkostemp(char* tmpl, int flags) {
  using Fn = int (*)(char*, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mkostemp"));
  const int fd = real(tmpl, flags);
  const Fault& f = TheFault();
  if (fd >= 0 && f.at > 0 && f.kind == Kind::kHoldMade && IsTemporary(tmpl) && made.fetch_add(1) + 1 == f.at) {
    Hold();
  }
  return fd;
}

extern "C" int flock(int fd, int operation) {
  using Fn = int (*)(int, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "flock"));
  const int rc = real(fd, operation);
  const Fault& f = TheFault();
  if (rc != 0 && errno == EWOULDBLOCK && (operation & LOCK_NB) != 0 && f.at > 0 && f.kind == Kind::kHoldBusy &&
      busy.fetch_add(1) + 1 == f.at) {
    Hold();
  }
  return rc;
}

// The third argument of fcntl is an int or a pointer, passed on as the C
// library itself reads it.
extern "C" int fcntl(int fd, int cmd, ...) {
  using Fn = int (*)(int, int, ...);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fcntl"));
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const Fault& f = TheFault();
  if (f.at > 0 && f.kind == Kind::kNoLocks && (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW)) {
    errno = ENOLCK;
    return -1;
  }
  const int rc = real(fd, cmd, arg);
  if (f.at > 0 && f.kind == Kind::kHoldSweep && cmd == F_OFD_SETLK &&
      static_cast<const struct flock*>(arg)->l_type == F_RDLCK && IsTemporaryFd(fd) &&
      shared_tries.fetch_add(1) + 1 == f.at) {
    Hold();  // keeps errno
  }
  return rc;
}
