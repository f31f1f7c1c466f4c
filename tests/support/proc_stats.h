// What the running process holds, read from /proc/self: its threads and its
// memory mappings. A thread that ended without being joined no longer shows
// as a task, but its stack stays mapped; tests of owned threads count both.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace tovu::testsupport {

// The threads of this process now.
inline std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The memory mappings of this process now (a thread's stack and its guard
// page are two).
inline std::size_t MappingCount() {
  std::ifstream maps("/proc/self/maps");
  std::size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

}  // namespace tovu::testsupport
