// File helpers over the operating system: reading, existence, directory
// creation and atomic replacement of a file.
//
// Failures are OSError values ("open /a/b: No such file or directory") that
// keep the errno, so callers can tell a missing file (IsNotExist) from other
// failures. WriteFileAtomic never leaves a half-written target: it writes a
// temporary file in the target's directory, flushes it to disk and renames it
// over the target, so a crash leaves either the old or the new content.
//
// Thread safety: the functions keep no state; concurrent writers of one path
// each leave a whole file (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// The whole content of a file.
base::Result<std::string> ReadFile(std::string_view path);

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

// Replaces the file at `path` with `data`: a temporary file with `mode` in
// the same directory, written, flushed to disk, renamed over the target; the
// directory is then flushed too. A symbolic link at `path` is followed, so
// the file it names is replaced and the link kept. The directory must exist.
// On failure the target is unchanged and the temporary file is removed.
base::Error WriteFileAtomic(std::string_view path, std::string_view data, mode_t mode = 0600);

}  // namespace tovu::tools
