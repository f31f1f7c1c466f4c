// Lexical path helpers: cleaning, joining, directory part, absolute form.
//
// Paths are '/'-separated. CleanPath collapses repeated slashes, drops "."
// parts and resolves ".." against the part before it (".." at the root stays
// at the root); the empty path cleans to ".". None of these look at the file
// system except AbsPath, which reads the working directory.
//
// Thread safety: pure functions (AbsPath reads the process's working
// directory).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tovu::tools {

// The shortest lexical equivalent of `path`.
std::string CleanPath(std::string_view path);

// `a` and `b` joined by one slash and cleaned; an empty side is left out, and
// both empty give "".
std::string JoinPath(std::string_view a, std::string_view b);

// Everything before the last slash, cleaned; "." when there is no slash.
std::string DirName(std::string_view path);

// True when the path begins with '/'.
inline bool IsAbsPath(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The cleaned absolute form of `path`, taken from the working directory when
// relative. Fails when the working directory cannot be read.
base::Result<std::string> AbsPath(std::string_view path);

}  // namespace tovu::tools
