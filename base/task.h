// Task and TaskGroup: owned threads that are always joined.
//
//   Task pump([this] { RunPump(); });   // starts at once
//   ...
//   quit.Close();
//   pump.Join();                         // or let the destructor join
//
//   auto sender = Task::Start([this] { Send(); });   // reports instead of throwing
//   if (!sender) return sender.error();
//
//   TaskGroup events;
//   for (auto& e : list) {
//     if (Error err = events.Start([&e] { Walk(e); })) return err;
//   }
//   events.JoinAll();
//
// A Task runs one function on a thread of its own and joins it when the
// Task is destroyed (or moved over), so a running function never outlives
// the Task that holds it, and none is detached. Joining waits until the
// function has returned and what it captured is destroyed. The thread comes
// from the process-wide cache of owned threads (base/thread_cache.h), which
// keeps threads that ended their task for the next one: starting a task
// costs no thread's creation while tasks come steadily. Tell the function to
// stop (close a Signal, cancel a context, close a channel) before the Task
// goes out of scope, or the owner waits for it to end by itself. Joining a
// task from its own thread is a programming error and aborts.
//
// Starting can fail when no thread can be made (a limit on the number of
// processes, memory exhaustion). Task::Start and TaskGroup::Start return the
// error; the constructor throws std::system_error (the thread cache's). In
// every case the function is destroyed without having run and nothing waits
// for it: a group that could not start a task holds no trace of it.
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
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"
#include "base/thread_cache.h"

namespace tovu::base {

namespace detail {

// What a Task's owner waits on, and the function until it has run.
class TaskState {
 public:
  virtual ~TaskState() = default;

  // On the task's thread.
  void Run() {
    running_ = this;
    RunAndDestroy();
  }

  // On the task's thread, once the function and its captures are gone.
  void End() {
    running_ = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  void Wait() {
    if (running_ == this) {
      std::fprintf(stderr, "Task joined from its own thread\n");
      std::abort();
    }
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  // Calls the function, then destroys it.
  virtual void RunAndDestroy() = 0;

  // The task this thread runs, from the call of its function until its
  // captures are destroyed; cleared after each, since threads are reused.
  static inline thread_local const TaskState* running_ = nullptr;

  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;  // guarded by mu_
};

template <class F>
class TaskStateOf final : public TaskState {
 public:
  template <class G>
  explicit TaskStateOf(G&& fn) : fn_(std::in_place, std::forward<G>(fn)) {}

 private:
  void RunAndDestroy() override {
    (*fn_)();
    fn_.reset();
  }

  std::optional<F> fn_;
};

}  // namespace detail

class Task {
 public:
  // No thread.
  Task() = default;

  // Starts fn. Throws std::system_error when no thread could be started;
  // fn is then destroyed without having run.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Task> && std::invocable<std::decay_t<F>>)
  explicit Task(F&& fn)
      : state_(std::make_shared<detail::TaskStateOf<std::decay_t<F>>>(std::forward<F>(fn))) {
    ThreadCache::Default().Run([s = state_] { s->Run(); }, [s = state_] { s->End(); });
  }

  // Starts fn; the error when no thread could be started (fn is then
  // destroyed without having run).
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Task> && std::invocable<std::decay_t<F>>)
  static Result<Task> Start(F&& fn) {
    try {
      return Task(std::forward<F>(fn));
    } catch (const std::system_error& e) {
      return Fail(Errorf("cannot start a thread: %s", e.what()));
    }
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Join();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { Join(); }

  // Waits until the function has returned and its captures are destroyed;
  // does nothing when there is no function or it was joined already.
  void Join() {
    if (!state_) return;
    state_->Wait();
    state_.reset();
  }

  // True while the task has a function that was not joined yet.
  bool Joinable() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Starts fn as a Task of its own. Tasks that have ended are joined as the
  // group goes: a task that ends joins those that ended before it, and
  // Start joins any that ended since, so a long-lived group holds the tasks
  // that still run and at most one that has ended (the last to end, until
  // the next Start or JoinAll). The error when no thread could be started:
  // fn is then destroyed without having run, and the group holds nothing
  // of it.
  template <class F>
  Error Start(F&& fn) {
    std::vector<Task> ended;
    Error err;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended.swap(ended_);
      Entry* e = &running_.emplace_front();
      e->self = running_.begin();
      // The lock is held until the entry has its thread: the task's own end
      // takes it first, so it always finds a whole entry.
      auto task = Task::Start(GroupJob<std::decay_t<F>>{InGroup(this), this, e, std::forward<F>(fn)});
      if (task) {
        e->task = std::move(*task);
      } else {
        err = task.error();
        running_.erase(e->self);
        changed_.notify_all();  // a JoinAll may wait for the group to empty
      }
    }
    // ended's destructor joins them, outside the lock.
    return err;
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

  // Marks the thread as running one of this group's tasks, from the call of
  // the task's function until its captures are destroyed; the thread runs
  // other tasks afterwards.
  class InGroup {
   public:
    explicit InGroup(const TaskGroup* group) : group_(group) {}
    InGroup(InGroup&& other) noexcept
        : group_(other.group_), entered_(std::exchange(other.entered_, false)) {}
    InGroup& operator=(InGroup&&) = delete;
    ~InGroup() {
      if (entered_) current_ = nullptr;
    }
    void Enter() {
      current_ = group_;
      entered_ = true;
    }

   private:
    const TaskGroup* group_;
    bool entered_ = false;
  };

  template <class Fn>
  struct GroupJob {
    InGroup in;  // first, so destroyed after fn
    TaskGroup* group;
    Entry* e;
    Fn fn;

    void operator()() {
      in.Enter();
      fn();
      group->End(e);
    }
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
