// LockFile: a lock on a file that excludes other processes.
//
// Taking the lock opens (creating with mode 0600) the file, takes an
// exclusive kernel lock on it (flock) without waiting, and writes the
// holder's process ID into it. The kernel drops the lock when its holder
// ends, however it ends, so a lock left by a dead process is free at once and
// a process that later gets the same ID holds nothing. The process ID in the
// file is for people looking at it; the kernel lock is what excludes.
//
// The lock is held per process: a process that holds a path may take it
// again (through the same or another LockFile) and it stays held until every
// take is released. It does not exclude threads of one process; callers add
// their own lock for that. A process made by fork() does not hold the locks
// of its parent.
//
// Thread safety: a LockFile may be used from several threads; the
// process-wide table of held paths has its own lock, which is not held while
// LockWithin waits.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tovu::tools {

// Another live process holds the lock; trying again later may succeed.
extern const base::Error ErrLockHeld;

class LockFile {
 public:
  explicit LockFile(std::string path);
  ~LockFile();  // releases what this object still holds
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock without waiting: nullptr when held now, ErrLockHeld when
  // another process holds it, an OSError when the file cannot be opened,
  // locked or written. A symbolic link at the path is refused (ELOOP), so a
  // planted link cannot make the holder overwrite another file.
  base::Error TryLock();

  // Takes the lock as TryLock does, trying again while another process
  // holds it: every few milliseconds (the kernel tells nobody when a lock
  // is let go) until `within` has passed. It gives up only once a try made
  // at or after that moment finds the lock still held, and then returns
  // ErrLockHeld; other failures end the wait at once. Never blocks longer
  // than `within` and a last try.
  base::Error LockWithin(std::chrono::milliseconds within);

  // Releases one take of this object; the kernel lock goes with the last
  // take of the process, and the file is emptied then. Releasing what this
  // object does not hold does nothing.
  base::Error Unlock();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  int takes_ = 0;  // guarded by the process-wide table's lock
};

}  // namespace tovu::tools
