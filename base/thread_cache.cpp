#include "base/thread_cache.h"

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tovu::base {

namespace detail {

struct CachedThread {
  std::thread thread;  // stored by Run once started; moved to `left` when the thread leaves
  std::condition_variable wake;
  // Guarded by the core's lock.
  ThreadCache::Job job;  // handed over by Run while the thread waits idle
  ThreadCache::Job then;
  bool has_job = false;
  bool told_to_leave = false;  // taken off the idle list by EndIdle
  bool gone = false;           // left before Run could store its handle
  std::list<CachedThread>::iterator self;
};

struct ThreadCacheCore {
  explicit ThreadCacheCore(ThreadCache::Options o) : options(o) {}

  const ThreadCache::Options options;
  mutable std::mutex mu;
  std::condition_variable changed;  // a thread left
  // All guarded by mu.
  std::list<CachedThread> threads;    // every thread that has not left
  std::vector<CachedThread*> idle;    // the most recently idle last: it takes the next job
  std::vector<std::thread> left;      // threads that left, not joined yet
  std::uint64_t started = 0;
  std::size_t told_to_leave = 0;  // idle threads EndIdle told to leave that have not left yet
  bool stopping = false;
};

// Threads of the process-wide cache that could not be joined at exit: the
// core is kept reachable, so that none of its threads is destroyed while
// joinable nor reported as a leak. (External linkage, so that the store is
// not optimised away.)
std::shared_ptr<ThreadCacheCore>* abandoned_thread_cache = nullptr;

namespace {

// The core whose thread this is, if any.
thread_local const ThreadCacheCore* t_cache = nullptr;

// What SetJobEndRelease set, if anything.
std::atomic<void (*)()> g_job_end_release{nullptr};

void JoinAll(std::vector<std::thread>& threads) {
  for (std::thread& t : threads) t.join();
}

// On a thread that will run no more jobs: hands its handle to the next
// thread to leave (or to Run, or to the cache's end) and joins those that
// left before it. Each thread joins only threads that left earlier, so no
// two wait on each other.
void Leave(ThreadCacheCore& core, CachedThread* self) {
  std::vector<std::thread> earlier;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    earlier.swap(core.left);
    if (self->told_to_leave) --core.told_to_leave;
    if (self->thread.joinable()) {
      core.left.push_back(std::move(self->thread));
      core.threads.erase(self->self);
    } else {
      self->gone = true;  // Run has not stored the handle yet; it finishes the leave
    }
    core.changed.notify_all();
  }
  JoinAll(earlier);
}

void Work(std::shared_ptr<ThreadCacheCore> core, CachedThread* self, ThreadCache::Job job, ThreadCache::Job then) {
  t_cache = core.get();
  std::unique_lock<std::mutex> lock(core->mu, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before its end is told
    // OpenSSL's error queue is per thread: errors a job left in it would be
    // lent to the next one's report. (A signal mask a job changed is left as
    // it is: unblocking would deliver what the job chose to keep pending,
    // a SIGPIPE of a write that failed instead, say.)
    ERR_clear_error();
    if (void (*release)() = g_job_end_release.load(std::memory_order_acquire)) release();
    lock.lock();
    const bool stay = !core->stopping && core->idle.size() < core->options.max_idle;
    if (stay) core->idle.push_back(self);
    lock.unlock();
    if (then) {
      then();
      then = nullptr;
    }
    if (!stay) break;
    lock.lock();
    self->wake.wait_until(lock, DeadlineAfter(core->options.idle_time),
                          [&] { return self->has_job || self->told_to_leave || core->stopping; });
    if (self->has_job) {
      // Run took it off the idle list.
      job = std::move(self->job);
      then = std::move(self->then);
      self->has_job = false;
      lock.unlock();
      continue;
    }
    // Idle for long enough, told to leave, or the cache ends.
    if (!self->told_to_leave) core->idle.erase(std::find(core->idle.begin(), core->idle.end(), self));
    lock.unlock();
    break;
  }
  Leave(*core, self);
}

}  // namespace
}  // namespace detail

struct ThreadCache::AtExit {
  ThreadCache* cache;
  ~AtExit() { cache->Shutdown(); }
};

ThreadCache::ThreadCache() : ThreadCache(Options{}) {}

