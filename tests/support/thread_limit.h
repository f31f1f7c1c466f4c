// ThreadLimit: makes the start of a new thread fail for real in this process,
// for tests of what happens when pthread_create fails. Only for a process of
// its own (the child of a death test): it may change the process's user for
// good.
//
//   EXPECT_EXIT({
//     auto limit = testsupport::ThreadLimit::Impose();   // no new thread from here on
//     ...
//     limit->Lift();                                     // threads start again
//     _exit(0);
//   }, testing::ExitedWithCode(0), "");
//
// The limit is the process limit of the user (RLIMIT_NPROC) lowered to one,
// which the user's threads already reach: every further clone fails with
// EAGAIN. Root is not held to that limit, so a process running as root first
// becomes a user that no other process has (a user number made from its
// process number). Lift raises the soft limit back to what it was.
//
// Thread safety: Impose and Lift are called by one thread; the limit holds
// for every thread of the process.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <memory>

namespace tovu::testsupport {

class ThreadLimit {
 public:
  // Null when the limit could not be set up.
  static std::unique_ptr<ThreadLimit> Impose() {
    rlimit before{};
    if (getrlimit(RLIMIT_NPROC, &before) != 0) return nullptr;
    if (geteuid() == 0) {
      const uid_t id = 200000 + static_cast<uid_t>(getpid() % 100000);
      if (setgid(id) != 0 || setuid(id) != 0) return nullptr;
    }
    rlimit low = before;
    low.rlim_cur = 1;
    if (setrlimit(RLIMIT_NPROC, &low) != 0) return nullptr;
    return std::unique_ptr<ThreadLimit>(new ThreadLimit(before));
  }

  // Threads start again.
  bool Lift() { return setrlimit(RLIMIT_NPROC, &before_) == 0; }

 private:
  explicit ThreadLimit(rlimit before) : before_(before) {}
  rlimit before_;
};

}  // namespace tovu::testsupport
