#include "tools/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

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

base::Result<std::string> ReadFile(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(MakeOSError("open", p, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Fail(MakeOSError("read", p, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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
  auto too_large = [&] { return base::Errorf("%s is larger than %d bytes", shown, max_size); };
  if (static_cast<uint64_t>(st.st_size) > max_size) return fail(too_large());
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(MakeOSError("read", shown, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_size) return fail(too_large());
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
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
