// tovu-rewrite-file <path> <content>: rewrites the file at <path> with
// <content> through tools::WriteFileAtomic, once, and exits with 0, or with
// 1 after writing the error on standard error. A second process that
// rewrites a file for the tests of the rewrites themselves, to be held or
// cut short at a point of its rewrite by the preloaded fault library
// (rewrite_fault.cpp).
//
// tovu-rewrite-file --journal-put <journal> <key> <value>: opens the
// persistent store of the journal <journal> (which sweeps its leftovers)
// and puts one record, which compacts the journal when that is due; exits
// as above.
#include <cstdio>
#include <string_view>

#include "base/format.h"
#include "client/persistent_store.h"
#include "tools/files.h"

int main(int argc, char** argv) {
  tovu::base::Error err;
  if (argc == 5 && std::string_view(argv[1]) == "--journal-put") {
    auto store = tovu::NewFilePersistentStore(argv[2]);
    err = store ? (*store)->Put(argv[3], argv[4]) : store.error();
  } else if (argc == 3) {
    err = tovu::tools::WriteFileAtomic(argv[1], argv[2], 0600);
  } else {
    std::fputs(tovu::base::Sprintf("usage: %s <path> <content>\n"
                                   "       %s --journal-put <journal> <key> <value>\n",
                                   argv[0], argv[0])
                   .c_str(),
               stderr);
    return 2;
  }
  if (err) {
    std::fputs((err.Message() + "\n").c_str(), stderr);
    return 1;
  }
  return 0;
}
