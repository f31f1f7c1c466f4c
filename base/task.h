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
// TaskGroup::Start and JoinAll may be called from any thread, also together.
#pragma once

#include <concepts>
#include <cstdio>
#include <cstdlib>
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

  template <class F>
  void Start(F&& fn) {
    Task t(std::forward<F>(fn));
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(std::move(t));
  }

  // Joins every task started so far, and those started while it waits.
  void JoinAll() {
    for (;;) {
      std::vector<Task> batch;
      {
        std::lock_guard<std::mutex> lock(mu_);
        batch.swap(tasks_);
      }
      if (batch.empty()) return;
      for (auto& t : batch) t.Join();
    }
  }

 private:
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace tovu::base
