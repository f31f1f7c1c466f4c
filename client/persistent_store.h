// PersistentStore: a small key/value journal on disk.
//
// The client records there each processing result that it still has to
// deliver (written before the delivery, removed after it). The file
// implementation appends one line per operation to its journal:
//   "put:" key ":" value "\n"   the key has that value
//   "del:" key "\n"             the key has no value
// Get reads it from the start; the last line about a key wins, and a key
// never written has the empty value. A last line without its line feed (left
// by a crash in the middle of a write) is not a record: Get passes over it
// and the next write cuts it off before appending.
//
// Compaction. Each delivered result leaves two dead lines, so a journal that
// only grew would fill a small disk over the years. After a write that
// leaves the journal larger than kCompactAbove and more than twice the size
// of its live records (the last "put:" line of each key that has a value),
// the journal is rewritten with the live records alone, in the order of
// those lines: a new file beside it, flushed to disk, renamed over the
// journal, the folder flushed. A crash at any point leaves either the old
// journal or the new one, each saying the same for every key; a temporary
// file left by a compaction that was cut short is removed at the next
// compaction and by NewFilePersistentStore, and never read. A compaction
// that fails (a full disk) leaves the journal as it was; the write that
// asked for it has succeeded all the same, and the compaction is tried again
// once the journal has grown by kCompactRetryAfter. The journal is read to
// see whether a compaction is due only when it is past kCompactAbove and
// twice the size it had after the last look, so these reads cost about as
// much as the writes themselves at most.
//
// The journal is never opened through a symbolic link (a link at its path
// fails with an error naming the path), so the repair of a torn line cannot
// cut a file elsewhere; nor is it rewritten through one: a link put at its
// path while a compaction reads the journal is replaced by the compacted
// journal, and the file it names is not written.
//
// Keys cannot hold ':' and neither keys nor values can hold a line break
// ('\n' or '\r'), since either would change what a line says.
//
// Thread safety: every operation may be called from any thread. The
// operations on one journal are serialised inside the process by a lock
// that every store of that path shares, and between processes by a lock file
// beside the journal (its path with ".lock"), both held for the whole
// operation, compaction included: no record written by another thread or
// process is lost to a compaction.
#pragma once

#include <sys/stat.h>

#include <memory>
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

// A journal of at most this many bytes is never compacted.
inline constexpr size_t kCompactAbove = size_t{1} << 20;
// After a compaction that failed, the journal grows by this many bytes
// before the next try.
inline constexpr size_t kCompactRetryAfter = size_t{64} << 10;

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
  // With both locks held, after a write made `fd`, the journal, grow to
  // `size` bytes; `before` is what fstat said of it before the write.
  void compact_if_due(int fd, const struct stat& before, off_t size);
  // With both locks held: removes the temporary files of compactions that
  // were cut short.
  void remove_leftovers();
  // Takes both locks and removes such files, when there are any.
  void remove_leftovers_at_open();
  friend base::Result<std::shared_ptr<FilePersistentStore>> NewFilePersistentStore(std::string_view path);

  // The in-process lock of a journal and what its stores know about when
  // the next compaction is due; one per path, shared by its stores.
  struct Shared;
  static std::shared_ptr<Shared> SharedFor(const std::string& path);

  const std::string path_;
  const std::shared_ptr<Shared> shared_;
  tools::LockFile locker_;
};

// A store whose journal is `path` made absolute against the working
// directory. Fails only when the working directory cannot be read; the
// journal itself is made by the first write. A temporary file left beside
// the journal by a compaction that was cut short is removed (under both
// locks; when they cannot be had, the next compaction removes it).
base::Result<std::shared_ptr<FilePersistentStore>> NewFilePersistentStore(std::string_view path);

}  // namespace tovu
