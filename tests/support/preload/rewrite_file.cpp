// tovu-rewrite-file <path> <content>: rewrites the file at <path> with
// <content> through tools::WriteFileAtomic, once, and exits with 0, or with
// 1 after writing the error on standard error. A second process that
// rewrites a file for the tests of the rewrites themselves, to be held or
// cut short at a point of its rewrite by the preloaded fault library
// (rewrite_fault.cpp).
#include <cstdio>

#include "base/format.h"
#include "tools/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs(tovu::base::Sprintf("usage: %s <path> <content>\n", argv[0]).c_str(), stderr);
    return 2;
  }
  tovu::base::Error err = tovu::tools::WriteFileAtomic(argv[1], argv[2], 0600);
  if (err) {
    std::fputs((err.Message() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
