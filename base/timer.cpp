#include "base/timer.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <thread>

#include "base/format.h"

namespace tovu::base {

namespace detail {

struct TimerEntry {
  std::shared_ptr<TimerState> timer;
  uint64_t gen;
};
using TimerQueue = std::multimap<TimePoint, TimerEntry>;

struct TimerState {
  explicit TimerState(Timer::Callback f) : fn(std::move(f)) {}

  const Timer::Callback fn;
  // Changed only under the core's lock; read by Fired() without it.
  std::atomic<uint64_t> gen{0};
  // Guarded by the core's lock.
  bool armed = false;
  bool running = false;
  // StopAndWait calls waiting for the running callback: while any waits,
  // armings are ignored, so the callback cannot outlive the wait by a re-arm.
  int waiting = 0;
  TimerQueue::iterator pos;
};

struct TimerCore {
  std::mutex mu;
  std::condition_variable wake;  // the service thread: the queue changed, or stop
  std::condition_variable idle;  // a callback returned, or the thread ended
  // All guarded by mu.
  TimerQueue queue;
  std::unique_ptr<std::thread> thread;  // started by the first arming
  std::thread::id thread_id;
  // When the service thread looks at the queue next: TimePoint::min() while
  // it is awake (it looks again before it sleeps), else when its sleep ends.
  // An arming that is due no earlier needs no wake-up.
  TimePoint looks_at = TimePoint::min();
  bool stopping = false;
  bool exited = false;
  bool is_default = false;
};

namespace {

// Runs one callback; an exception it lets out is reported and goes no
// further: it would end the process, and with it every other timer.
void RunCallback(TimerState& t, uint64_t gen) {
  try {
    t.fn(gen);
  } catch (const std::exception& e) {
    std::fputs(Sprintf("timer callback failed: %s\n", e.what()).c_str(), stderr);
  } catch (...) {
    std::fputs("timer callback failed: unknown exception\n", stderr);
  }
}

void RunTimers(std::shared_ptr<TimerCore> core) {
  std::unique_lock<std::mutex> lock(core->mu);
  while (!core->stopping) {
    if (core->queue.empty()) {
      core->looks_at = TimePoint::max();
      core->wake.wait(lock);
      core->looks_at = TimePoint::min();
      continue;
    }
    auto it = core->queue.begin();
    if (TimePoint due = it->first; due > Clock::now()) {
      // A copy: the entry may be erased while the thread sleeps.
      core->looks_at = due;
      core->wake.wait_until(lock, due);
      core->looks_at = TimePoint::min();
      continue;
    }
    std::shared_ptr<TimerState> t = std::move(it->second.timer);
    uint64_t gen = it->second.gen;
    core->queue.erase(it);
    t->armed = false;
    t->running = true;
    lock.unlock();
    RunCallback(*t, gen);
    lock.lock();
    t->running = false;
    core->idle.notify_all();
    lock.unlock();
    // The last reference may go here, and with it the callback and what it
    // holds (a context, say, whose destructor uses timers): never under mu.
    t.reset();
    lock.lock();
  }
  core->exited = true;
  core->idle.notify_all();
}

}  // namespace

// A service thread that could not be joined at exit: kept reachable so that
// it is neither destroyed while joinable nor reported as a leak. (External
// linkage, so that the store is not optimised away.)
std::thread* abandoned_thread = nullptr;

}  // namespace detail

TimerService::TimerService() : core_(std::make_shared<detail::TimerCore>()) {}

TimerService::TimerService(DefaultTag) : TimerService() { core_->is_default = true; }

TimerService::~TimerService() {
  // How long the process-wide service waits at exit for a running callback.
  constexpr auto kExitGrace = std::chrono::seconds(2);
  detail::TimerQueue dropped;  // destroyed last, outside the lock
  std::unique_ptr<std::thread> thread;
  {
    std::unique_lock<std::mutex> lock(core_->mu);
    core_->stopping = true;
    for (auto& [when, entry] : core_->queue) entry.timer->armed = false;
    dropped.swap(core_->queue);
    core_->wake.notify_all();
    thread = std::move(core_->thread);
    if (!thread) return;
    bool on_own_thread = std::this_thread::get_id() == core_->thread_id;
    if (core_->is_default) {
      // At exit (possibly called by exit() from a callback), never hang.
      if (on_own_thread || !core_->idle.wait_for(lock, kExitGrace, [this] { return core_->exited; })) {
        detail::abandoned_thread = thread.release();
        return;
      }
    } else {
      if (on_own_thread) {
        std::fprintf(stderr, "TimerService destroyed from one of its own callbacks\n");
        std::abort();
      }
      core_->idle.wait(lock, [this] { return core_->exited; });
    }
  }
  thread->join();
}

TimerService& TimerService::Default() {
  static TimerService service{DefaultTag{}};
  return service;
}

Timer::Timer(Callback fn, TimerService& service)
    : core_(service.core_), state_(std::make_shared<detail::TimerState>(std::move(fn))) {}

Timer::Timer(std::function<void()> fn, TimerService& service)
    : Timer(Callback([f = std::move(fn)](uint64_t) { f(); }), service) {}

Timer::~Timer() { StopAndWait(); }

namespace {

// Disarms t and moves it to a new generation. Needs the core's lock.
bool StopLocked(detail::TimerCore& core, detail::TimerState& t) {
  t.gen.fetch_add(1, std::memory_order_release);
  if (!t.armed) return false;
  core.queue.erase(t.pos);
  t.armed = false;
  return true;
}

}  // namespace

bool Timer::Reset(Duration d) { return ResetAt(DeadlineAfter(d)); }

bool Timer::ResetAt(TimePoint when) {
  auto& core = *core_;
  std::lock_guard<std::mutex> lock(core.mu);
  if (core.stopping || state_->waiting > 0) return false;
  bool replaced = StopLocked(core, *state_);
  uint64_t gen = state_->gen.load(std::memory_order_relaxed);
  state_->pos = core.queue.emplace(when, detail::TimerEntry{state_, gen});
  state_->armed = true;
  if (!core.thread) {
    core.thread = std::make_unique<std::thread>(detail::RunTimers, core_);
    core.thread_id = core.thread->get_id();
  } else if (when < core.looks_at) {
    // The thread sleeps past this deadline: wake it to look again. (Stopping
    // a timer never wakes it; it finds the queue changed when it looks.)
    core.looks_at = when;
    core.wake.notify_one();
  }
  return replaced;
}

bool Timer::Stop() {
  std::lock_guard<std::mutex> lock(core_->mu);
  return StopLocked(*core_, *state_);
}

bool Timer::StopAndWait() {
  std::unique_lock<std::mutex> lock(core_->mu);
  bool stopped = StopLocked(*core_, *state_);
  // On the service thread, a running callback of this timer is the caller.
  if (std::this_thread::get_id() != core_->thread_id && state_->running) {
    ++state_->waiting;
    core_->idle.wait(lock, [this] { return !state_->running; });
    --state_->waiting;
  }
  return stopped;
}

bool Timer::Fired(uint64_t gen) const { return state_->gen.load(std::memory_order_acquire) == gen; }

Ticker::Ticker(Duration period, TimerService& service)
    : period_(period), timer_([this](uint64_t gen) { OnTick(gen); }, service) {
  assert(period > Duration::zero() && "Ticker needs a positive period");
  std::lock_guard<std::mutex> lock(mu_);
  next_ = DeadlineAfter(period_);
  timer_.ResetAt(next_);
}

Ticker::~Ticker() {
  Stop();
  timer_.StopAndWait();
}

void Ticker::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  timer_.Stop();
}

void Ticker::Reset(Duration period) {
  assert(period > Duration::zero() && "Ticker needs a positive period");
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = false;
  period_ = period;
  next_ = DeadlineAfter(period_);
  timer_.ResetAt(next_);
}

void Ticker::OnTick(uint64_t gen) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || !timer_.Fired(gen)) return;
  TimePoint now = Clock::now();
  ticks_.TrySend(now);
  next_ += period_;
  if (next_ <= now) next_ = now + period_;  // fell behind: skip the missed ticks
  timer_.ResetAt(next_);
}

}  // namespace tovu::base
