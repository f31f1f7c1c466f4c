#include "client/persistent_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "tools/file_path.h"
#include "tools/files.h"

namespace tovu {

const base::Error ErrInvalidKey = base::Error::New("Store keys cannot contain ':'");
const base::Error ErrCouldNotGetLock = base::Error::New("Could not get lock on the file");
const base::Error ErrLineBreak = base::Error::New("Store keys and values cannot contain a line break");
const base::Error ErrRecordTooLong = base::Error::New("Store record too long");

namespace {

constexpr int kLockAttempts = 199;
constexpr auto kLockRetryDelay = std::chrono::milliseconds(5);

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

base::Error CheckKey(std::string_view key) {
  if (key.find(':') != std::string_view::npos) return ErrInvalidKey;
  if (HasLineBreak(key)) return ErrLineBreak;
  return nullptr;
}

// Releases the lock file when the operation ends; a failure to release is
// not the operation's failure.
class LockFileRelease {
 public:
  explicit LockFileRelease(tools::LockFile& l) : l_(l) {}
  ~LockFileRelease() { (void)l_.Unlock(); }

 private:
  tools::LockFile& l_;
};

// The failure to open the journal; a link at its path is named as such.
base::Error OpenError(const std::string& path, int code) {
  if (code == ELOOP) return base::Errorf("%s is a symbolic link; the journal is not opened through a link", path);
  return tools::MakeOSError("open", path, code);
}

// The whole journal, opened without following a link.
base::Result<std::string> ReadJournal(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(OpenError(path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Fail(tools::MakeOSError("read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

FilePersistentStore::FilePersistentStore(std::string abs_path)
    : path_(std::move(abs_path)), locker_(path_ + ".lock") {}

base::Result<std::shared_ptr<FilePersistentStore>> NewFilePersistentStore(std::string_view path) {
  auto abs = tools::AbsPath(path);
  if (!abs) return base::Fail(abs.error());
  return std::make_shared<FilePersistentStore>(*abs);
}

base::Error FilePersistentStore::lock() {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    base::Error err = locker_.TryLock();
    if (!err) return nullptr;
    if (err != tools::ErrLockHeld) return err;
    std::this_thread::sleep_for(kLockRetryDelay);
  }
  return ErrCouldNotGetLock;
}

base::Error FilePersistentStore::Put(std::string_view key, std::string_view value) {
  if (base::Error err = CheckKey(key)) return err;
  if (HasLineBreak(value)) return ErrLineBreak;
  std::string line;
  line.reserve(4 + key.size() + 1 + value.size() + 1);
  line.append("put:").append(key).append(":").append(value).append("\n");
  return append(line);
}

base::Error FilePersistentStore::Del(std::string_view key) {
  if (base::Error err = CheckKey(key)) return err;
  std::string line;
  line.append("del:").append(key).append("\n");
  return append(line);
}

base::Error FilePersistentStore::append(std::string_view line) {
  if (line.size() > kMaxJournalLine) return ErrRecordTooLong;
  std::lock_guard<std::mutex> l(mu_);
  if (base::Error err = lock()) return err;
  LockFileRelease release(locker_);

  // Like the lock file, the journal is never reached through a link: the
  // repair below truncates, and must not truncate a file planted elsewhere.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return OpenError(path_, errno);
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    return tools::MakeOSError(op, path_, code);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  off_t size = st.st_size;
  // A torn last line (a crash while it was written) would otherwise run into
  // this record and spoil both: cut it off first. Only the lock holder
  // writes, so nothing can be appended meanwhile.
  if (size > 0) {
    char last;
    if (::pread(fd, &last, 1, size - 1) != 1) return fail("read", errno ? errno : EIO);
    if (last != '\n') {
      off_t keep = size - 1;
      char buf[4096];
      off_t end = keep;
      while (end > 0) {
        off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
        ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - start), start);
        if (n != end - start) return fail("read", n < 0 ? errno : EIO);
        off_t i = n - 1;
        while (i >= 0 && buf[i] != '\n') --i;
        if (i >= 0) {
          keep = start + i + 1;
          break;
        }
        end = start;
        keep = 0;
      }
      if (::ftruncate(fd, keep) != 0) return fail("truncate", errno);
      size = keep;
    }
  }
  // One write for the whole line; should it stop short (a full disk), the
  // part written is taken back so the journal ends with a whole line.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    int code = n < 0 ? errno : ENOSPC;
    (void)::ftruncate(fd, size);
    return fail("write", code);
  }
  if (::close(fd) != 0) return tools::MakeOSError("close", path_, errno);
  return nullptr;
}

base::Result<std::string> FilePersistentStore::Get(std::string_view key) {
  if (base::Error err = CheckKey(key)) return base::Fail(err);
  std::lock_guard<std::mutex> l(mu_);
  if (base::Error err = lock()) return base::Fail(err);
  LockFileRelease release(locker_);

  auto data = ReadJournal(path_);
  if (!data) {
    if (tools::IsNotExist(data.error())) return std::string();
    return base::Fail(data.error());
  }
  std::string put_prefix = "put:";
  put_prefix.append(key).append(":");
  std::string del_line = "del:";
  del_line.append(key);

  std::string_view rest = *data;
  std::string value;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a torn last line is not a record
    if (nl + 1 > kMaxJournalLine) return base::Fail(ErrRecordTooLong);
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with(put_prefix)) {
      value.assign(line.substr(put_prefix.size()));
    } else if (line == del_line) {
      value.clear();
    }
  }
  return value;
}

}  // namespace tovu
