#include "tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/format.h"
#include "tools/file_path.h"

namespace tovu::tools {

std::string OSError::ErrorText() const {
  std::string out = op;
  if (!path.empty()) {
    out += ' ';
    out += path;
  }
  out += ": ";
  out += std::strerror(code);
  return out;
}

base::Error MakeOSError(std::string_view op, std::string_view path, int code) {
  return base::MakeValueError(OSError{std::string(op), std::string(path), code});
}

int OSErrorCode(const base::Error& err) {
  const OSError* e = base::ErrorValue<OSError>(err);
  return e ? e->code : 0;
}

bool IsNotExist(const base::Error& err) { return OSErrorCode(err) == ENOENT; }

namespace {

base::Error TooLarge(std::string_view name, size_t max_size) {
  return base::Errorf("%s is larger than %d bytes", name, max_size);
}

}  // namespace

base::Error ReadBlocks(int fd, size_t max_size, std::string_view name, std::span<char> block,
                       const std::function<base::Result<bool>(std::string_view)>& take) {
  size_t total = 0;
  for (;;) {
    // One byte past the bound tells a larger input from one of exactly
    // max_size bytes.
    const size_t room = max_size - total;
    const size_t want = room < block.size() ? room + 1 : block.size();
    const ssize_t n = ::read(fd, block.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeOSError("read", name, errno);
    }
    if (n == 0) return nullptr;
    const size_t got = static_cast<size_t>(n);
    const size_t within = std::min(got, room);
    if (within > 0) {
      base::Result<bool> done = false;
      try {
        done = take(std::string_view(block.data(), within));
      } catch (const std::bad_alloc&) {
        return base::Errorf("%s: out of memory after %d bytes", name, total + within);
      }
      if (!done) return done.error();
      if (*done) return nullptr;
    }
    total += got;
    if (total > max_size) return TooLarge(name, max_size);
  }
}

namespace {

// Reads the opened `fd` whole into a string, up to max_size bytes; `size`
// is what fstat gave, to reserve room for once. Closes fd.
base::Result<std::string> ReadWhole(int fd, off_t size, size_t max_size, const std::string& name, bool text) {
  std::string out;
  char buf[65536];
  base::Error err;
  try {
    out.reserve(std::min(static_cast<size_t>(std::max<off_t>(size, 0)), max_size));
  } catch (const std::bad_alloc&) {
    err = base::Errorf("%s: out of memory for %d bytes", name, size);
  }
  if (!err) {
    err = ReadBlocks(fd, max_size, name, buf, [&](std::string_view block) -> base::Result<bool> {
      if (text) {
        if (size_t nul = block.find('\0'); nul != std::string_view::npos) {
          return base::Fail(base::Errorf("%s holds a NUL byte at offset %d", name, out.size() + nul));
        }
      }
      out.append(block);
      return false;
    });
  }
  ::close(fd);
  if (err) return base::Fail(std::move(err));
  return out;
}

}  // namespace

base::Result<std::string> ReadTextInput(std::string_view path, size_t max_size, std::string_view name) {
  std::string p(path);
  const std::string shown(name.empty() ? path : name);
  // No O_NONBLOCK: a FIFO waits for its writer, as the user asked by naming it.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(MakeOSError("open", shown, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return base::Fail(MakeOSError("stat", shown, code));
  }
  const off_t size = S_ISREG(st.st_mode) ? st.st_size : 0;
  if (static_cast<uint64_t>(size) > max_size) {
    ::close(fd);
    return base::Fail(TooLarge(shown, max_size));
  }
  return ReadWhole(fd, size, max_size, shown, true);
}

base::Result<std::string> ReadRegularFile(std::string_view path, size_t max_size, std::string_view name) {
  std::string p(path);
  const std::string shown(name.empty() ? path : name);
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(MakeOSError("open", shown, errno));
  auto fail = [&](base::Error err) {
    ::close(fd);
    return base::Fail(std::move(err));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(MakeOSError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(base::Errorf("%s is not a regular file", shown));
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return fail(TooLarge(shown, max_size));
  }
  // The file may grow while it is read: the bound holds all the same.
  return ReadWhole(fd, st.st_size, max_size, shown, false);
}

base::Result<bool> FileExists(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(MakeOSError("stat", p, errno));
}

base::Error MakeDirs(std::string_view dir, mode_t mode) {
  std::string clean = CleanPath(dir);
  // Walk the parts from the top; each missing one is made with `mode`.
  size_t pos = IsAbsPath(clean) ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string part = clean.substr(0, slash);
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return MakeOSError("mkdir", part, ENOTDIR);
    } else if (errno != ENOENT) {
      return MakeOSError("stat", part, errno);
    } else if (::mkdir(part.c_str(), mode) != 0) {
      if (errno != EEXIST) return MakeOSError("mkdir", part, errno);
    } else if (::chmod(part.c_str(), mode) != 0) {  // the umask may have narrowed it
      return MakeOSError("chmod", part, errno);
    }
    if (slash == std::string::npos) return nullptr;
    pos = slash + 1;
  }
}

namespace {

// Writes all of data to fd.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode) {
  std::string target(path);
  struct stat lst;
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) == nullptr) return MakeOSError("realpath", target, errno);
    target = resolved;
  }
  std::string dir = DirName(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = JoinPath(dir, "." + base + ".tmp-XXXXXX");

  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return MakeOSError("open", tmp, errno);
  auto fail = [&](std::string_view op, std::string_view on, int code) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return MakeOSError(op, on, code);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod", tmp, errno);
  if (int code = WriteAll(fd, data); code != 0) return fail("write", tmp, code);
  if (::fsync(fd) != 0) return fail("sync", tmp, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", target, errno);
  // Make the rename itself durable; a failure here leaves the new content in
  // place, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

}  // namespace tovu::tools
