// What a running process holds, read from /proc: its threads, its memory
// mappings and the memory figures of its status. A thread that ended without
// being joined no longer shows as a task, but its stack stays mapped; tests
// of owned threads count both. `proc` names the process's folder
// ("/proc/self" by default, "/proc/<pid>" for a child).
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tovu::testsupport {

// Whether this program is built with ThreadSanitizer, which maps memory of
// its own for the threads that have run.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The threads of the process now.
inline std::size_t ThreadCount(const std::string& proc = "/proc/self") {
  std::size_t n = 0;
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The memory mappings of the process now (a thread's stack and its guard
// page are two).
inline std::size_t MappingCount(const std::string& proc = "/proc/self") {
  std::ifstream maps(proc + "/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A figure in kB of the process's status ("VmRSS", "VmSize"); 0 when the
// status cannot be read or has no such line.
inline std::size_t StatusKB(const std::string& field, const std::string& proc = "/proc/self") {
  std::ifstream status(proc + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

}  // namespace tovu::testsupport
