#include "tools/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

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

namespace {

// What a temporary file's name holds after "." and the target's name, before
// the six characters of mkostemp: the mark that tells our temporary files
// from a user's files of similar names.
constexpr std::string_view kTemporaryMark = ".tmp-tovu-";
constexpr size_t kRandomPart = 6;  // mkostemp's "XXXXXX"

// The lock that a writer holds on its temporary file (exclusive) and that a
// sweep takes before it removes one (shared, without waiting): a lock of the
// open file description, so that it excludes threads of one process as well
// as processes, and is not dropped when some other descriptor of the file
// is closed. False when it is not had, for whatever reason (another holds
// it, the file system has no such locks).
bool LockTemporary(int fd, bool exclusive) {
  struct flock l {};
  l.l_type = exclusive ? F_WRLCK : F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // the whole file
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &l) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether `st` and `other` are the same file.
bool SameFile(const struct stat& st, const struct stat& other) {
  return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// Removes from the directory `dfd` the temporary files of `base` that writers
// left behind when they ended before their rename, as WriteFileAtomic says:
// only names of our form, only regular files, only when their lock is had
// at once, and only while the name still names the file locked. Best effort:
// what cannot be listed, opened, locked or removed stays.
int RemoveStaleTemporariesIn(int dfd, std::string_view base) {
  int removed = 0;
  int list_fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return removed;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const struct dirent* e = ::readdir(d)) {
    if (IsRewriteTemporary(e->d_name, base)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : candidates) {
    // Not through a link, and without waiting on a FIFO of that name.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat locked;
    struct stat named;
    // The name is checked again once the lock is held: by then the file
    // opened may have been renamed over its target, or removed by its
    // writer, and the name be free or another's.
    if (::fstat(fd, &locked) == 0 && S_ISREG(locked.st_mode) && LockTemporary(fd, false) &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(locked, named)) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
    }
    ::close(fd);  // and with it the lock
  }
  return removed;
}

// Gives the temporary file `fd` the owner and group of the file it replaces,
// as far as the process may: a process that may not give a file away (not
// the super-user) still keeps the group when it is one of its own. Only a
// refusal (EPERM, or EINVAL for an ID the system cannot map) is passed over;
// the result is the errno of any other failure, or 0.
int KeepOwner(int fd, const struct stat& old) {
  struct stat now;
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return 0;
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return 0;
  if (errno != EPERM && errno != EINVAL) return errno;
  if (now.st_gid == old.st_gid || ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0) return 0;
  return errno == EPERM || errno == EINVAL ? 0 : errno;
}

// The file that a write of `path` replaces: the one a symbolic link names,
// else `path` itself.
base::Result<std::string> ReplacedFile(std::string_view path) {
  std::string target(path);
  struct stat lst;
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) == nullptr) return base::Fail(MakeOSError("realpath", target, errno));
    target = resolved;
  }
  return target;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsRewriteTemporary(std::string_view name, std::string_view file_name) {
  if (name.size() != 1 + file_name.size() + kTemporaryMark.size() + kRandomPart || name.front() != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(file_name)) return false;
  name.remove_prefix(file_name.size());
  if (!name.starts_with(kTemporaryMark)) return false;
  name.remove_prefix(kTemporaryMark.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

namespace {

// RemoveStaleTemporaries, telling how many it removed.
int CountedRemoveStaleTemporaries(std::string_view path) {
  auto target = ReplacedFile(path);
  if (!target) return 0;
  int dfd = ::open(DirName(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  const int removed = RemoveStaleTemporariesIn(dfd, BaseName(*target));
  ::close(dfd);
  return removed;
}

}  // namespace

void RemoveStaleTemporaries(std::string_view path) { CountedRemoveStaleTemporaries(path); }

namespace {

// How many temporary files a write makes at most when the sweeps of other
// writers keep removing them the moment they are made.
constexpr int kTemporaryAttempts = 8;

// Makes the temporary file for `target` in `dir` and takes its lock; sets
// *tmp to its path. The file opened, or an error naming the target.
base::Result<int> MakeLockedTemporary(const std::string& target, const std::string& dir, const std::string& base,
                                      std::string* tmp) {
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    *tmp = JoinPath(dir, "." + base + std::string(kTemporaryMark) + std::string(kRandomPart, 'X'));
    int fd = ::mkostemp(tmp->data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
      const int code = errno;
      if (code == EACCES || code == EPERM || code == EROFS) {
        return base::Fail(base::Errorf("Cannot rewrite '%s': its folder '%s' must be writable: %s", target, dir,
                                       std::strerror(code)));
      }
      return base::Fail(base::Errorf("Cannot rewrite '%s': no temporary file can be made in its folder '%s': %s",
                                     target, dir, std::strerror(code)));
    }
    // The lock first. Should a sweep have taken the file in the instant
    // since it was made, the lock is not had, or the name no longer names
    // the file once it is: the file is the sweep's, and another is made.
    // Where the file system has no locks at all, no sweep removes anything
    // and the file is used unlocked.
    const bool locked = LockTemporary(fd, true);
    const int lock_code = errno;
    struct stat mine;
    struct stat named;
    if (::fstat(fd, &mine) != 0) {
      const int code = errno;
      ::unlink(tmp->c_str());
      ::close(fd);
      return base::Fail(MakeOSError("stat", target, code));
    }
    const bool ours = ::lstat(tmp->c_str(), &named) == 0 && SameFile(mine, named);
    if (ours && (locked || (lock_code != EAGAIN && lock_code != EACCES))) return fd;
    ::close(fd);
  }
  return base::Fail(base::Errorf(
      "Cannot rewrite '%s': its temporary files in '%s' were removed by other writers as soon as they were made",
      target, dir));
}

}  // namespace

namespace {

// One try of WriteFileAtomic; `no_room` is set when the write or its flush
// failed for want of room.
base::Error WriteFileAtomicOnce(std::string_view path, std::string_view data, mode_t mode, LinkAtPath link,
                                bool* no_room) {
  std::string target(path);
  if (link == LinkAtPath::kFollow) {
    auto replaced = ReplacedFile(path);
    if (!replaced) return replaced.error();
    target = std::move(*replaced);
  }
  // Where a link is replaced, the owner is taken only from a regular file at
  // the path itself, never from what a link there names.
  struct stat old;
  const bool replacing =
      (link == LinkAtPath::kFollow ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old)) == 0 &&
      S_ISREG(old.st_mode);
  std::string dir = DirName(target);
  std::string base = BaseName(target);
  std::string tmp;
  auto made = MakeLockedTemporary(target, dir, base, &tmp);
  if (!made) return made.error();
  int fd = *made;
  // Failures name the target, not the temporary file, which the user never
  // made and which is gone by then. The file is removed before it is closed,
  // while its lock still keeps sweeps away.
  auto fail = [&](std::string_view op, int code) {
    ::unlink(tmp.c_str());
    ::close(fd);
    *no_room = code == ENOSPC || code == EDQUOT;
    return MakeOSError(op, target, code);
  };
  if (replacing) {
    if (int code = KeepOwner(fd, old); code != 0) return fail("chown", code);
  }
  // After the change of owner, which may clear mode bits.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int code = WriteAll(fd, data); code != 0) return fail("write", code);
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Renamed while still open, and so locked: a sweep cannot take it between
  // the flush and the rename.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // The content is flushed and in place: closing can change nothing of it.
  ::close(fd);
  // Then the leftovers of earlier writers that were killed before their
  // rename, and the directory flushed so that the rename and the removals
  // are durable. A failure here leaves the new content in place, so it is
  // not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    RemoveStaleTemporariesIn(dfd, base);
    ::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

}  // namespace

base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode, LinkAtPath link) {
  bool no_room = false;
  base::Error err = WriteFileAtomicOnce(path, data, mode, link, &no_room);
  if (err == nullptr || !no_room) return err;
  // The leftovers of writers killed before their rename may hold the room
  // this write needs: when there were any, the write is tried once more.
  if (CountedRemoveStaleTemporaries(path) == 0) return err;
  no_room = false;
  return WriteFileAtomicOnce(path, data, mode, link, &no_room);
}

}  // namespace tovu::tools
