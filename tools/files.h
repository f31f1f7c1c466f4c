// File helpers over the operating system: bounded reading, existence, directory
// creation and atomic replacement of a file.
//
// Failures are OSError values ("open /a/b: No such file or directory") that
// keep the errno, so callers can tell a missing file (IsNotExist) from other
// failures. WriteFileAtomic never leaves a half-written target: it writes a
// temporary file in the target's directory, flushes it to disk and renames it
// over the target, so a crash leaves either the old or the new content (and
// at worst a temporary file, which the next successful write removes).
//
// Thread safety: the functions keep no state. Concurrent writers of one path,
// in threads of one process or in several processes, do not disturb each
// other: each replaces the file whole (the last rename wins) or fails for a
// reason of its own; none removes the temporary file of another.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace tovu::tools {

// A failed system call on a path.
struct OSError {
  std::string op;    // "open", "read", "stat", "mkdir", ...
  std::string path;  // may be empty
  int code = 0;      // errno
  std::string ErrorText() const;
};

base::Error MakeOSError(std::string_view op, std::string_view path, int code);

// The errno of an OSError, or 0 for any other error.
int OSErrorCode(const base::Error& err);

// True when err is an OSError saying that the path does not exist (ENOENT).
bool IsNotExist(const base::Error& err);

// Reads `fd` in blocks of at most block.size() bytes, handing each block
// to `take`, until the input ends or `take` gives true (it has what it
// needs). Never more than `max_size` bytes are handed on, nor more than one
// past them read: when `take` still wants more after `max_size` bytes, the
// read fails with "<name> is larger than <max_size> bytes". An error of
// `take` ends the read with that error; an allocation failure in `take`
// (std::bad_alloc) becomes "<name>: out of memory after <n> bytes".
// A pipe or a terminal is waited for; failed reads are OSError values.
base::Error ReadBlocks(int fd, size_t max_size, std::string_view name, std::span<char> block,
                       const std::function<base::Result<bool>(std::string_view)>& take);

// The bound on a configuration file: the files in use hold a few kilobytes.
inline constexpr size_t kMaxConfigFileSize = size_t{4} << 20;

// The content of a file given by the user, of at most `max_size` bytes: a
// regular file, or a pipe, a FIFO or a device read to its end or to the
// bound. A NUL byte, which no text holds, is refused as soon as it is read
// ("<name> holds a NUL byte at offset <n>"). `name` stands for the path in
// error texts; failures of the system calls are OSError values (IsNotExist
// works), a file too large is refused as ReadBlocks says.
base::Result<std::string> ReadTextInput(std::string_view path, size_t max_size, std::string_view name);

// The bound on a file named by the configuration (TLS material and the
// like): PEM texts are far smaller.
inline constexpr size_t kMaxConfiguredFileSize = size_t{1} << 20;

// The content of a file named by the configuration: only a regular file
// (a device, a pipe or a directory is refused without being read) of at most
// `max_size` bytes. `name` stands for the path in error texts (the path
// itself when empty); failures of the system calls are OSError values
// (IsNotExist works), the refusals say "<name> is not a regular file" and
// "<name> is larger than <max_size> bytes".
base::Result<std::string> ReadRegularFile(std::string_view path, size_t max_size = kMaxConfiguredFileSize,
                                          std::string_view name = {});

// True when the path exists, whatever its kind (symbolic links followed);
// false when it does not exist; any other failure of the look-up is an error.
base::Result<bool> FileExists(std::string_view path);

// Makes `dir` and its missing parents, each new one with exactly `mode`
// (not narrowed by the umask). An existing directory is left as it is; an
// existing part that is not a directory fails with ENOTDIR.
base::Error MakeDirs(std::string_view dir, mode_t mode);

// What WriteFileAtomic does with a symbolic link at its path.
enum class LinkAtPath {
  kFollow,   // the file the link names is replaced, and the link kept
  kReplace,  // the link itself is replaced by the new file; what it names is
             // not touched (for a file that is never reached through a link)
};

// Replaces the file at `path` with `data`: a temporary file with `mode` in
// the same directory (see IsRewriteTemporary for its name), written, flushed
// to disk, renamed over the target; the directory is then flushed too. A
// symbolic link at `path` is followed or replaced as `link` says (followed:
// the target is the file it names, in that file's directory; replaced: the
// target is `path` itself, and the new file takes no owner from the link).
// The directory must exist, and be writable: without that the
// error is "Cannot rewrite '<path>': its folder '<dir>' must be writable:
// <cause>". The new file keeps the owner and group of the file it replaces
// where the process may set them (the super-user may; another user keeps the
// group when it is one of its own), and has exactly `mode`. On failure the
// target is unchanged and the temporary file is removed; failures name the
// target. After a successful rename the leftovers of the same target are
// removed as RemoveStaleTemporaries says; a write that fails for want of
// room removes them, and when it removed any is tried once more (they may
// have held that room).
//
// Who may remove a temporary file, and when:
// - Its writer holds an exclusive lock on it (an open-file-description lock,
//   so threads of one process exclude each other too) from the moment it is
//   made until after its rename or its removal, and only the writer removes
//   it while it lives.
// - A sweep (after a successful rename, or RemoveStaleTemporaries) removes a
//   file of the folder only when its name is of the exact form above for
//   that target, it is a regular file, the sweep takes a lock on it itself
//   without waiting, and, with that lock held, the name still names the file
//   it locked. That is a temporary file whose writer ended before its rename
//   (a killed process), which holds a whole content, a private key perhaps.
//   A live writer's file is left alone and its writer completes.
// - A sweep may lock and remove a file that a writer has just made and not
//   locked yet; the writer, once it holds its lock, checks that its name
//   still names its file, and starts again with a new one when it does not
//   (a few times; then the write fails).
// - Any other file is never touched: a user's ".f.certs.tmp-backup", the
//   temporary files of earlier versions of this program (".f.certs.tmp-" and
//   six characters, which cannot be told from a user's), names with a
//   character more or less. Where the file system has no such locks nothing
//   is removed.
base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600,
                            LinkAtPath link = LinkAtPath::kFollow);

// Whether `name` (a bare file name) is of the form of the temporary files
// that WriteFileAtomic makes to replace the file named `file_name` in the
// same folder: "." file_name ".tmp-tovu-" and the six characters of
// [A-Za-z0-9] that mkostemp puts in place of its "XXXXXX", nothing more or
// less. The name alone does not make a leftover: see WriteFileAtomic.
bool IsRewriteTemporary(std::string_view name, std::string_view file_name);

// Removes the temporary files that writes of `path` (WriteFileAtomic) left
// when their process ended before the rename, under the rules of
// WriteFileAtomic: never one that a live writer holds, never a name of
// another form. For a writer that knows of several files of its own, and
// for the journal of the persistent store. Best effort: what cannot be
// listed, opened, locked or removed stays.
void RemoveStaleTemporaries(std::string_view path);

}  // namespace tovu::tools
