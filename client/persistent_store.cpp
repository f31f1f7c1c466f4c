#include "client/persistent_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Hands each whole line of the journal open at `fd`, read from its start,
// to `take` without its line feed. A last line without a line feed is not a
// record and is passed over, however long; a longer line than
// kMaxJournalLine ends the read with ErrRecordTooLong.
base::Error ForEachLine(int fd, const std::string& path, const std::function<void(std::string_view)>& take) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return tools::MakeOSError("seek", path, errno);
  std::string partial;  // the start of a line that the last block cut
  bool overlong = false;   // the line being read is already too long
  char buf[65536];
  return tools::ReadBlocks(fd, SIZE_MAX, path, buf, [&](std::string_view block) -> base::Result<bool> {
    while (!block.empty()) {
      const size_t nl = block.find('\n');
      const std::string_view head = block.substr(0, nl);
      if (!overlong && partial.size() + head.size() + 1 > kMaxJournalLine) {
        overlong = true;
        partial.clear();
      }
      if (nl == std::string_view::npos) {
        if (!overlong) partial.append(head);
        break;
      }
      if (overlong) return base::Fail(ErrRecordTooLong);
      if (partial.empty()) {
        take(head);
      } else {
        partial.append(head);
        take(partial);
        partial.clear();
      }
      block.remove_prefix(nl + 1);
    }
    return false;
  });
}

// The live records of a journal: the last "put:" line of each key that
// still has a value, in the order of those lines, each with its line feed.
// What Get answers for any key is the same on them as on the whole journal.
// Memory is kept to the live records, however long the journal, and a
// "del:" line costs no allocation.
base::Result<std::string> LiveRecords(int fd, const std::string& path) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Live {
    uint64_t position;  // of its line in the journal
    std::string value;
  };
  std::unordered_map<std::string, Live, Hash, std::equal_to<>> live;
  uint64_t position = 0;
  base::Error err = ForEachLine(fd, path, [&](std::string_view line) {
    ++position;
    if (line.starts_with("put:")) {
      const size_t colon = line.find(':', 4);
      if (colon == std::string_view::npos) return;  // names no key: not a record
      const std::string_view key = line.substr(4, colon - 4);
      const std::string_view value = line.substr(colon + 1);
      if (auto it = live.find(key); it != live.end()) {
        it->second.position = position;
        it->second.value.assign(value);
      } else {
        live.emplace(std::string(key), Live{position, std::string(value)});
      }
    } else if (line.starts_with("del:")) {
      if (auto it = live.find(line.substr(4)); it != live.end()) live.erase(it);
    }
  });
  if (err) return base::Fail(std::move(err));
  std::vector<std::pair<uint64_t, decltype(live)::const_iterator>> order;
  order.reserve(live.size());
  size_t size = 0;
  for (auto it = live.cbegin(); it != live.cend(); ++it) {
    order.emplace_back(it->second.position, it);
    size += 4 + it->first.size() + 1 + it->second.value.size() + 1;
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  out.reserve(size);
  for (const auto& [pos, it] : order) out.append("put:").append(it->first).append(":").append(it->second.value).append("\n");
  return out;
}

// Calls `found` with the name of each file in the folder of the journal
// `path` whose name is of the form of a compaction's temporary file (a
// rewrite of the journal through tools::WriteFileAtomic); a folder that
// cannot be read has none.
void ForEachLeftover(const std::string& path, const std::function<void(const char* name)>& found) {
  const std::string dir = tools::DirName(path);
  const std::string base = path.substr(path.rfind('/') + 1);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (tools::IsRewriteTemporary(e->d_name, base)) found(e->d_name);
  }
  ::closedir(d);
}

}  // namespace

// One per journal path in this process, shared by the stores of that path.
// The fields after mu are guarded by it.
struct FilePersistentStore::Shared {
  std::mutex mu;  // serialises the operations on the journal in this process
  // The file that the compaction check below is about, and its size after
  // the last write from this process. Another file, or one that shrank (a
  // compaction by another process), is looked at from scratch.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t seen = 0;
  // The journal is read for a compaction once it is larger than this.
  off_t next_check = static_cast<off_t>(kCompactAbove);
};

