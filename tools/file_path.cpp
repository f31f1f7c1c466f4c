/*
 * Splits paths into parts and rebuilds them; the joining, directory and absolute forms all finish
 * in CleanPath, so only the root keeps a trailing slash.
 */
#include "tools/file_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "tools/files.h"

namespace tovu::tools {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by another, so a relative path may climb: "a/../../b"
      // gives "../b", while "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (rooted || k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  // A rooted `b` does not restart at the root: "a" and "/b" give "a/b".
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" gives "/" and not "."; "a/b/" gives "a/b".
  return CleanPath(path.substr(0, slash + 1));
}

base::Result<std::string> AbsPath(std::string_view path) {
  if (IsAbsPath(path)) return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return base::Fail(MakeOSError("getwd", "", errno));
  // An empty `path` gives the working directory itself.
  return JoinPath(buf, path);
}

}  // namespace tovu::tools