ThreadCache::ThreadCache(Options options) : core_(std::make_shared<detail::ThreadCacheCore>(options)) {}

ThreadCache::ThreadCache(DefaultTag) : ThreadCache(Options{}) { is_default_ = true; }

ThreadCache::~ThreadCache() {
  if (detail::t_cache == core_.get()) {
    std::fprintf(stderr, "ThreadCache destroyed from one of its own jobs\n");
    std::abort();
  }
  Shutdown();
}

void ThreadCache::Shutdown() {
  // How long the process-wide cache waits at exit for jobs that still run.
  constexpr auto kExitGrace = std::chrono::seconds(2);
  detail::ThreadCacheCore& core = *core_;
  std::vector<std::thread> left;
  bool all_left = false;
  {
    std::unique_lock<std::mutex> lock(core.mu);
    if (core.stopping) return;
    core.stopping = true;
    for (detail::CachedThread* t : core.idle) t->wake.notify_one();
    if (is_default_) {
      // At exit (possibly called by exit() from a job), never hang: a
      // thread of the cache's own cannot leave before this returns.
      const std::size_t own = detail::t_cache == core_.get() ? 1 : 0;
      all_left = core.changed.wait_for(lock, kExitGrace, [&] { return core.threads.size() <= own; }) && own == 0;
    } else {
      core.changed.wait(lock, [&] { return core.threads.empty(); });
      all_left = true;
    }
    left.swap(core.left);
  }
  detail::JoinAll(left);
  if (!all_left) detail::abandoned_thread_cache = new std::shared_ptr<detail::ThreadCacheCore>(core_);
}

ThreadCache& ThreadCache::Default() {
  // Never destroyed, only shut down at exit: a job that still runs then, or
  // a library's thread, may start another job afterwards, and gets a thread
  // of its own.
  static ThreadCache* const cache = new ThreadCache(DefaultTag{});
  static const AtExit at_exit{cache};
  return *cache;
}

void ThreadCache::Run(Job job, Job then) {
  detail::ThreadCacheCore& core = *core_;
  std::vector<std::thread> ended;
  std::list<detail::CachedThread>::iterator t;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    if (!core.idle.empty()) {
      detail::CachedThread* idle = core.idle.back();
      core.idle.pop_back();
      idle->job = std::move(job);
      idle->then = std::move(then);
      idle->has_job = true;
      // Under the lock: once it has the job the thread may run it, end and
      // leave, and take its entry along.
      idle->wake.notify_one();
      return;
    }
    ended.swap(core.left);
    t = core.threads.emplace(core.threads.end());
    t->self = t;
    ++core.started;
  }
  detail::JoinAll(ended);
  std::thread thread;
  try {
    thread = std::thread(detail::Work, core_, &*t, std::move(job), std::move(then));
  } catch (...) {
    // No thread: the entry goes, the count of threads started is as before,
    // and the job and `then` (destroyed by the failed start) never run.
    std::lock_guard<std::mutex> lock(core.mu);
    core.threads.erase(t);
    --core.started;
    core.changed.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> lock(core.mu);
  if (t->gone) {
    core.left.push_back(std::move(thread));
    core.threads.erase(t);
    core.changed.notify_all();
  } else {
    t->thread = std::move(thread);
  }
}

void ThreadCache::SetJobEndRelease(void (*release)()) {
  detail::g_job_end_release.store(release, std::memory_order_release);
}

void ThreadCache::EndIdle() {
  detail::ThreadCacheCore& core = *core_;
  std::vector<std::thread> left;
  {
    std::unique_lock<std::mutex> lock(core.mu);
    for (detail::CachedThread* t : core.idle) {
      t->told_to_leave = true;
      t->wake.notify_one();
    }
    core.told_to_leave += core.idle.size();
    core.idle.clear();
    core.changed.wait(lock, [&] { return core.told_to_leave == 0; });
    left.swap(core.left);
  }
  detail::JoinAll(left);
}

const ThreadCache::Options& ThreadCache::options() const { return core_->options; }

std::uint64_t ThreadCache::Started() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->started;
}

std::size_t ThreadCache::Idle() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->idle.size();
}

std::size_t ThreadCache::Alive() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->threads.size();
}

}  // namespace tovu::base