std::shared_ptr<FilePersistentStore::Shared> FilePersistentStore::SharedFor(const std::string& path) {
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::weak_ptr<Shared>>();  // never destroyed: used at exit
  std::lock_guard<std::mutex> l(table_mu);
  std::erase_if(*table, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*table)[path];
  auto shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<Shared>();
    slot = shared;
  }
  return shared;
}

FilePersistentStore::FilePersistentStore(std::string abs_path)
    : path_(std::move(abs_path)), shared_(SharedFor(path_)), locker_(path_ + ".lock") {}

base::Result<std::shared_ptr<FilePersistentStore>> NewFilePersistentStore(std::string_view path) {
  auto abs = tools::AbsPath(path);
  if (!abs) return base::Fail(abs.error());
  auto store = std::make_shared<FilePersistentStore>(*abs);
  store->remove_leftovers_at_open();
  return store;
}

void FilePersistentStore::remove_leftovers_at_open() {
  // Looked for without the locks first, so that a folder without leftovers
  // is not touched (the lock file is made by the first operation).
  bool any = false;
  ForEachLeftover(path_, [&](const char*) { any = true; });
  if (!any) return;
  std::lock_guard<std::mutex> l(shared_->mu);
  if (lock()) return;
  LockFileRelease release(locker_);
  remove_leftovers();
}

void FilePersistentStore::remove_leftovers() {
  // Only a holder of both locks compacts, so no compaction of a store is
  // under way; all the same only files that no live writer holds go (a
  // rewrite of the journal by some other means keeps its own).
  tools::RemoveStaleTemporaries(path_);
}

void FilePersistentStore::compact_if_due(int fd, const struct stat& before, off_t size) {
  Shared& s = *shared_;
  if (before.st_dev != s.dev || before.st_ino != s.ino || before.st_size < s.seen) {
    s.dev = before.st_dev;
    s.ino = before.st_ino;
    s.next_check = static_cast<off_t>(kCompactAbove);
  }
  s.seen = size;
  if (size <= s.next_check) return;
  // A failure here (a line too long to read, a full disk) leaves the journal
  // as it is; the write that came before stands.
  const off_t retry = size + static_cast<off_t>(kCompactRetryAfter);
  auto live = LiveRecords(fd, path_);
  if (!live) {
    s.next_check = retry;
    return;
  }
  const off_t live_size = static_cast<off_t>(live->size());
  if (size <= 2 * live_size) {
    s.next_check = std::max(static_cast<off_t>(kCompactAbove), 2 * size);
    return;
  }
  remove_leftovers();
  // The temporary file is flushed before the rename and the folder after it:
  // a crash leaves the old journal or the whole new one. Like the journal's
  // opening, the rewrite does not go through a link: one put at the path
  // since the journal was opened is replaced, and what it names is left.
  if (tools::WriteFileAtomic(path_, *live, 0600, tools::LinkAtPath::kReplace)) {
    s.next_check = retry;
    return;
  }
  struct stat now;
  if (::lstat(path_.c_str(), &now) == 0) {
    s.dev = now.st_dev;
    s.ino = now.st_ino;
    s.seen = live_size;
  }
  s.next_check = std::max(static_cast<off_t>(kCompactAbove), 2 * live_size);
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
  std::lock_guard<std::mutex> l(shared_->mu);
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
  // The record is written; whatever becomes of the compaction, this write
  // succeeded.
  compact_if_due(fd, st, size + n);
  if (::close(fd) != 0) return tools::MakeOSError("close", path_, errno);
  return nullptr;
}

base::Result<std::string> FilePersistentStore::Get(std::string_view key) {
  if (base::Error err = CheckKey(key)) return base::Fail(err);
  std::lock_guard<std::mutex> l(shared_->mu);
  if (base::Error err = lock()) return base::Fail(err);
  LockFileRelease release(locker_);

  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(OpenError(path_, errno));
  }
  std::string put_prefix = "put:";
  put_prefix.append(key).append(":");
  std::string del_line = "del:";
  del_line.append(key);

  std::string value;
  base::Error err = ForEachLine(fd, path_, [&](std::string_view line) {
    if (line.starts_with(put_prefix)) {
      value.assign(line.substr(put_prefix.size()));
    } else if (line == del_line) {
      value.clear();
    }
  });
  ::close(fd);
  if (err) return base::Fail(std::move(err));
  return value;
}

}  // namespace tovu
