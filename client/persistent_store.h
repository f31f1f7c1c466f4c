// PersistentStore: a small key/value journal on disk.
//
// The client records there each processing result that it still has to
// deliver (written before the delivery, removed after it). The file
// implementation appends one line per operation to its journal:
//   "put:" key ":" value "\n"   the key has that value
//   "del:" key "\n"             the key has no value
// The journal only grows. Get reads it whole; the last line about a key
// wins, and a key never written has the empty value. A last line without its
// line feed (left by a crash in the middle of a write) is not a record: Get
// passes over it and the next write cuts it off before appending.
//
// The journal is never opened through a symbolic link (a link at its path
// fails with an error naming the path), so the repair of a torn line cannot
// cut a file elsewhere.
//
// Keys cannot hold ':' and neither keys nor values can hold a line break
// ('\n' or '\r'), since either would change what a line says.
//
// Thread safety: every operation may be called from any thread. The
// operations of one store are serialised by a lock of the store and, between
// processes, by a lock file beside the journal (its path with ".lock"), both
// held for the whole operation.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "tools/lock_file.h"

namespace tovu {

// "Store keys cannot contain ':'"
extern const base::Error ErrInvalidKey;
// "Could not get lock on the file": another process kept the lock file for
// about one second.
extern const base::Error ErrCouldNotGetLock;
// "Store keys and values cannot contain a line break"
extern const base::Error ErrLineBreak;
// "Store record too long": a record whose line would pass kMaxJournalLine.
extern const base::Error ErrRecordTooLong;

// The longest journal line, its line feed included. Get fails on a journal
// with a longer line, so Put and Del refuse to write one.
inline constexpr size_t kMaxJournalLine = 65536;

class PersistentStore {
 public:
  virtual ~PersistentStore() = default;
  // Removes the key's value.
  virtual base::Error Del(std::string_view key) = 0;
  // The key's value; the empty text when it has none.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  // Sets the key's value.
  virtual base::Error Put(std::string_view key, std::string_view value) = 0;
};

class FilePersistentStore final : public PersistentStore {
 public:
  // Use NewFilePersistentStore.
  explicit FilePersistentStore(std::string abs_path);

  base::Error Del(std::string_view key) override;
  base::Result<std::string> Get(std::string_view key) override;
  base::Error Put(std::string_view key, std::string_view value) override;

  // The absolute path of the journal.
  const std::string& path() const { return path_; }
  // The path of its lock file: path() followed by ".lock".
  const std::string& lock_path() const { return locker_.path(); }

 private:
  // Takes the lock file: up to 199 tries 5 ms apart while another process
  // holds it, then ErrCouldNotGetLock. Other failures are returned at once.
  base::Error lock();
  base::Error append(std::string_view line);

  const std::string path_;
  std::mutex mu_;  // serialises the operations inside the process
  tools::LockFile locker_;
};

// A store whose journal is `path` made absolute against the working
// directory. Fails only when the working directory cannot be read; the
// journal itself is made by the first write.
base::Result<std::shared_ptr<FilePersistentStore>> NewFilePersistentStore(std::string_view path);

}  // namespace tovu
