// TempDir: a directory made for one test and removed with everything in it
// when the object goes.
//
// Thread safety: an object belongs to one thread; distinct objects are
// independent.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tovu::testsupport {

class TempDir {
 public:
  // A new empty directory under $TMPDIR (or /tmp) whose name begins with
  // `prefix`.
  static base::Result<TempDir> Make(const std::string& prefix = "tovu-test");

  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file of this directory (mode 0600).
  base::Error Write(const std::string& name, const std::string& content) const;

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void Remove();
  std::string path_;
};

// The whole content of a file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tovu::testsupport
