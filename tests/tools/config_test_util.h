// Helpers shared by the configuration tests: printing of values, the cases
// of the readers' tables, a scratch directory and environment variables that
// are restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>

#include "support/scoped_env.h"
#include "tools/config_value.h"

namespace tovu::tools {

inline void PrintTo(const ConfigValue& v, std::ostream* os) { *os << v.String(); }
inline void PrintTo(const ConfigMap& m, std::ostream* os) { *os << ConfigValue(m).String(); }

namespace testing_util {

// A text a reader must read, and the value tree it must give.
struct TreeCase {
  const char* name;
  std::string text;
  std::string tree;  // the expected value tree in its String() form
};

// A text a reader must refuse, and the error it must give.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string message;  // the whole error text
};

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovu-config-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes a file below the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
  }

 private:
  std::string path_;
};

using testsupport::ScopedEnv;

}  // namespace testing_util
}  // namespace tovu::tools
