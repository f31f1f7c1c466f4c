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
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/patience.h"

namespace tovu::testsupport {

// The kernel's number of the calling thread (its /proc/self/task entry).
inline pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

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

// Whether thread tid sleeps, and how often it has left the processor so far
// (voluntary and not); false when it has ended or cannot be read.
inline bool SleepsWithSwitches(pid_t tid, uint64_t* switches) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  bool asleep = false, seen_state = false;
  uint64_t total = 0;
  int counts = 0;
  while (std::getline(status, line)) {
    if (line.rfind("State:", 0) == 0) {
      const auto at = line.find_first_not_of(" \t", 6);
      seen_state = at != std::string::npos;
      asleep = seen_state && line[at] != 'R';
    } else if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      ++counts;
    }
  }
  *switches = total;
  return seen_state && counts == 2 && asleep;
}

// Reads every thread of the process but `self`: true when each sleeps,
// with its count of switches in `switches`.
inline bool OthersAsleep(pid_t self, std::map<pid_t, uint64_t>* switches) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return false;
  bool all = true;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    if (tid == self) continue;
    uint64_t n = 0;
    if (!SleepsWithSwitches(tid, &n)) {
      all = false;
      break;
    }
    (*switches)[tid] = n;
  }
  closedir(d);
  return all;
}

}  // namespace detail

class ThreadMark {
 public:
  // On the thread to wait for: marks it.
  void Here() { tid_.store(ThisThread(), std::memory_order_release); }

  // Waits until the marked thread has called Here() and then sleeps (or has
  // ended); false when that did not happen within `patience`.
  bool WaitAsleep(std::chrono::milliseconds patience = kPatience) const {
    return Eventually(
        [this] {
          const pid_t tid = tid_.load(std::memory_order_acquire);
          return tid != 0 && detail::ThreadAsleep(tid);
        },
        patience);
  }

 private:
  std::atomic<pid_t> tid_{0};
};

// Waits until every thread of the process but the calling one sleeps at
// once; false when that did not happen within `patience`. The threads are
// read one after another, so one scan alone could see a thread asleep that
// is woken a moment later by one read after it, just before that one goes
// to sleep: the moment is taken only when a second scan finds the same
// threads asleep with the same counts of context switches, that is none of
// them has run in between.
inline bool WaitOthersAsleep(std::chrono::milliseconds patience = kPatience) {
  const pid_t self = ThisThread();
  std::map<pid_t, uint64_t> before;  // switches of each thread, all asleep
  return Eventually(
      [self, &before] {
        std::map<pid_t, uint64_t> now;
        if (!detail::OthersAsleep(self, &now)) {
          before.clear();
          return false;
        }
        const bool settled = !before.empty() && now == before;
        before = std::move(now);
        return settled || before.empty();
      },
      patience);
}

}  // namespace tovu::testsupport
