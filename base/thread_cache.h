// ThreadCache: owned threads kept for reuse, so that starting a job costs a
// hand-over instead of a thread's creation and join.
//
//   ThreadCache::Default().Run([this] { Work(); });
//
// Run hands the job to an idle thread of the cache, or starts a new thread
// when none is idle: a job is never queued behind another, since jobs may
// block for as long as they like and a bounded pool could wait for itself.
// When its job has returned, a thread destroys the job (and with it what the
// job holds), then waits idle for the next one. At most max_idle threads stay
// idle, each for at most idle_time; a thread that leaves joins the ones that
// left before it, and Run and the cache's end join the rest, so no thread is
// detached and none stays unjoined for long.
//
// Run does not tell when the job ends; Task (base/task.h) does, and is what
// code uses. The cache's end stops the idle threads and waits for the jobs
// that still run, then joins every thread. The process-wide cache ends at
// exit and waits for running jobs a bounded time only; a job that starts
// another during or after that still gets a thread of its own.
//
// Thread safety: Run and the counts may be called from any thread, also from
// the cache's own jobs. Destroying a cache from one of its own jobs aborts
// (it would wait for itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"

namespace tovu::base {

namespace detail {
struct ThreadCacheCore;
}

class ThreadCache {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    // How many threads may wait idle at once; a thread whose job ends when
    // that many wait leaves at once.
    std::size_t max_idle = 8;
    // How long an idle thread waits for a job before it leaves.
    Duration idle_time = std::chrono::seconds(5);
  };

  ThreadCache();
  explicit ThreadCache(Options options);
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;
  // Stops the idle threads, waits for the jobs that run to return, and joins
  // every thread.
  ~ThreadCache();

  // The process-wide cache, ended at exit.
  static ThreadCache& Default();

  // Runs job on a thread of the cache. Once the job is destroyed, `then` (if
  // any) runs on the same thread, after the thread has gone idle (or decided
  // to leave): one waiting for the job's end and starting another at once
  // finds the thread ready to take it. Throws std::system_error only when a
  // thread was needed and could not be started: the job and `then` are
  // destroyed without having run, and the cache is as it was before.
  void Run(Job job, Job then = nullptr);

  // Makes the threads that wait idle now leave, and joins them and those
  // that left before. For what frees a thread's memory of its own only when
  // the thread ends before it (the NATS client at exit, say).
  void EndIdle();

  // Sets a function that the threads of every cache call after each job,
  // once the job is destroyed: a library that keeps memory per thread (its
  // error state, say) frees it there. A thread that ends later, after the
  // library has closed, then leaves nothing behind: one that was running a
  // job when EndIdle was called, or one that left idle on its own then.
  // One function for the process (the last one set); may be called from
  // any thread.
  static void SetJobEndRelease(void (*release)());

  // Threads the cache has started so far.
  std::uint64_t Started() const;
  // Threads waiting idle now.
  std::size_t Idle() const;
  // Threads that have not left yet (running a job or idle).
  std::size_t Alive() const;
  const Options& options() const;

 private:
  struct DefaultTag {};
  struct AtExit;
  explicit ThreadCache(DefaultTag);
  void Shutdown();

  bool is_default_ = false;
  std::shared_ptr<detail::ThreadCacheCore> core_;
};

}  // namespace tovu::base
