// Files for the targets that read their input from a file: a private
// directory made once per run (removed when the run ends), and the writing
// of the input into a file of it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tovu::fuzz {

// A new directory under the system's temporary one, named after `name`;
// the same one for every call of the run.
inline const std::string& WorkDir(std::string_view name) {
  static const std::string dir = [name] {
    std::string templ = (std::filesystem::temp_directory_path() / ("tovu-" + std::string(name) + "-XXXXXX")).string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    static std::string removed = templ;
    std::atexit([] { std::filesystem::remove_all(removed); });
    return templ;
  }();
  return dir;
}

// Replaces the file at `path` with `text`; a failure stops the run.
inline void WriteInput(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) std::abort();
}

}  // namespace tovu::fuzz
