#include "tools/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "tools/files.h"

namespace tovu::tools {

const base::Error ErrLockHeld = base::Error::New("The lock file is held by another process");

namespace {

// The paths this process holds, with their open descriptor and number of
// takes. An entry made by another process ID was inherited through fork().
struct Held {
  pid_t pid;
  int fd;
  int takes;
};

std::mutex& TableMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, Held>& Table() {
  static auto* table = new std::map<std::string, Held>();  // never destroyed: used at exit
  return *table;
}

}  // namespace

LockFile::LockFile(std::string path) : path_(std::move(path)) {}

LockFile::~LockFile() {
  while (true) {
    {
      std::lock_guard<std::mutex> l(TableMutex());
      if (takes_ == 0) return;
    }
    Unlock();
  }
}

base::Error LockFile::TryLock() {
  std::lock_guard<std::mutex> l(TableMutex());
  auto& table = Table();
  const pid_t self = ::getpid();
  auto it = table.find(path_);
  if (it != table.end() && it->second.pid != self) {
    // Inherited from the parent process: the parent's lock, not ours. Closing
    // our copy of the descriptor leaves the parent's lock in place.
    ::close(it->second.fd);
    table.erase(it);
    it = table.end();
    takes_ = 0;
  }
  if (it != table.end()) {
    ++it->second.takes;
    ++takes_;
    return nullptr;
  }

  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return MakeOSError("open", path_, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return ErrLockHeld;
    return MakeOSError("flock", path_, code);
  }
  // The path may have been removed or replaced between open and flock by
  // someone else; then the lock is on a file nobody else will look at.
  struct stat by_fd, by_path;
  if (::fstat(fd, &by_fd) != 0 || ::lstat(path_.c_str(), &by_path) != 0 || by_fd.st_dev != by_path.st_dev ||
      by_fd.st_ino != by_path.st_ino) {
    ::close(fd);
    return ErrLockHeld;
  }
  std::string pid = std::to_string(self) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int code = errno;
    ::close(fd);  // drops the kernel lock
    return MakeOSError("write", path_, code);
  }
  table.emplace(path_, Held{self, fd, 1});
  takes_ = 1;
  return nullptr;
}

base::Error LockFile::LockWithin(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // A holder keeps it for milliseconds: short steps first.
  std::chrono::milliseconds step(1);
  constexpr std::chrono::milliseconds kLongestStep(25);
  for (bool last = false;;) {
    base::Error err = TryLock();
    if (err != ErrLockHeld || last) return err;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      last = true;  // a try at or after the deadline decides
      continue;
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    step = std::min(step * 2, kLongestStep);
  }
}

base::Error LockFile::Unlock() {
  std::lock_guard<std::mutex> l(TableMutex());
  if (takes_ == 0) return nullptr;
  auto& table = Table();
  auto it = table.find(path_);
  if (it == table.end() || it->second.pid != ::getpid()) {
    takes_ = 0;  // the take belonged to the parent process
    return nullptr;
  }
  --takes_;
  if (--it->second.takes > 0) return nullptr;
  int fd = it->second.fd;
  table.erase(it);
  base::Error err;
  if (::ftruncate(fd, 0) != 0) err = MakeOSError("truncate", path_, errno);
  if (::flock(fd, LOCK_UN) != 0 && !err) err = MakeOSError("flock", path_, errno);
  ::close(fd);
  return err;
}

}  // namespace tovu::tools
