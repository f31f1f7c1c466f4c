// Task and TaskGroup: owned threads that are always joined.
//
//   Task pump([this] { RunPump(); });   // starts at once
//   ...
//   quit.Close();
//   pump.Join();                         // or let the destructor join
//
//   TaskGroup events;
//   for (auto& e : list) events.Start([&e] { Walk(e); });
//   events.JoinAll();
//
// A Task runs one function on a thread of its own and joins it when it is
// destroyed (or moved over), so no thread outlives its owner and none is
// detached. Tell the function to stop (close a Signal, cancel a context,
// close a channel) before the Task goes out of scope, or the owner waits for
// it to end by itself. Joining a task from its own thread is a programming
// error and aborts.
//
// Thread safety: a Task belongs to its owner (one thread at a time).
// TaskGroup::Start and JoinAll may be called from any thread, also together,
// and Start from the group's own tasks; JoinAll from one of the group's own
// tasks would wait for itself and aborts.
#pragma once

#include <condition_variable>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovu::base {

class Task {
 public:
  // No thread.
  Task() = default;

  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Task> && std::invocable<std::decay_t<F>>)
  explicit Task(F&& fn) : thread_(std::forward<F>(fn)) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Join();
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  ~Task() { Join(); }

  // Waits until the function has returned; does nothing when there is no
  // thread or it was joined already.
  void Join() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      std::fprintf(stderr, "Task joined from its own thread\n");
      std::abort();
    }
    thread_.join();
  }

  // True while the task has a thread that was not joined yet.
  bool Joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Starts fn on a thread of its own. Tasks that have ended are joined as
  // the group goes: a task that ends joins those that ended before it, and
  // Start joins any that ended since, so a long-lived group holds the
  // threads that still run and at most one that has ended (the last to end,
  // until the next Start or JoinAll). A thread kept unjoined keeps its stack.
  template <class F>
  void Start(F&& fn) {
    std::vector<Task> ended;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended.swap(ended_);
      Entry* e = &running_.emplace_front();
      e->self = running_.begin();
      // The lock is held until the entry has its thread: the task's own end
      // takes it first, so it always finds a whole entry.
      e->task = Task([this, e, fn = std::decay_t<F>(std::forward<F>(fn))]() mutable {
        current_ = this;
        fn();
        End(e);
      });
    }
    // ended's destructor joins them, outside the lock.
  }

  // Joins every task started so far, and those started while it waits.
  void JoinAll() {
    if (current_ == this) {
      std::fprintf(stderr, "TaskGroup joined from one of its own tasks\n");
      std::abort();
    }
    for (;;) {
      std::vector<Task> batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        batch.swap(ended_);
        if (batch.empty() && running_.empty()) return;
        if (batch.empty()) {
          changed_.wait(lock, [this] { return !ended_.empty() || running_.empty(); });
          continue;
        }
      }
      for (auto& t : batch) t.Join();
    }
  }

  // How many tasks the group holds: those running and those ended but not
  // joined yet.
  std::size_t Held() {
    std::lock_guard<std::mutex> lock(mu_);
    return running_.size() + ended_.size();
  }

 private:
  struct Entry {
    Task task;
    std::list<Entry>::iterator self;
  };

  // On the ending task's own thread, after its function has returned: moves
  // its Task to the ended list and joins those that ended before it. Each
  // task joins only tasks that ended earlier, so no two wait on each other.
  void End(Entry* e) {
    std::vector<Task> earlier;
    {
      std::lock_guard<std::mutex> lock(mu_);
      earlier.swap(ended_);
      ended_.push_back(std::move(e->task));
      running_.erase(e->self);
      changed_.notify_all();
    }
    for (auto& t : earlier) t.Join();
  }

  // The group whose task runs on this thread, if any.
  static inline thread_local const TaskGroup* current_ = nullptr;

  std::mutex mu_;
  std::condition_variable changed_;
  std::list<Entry> running_;
  std::vector<Task> ended_;
};

}  // namespace tovu::base
