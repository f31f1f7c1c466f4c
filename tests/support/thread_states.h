// What the kernel says the threads of this process are doing: for tests of
// calls that must wake a waiter ("a Close reaches a reader blocked in
// Read"), and for tests that go on once the process has settled.
//
//   testsupport::ThreadMark reader;
//   base::Task t([&] {
//     reader.Here();               // on the thread, just before the call
//     got = r->ReadBytes();        // blocks until the test closes
//   });
//   EXPECT_TRUE(reader.WaitAsleep());
//   b->CloseWithError(boom);
//
// A thread asleep (any state but R in /proc/self/task/<tid>/stat) waits for
// something; one that is only preempted stays runnable. Once Here() has been
// called, the first sleep of the thread is taken for the wait of the call
// that follows; WaitOthersAsleep takes a moment when no other thread of the
// process can run for the end of what they were doing. Both read a state
// and never decide what a test asserts: an assertion must also hold when a
// thread slept somewhere else first (a contended lock), or had already
// returned (a thread of the thread cache sleeps again, idle). They make the
// path of a woken waiter the usual one, however loaded the machine is.
//
// Thread safety: ThreadMark::Here() on the marked thread, WaitAsleep() on
// any one other; WaitOthersAsleep() on any thread.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace tovu::testsupport {

namespace detail {

// Whether thread tid of this process is asleep; a thread that has ended is.
inline bool ThreadAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  return line[close + 2] != 'R';
}

inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Polls `cond` every millisecond until it holds or `patience` has passed.
template <class Cond>
bool PollFor(std::chrono::milliseconds patience, Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace detail

class ThreadMark {
 public:
  // On the thread to wait for: marks it.
  void Here() { tid_.store(detail::ThisThread(), std::memory_order_release); }

  // Waits until the marked thread has called Here() and then sleeps (or has
  // ended); false when that did not happen within `patience`.
  bool WaitAsleep(std::chrono::milliseconds patience = std::chrono::seconds(30)) const {
    return detail::PollFor(patience, [this] {
      const pid_t tid = tid_.load(std::memory_order_acquire);
      return tid != 0 && detail::ThreadAsleep(tid);
    });
  }

 private:
  std::atomic<pid_t> tid_{0};
};

// Waits until every thread of the process but the calling one sleeps at
// once; false when that did not happen within `patience`.
inline bool WaitOthersAsleep(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  const pid_t self = detail::ThisThread();
  return detail::PollFor(patience, [self] {
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return false;
    bool all = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
      if (tid != self && !detail::ThreadAsleep(tid)) {
        all = false;
        break;
      }
    }
    closedir(d);
    return all;
  });
}

}  // namespace tovu::testsupport
