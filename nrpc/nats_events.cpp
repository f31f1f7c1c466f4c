#include "nrpc/nats_events.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "nrpc/nats_status.h"

namespace tovu::nrpc::detail {

namespace {

struct Event {
  bool disconnected = false;  // else an asynchronous error
  std::string subject;
  base::Error err;
};

// The queue and thread of one connection.
struct Queue {
  uint64_t generation = 0;
  DisconnectHandler on_disconnected;
  AsyncErrorHandler on_async_error;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;  // guarded by mu
  bool lost = false;         // guarded by mu: a disconnection was queued
  bool finished = false;     // guarded by mu: no more events will come
  bool stop = false;         // guarded by mu: end now, dropping what is queued
  std::atomic<bool> done{false};  // the thread has left its loop
  std::thread thread;        // touched only under the hub's lock

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || finished || !events.empty(); });
      if (stop || events.empty()) break;
      Event e = std::move(events.front());
      events.pop_front();
      lock.unlock();
      if (e.disconnected) {
        if (on_disconnected) on_disconnected(generation);
      } else if (on_async_error) {
        on_async_error(generation, e.subject, e.err);
      }
      lock.lock();
    }
    lock.unlock();
    // What the NATS client keeps for this thread (the handlers may call it),
    // freed while the client is open: the thread may end after its close.
    nats_ReleaseThreadMemory();
    done.store(true, std::memory_order_release);
  }
};

class Hub {
 public:
  // Stops every queue (what is queued is dropped) and joins the threads;
  // later reports are dropped.
  void Shutdown() {
    std::vector<std::shared_ptr<Queue>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gone_ = true;
      for (auto& [gen, q] : queues_) all.push_back(q);
      queues_.clear();
    }
    for (auto& q : all) {
      {
        std::lock_guard<std::mutex> lock(q->mu);
        q->stop = true;
      }
      q->cv.notify_all();
      if (q->thread.joinable() && q->thread.get_id() != std::this_thread::get_id()) q->thread.join();
    }
  }

  void Register(uint64_t gen, DisconnectHandler d, AsyncErrorHandler e) {
    auto q = std::make_shared<Queue>();
    q->generation = gen;
    q->on_disconnected = std::move(d);
    q->on_async_error = std::move(e);
    // Destroyed after the lock is let go: their handlers may hold the last
    // handle of a live connection, whose close posts reports that take it.
    std::vector<std::shared_ptr<Queue>> ended;
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(ended);
    queues_[gen] = std::move(q);
  }

  // Starts the thread, also when the closed report came already: the thread
  // then runs what is queued and ends. An error when no thread can be had.
  base::Error Start(uint64_t gen) {
    std::lock_guard<std::mutex> lock(mu_);
    std::shared_ptr<Queue> q = FindLocked(gen);
    if (q == nullptr || q->thread.joinable()) return nullptr;
    try {
      q->thread = std::thread([q] { q->Run(); });
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start a thread: %s", e.what());
    }
    return nullptr;
  }

  void Discard(uint64_t gen) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      q = FindLocked(gen);
      if (q == nullptr) return;
      if (!q->thread.joinable()) queues_.erase(gen);
    }
    {
      std::lock_guard<std::mutex> lock(q->mu);
      q->stop = true;
    }
    q->cv.notify_all();
  }

  void Post(uint64_t gen, Event e) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      q = FindLocked(gen);
    }
    if (q == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->finished || q->stop) return;
      if (e.disconnected) q->lost = true;
      q->events.push_back(std::move(e));
    }
    q->cv.notify_one();
  }

  // The connection's last report: its thread ends once the queue is empty.
  // A connection that the NATS client closed without a disconnection report
  // (it does so when a write fails, the socket gone before the close) was
  // lost all the same: that is reported first.
  void Finish(uint64_t gen) {
    std::shared_ptr<Queue> q;
    {
      std::lock_guard<std::mutex> lock(mu_);
      q = FindLocked(gen);
    }
    if (q == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      if (q->finished || q->stop) return;
      if (!q->lost) q->events.push_back(Event{true, std::string(), nullptr});
      q->lost = true;
      q->finished = true;
    }
    q->cv.notify_all();
  }

 private:
  std::shared_ptr<Queue> FindLocked(uint64_t gen) {
    if (gone_) return nullptr;
    auto it = queues_.find(gen);
    return it == queues_.end() ? nullptr : it->second;
  }

  // Joins and forgets the queues whose threads have left their loops; they
  // are moved to `ended`, for the caller to destroy without the lock.
  void ReapLocked(std::vector<std::shared_ptr<Queue>>& ended) {
    for (auto it = queues_.begin(); it != queues_.end();) {
      Queue& q = *it->second;
      if (q.thread.joinable() && q.done.load(std::memory_order_acquire) &&
          q.thread.get_id() != std::this_thread::get_id()) {
        q.thread.join();
        ended.push_back(std::move(it->second));
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  bool gone_ = false;  // guarded by mu_
  // Guarded by mu_: every registered queue until its thread is joined.
  std::unordered_map<uint64_t, std::shared_ptr<Queue>> queues_;
};

// Never destroyed: the NATS client's callbacks may come as late as the exit
// handlers. Its threads are ended by ShutdownEvents.
Hub& TheHub() {
  static Hub* hub = new Hub();
  return *hub;
}

uint64_t GenerationOf(void* closure) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(closure)); }

struct Subjects {
  std::mutex mu;
  std::unordered_map<const natsSubscription*, std::string> by_sub;  // guarded by mu
};

// Never destroyed, like the hub.
Subjects& TheSubjects() {
  static Subjects* subjects = new Subjects();
  return *subjects;
}

// The reader-end signals by generation, apart from the queues: a queue may
// be gone (at exit, after its thread ended) when the closed report comes.
struct ReaderEnds {
  std::mutex mu;
  std::unordered_map<uint64_t, base::Signal> by_gen;  // guarded by mu
};

// Never destroyed, like the hub.
ReaderEnds& TheReaderEnds() {
  static ReaderEnds* ends = new ReaderEnds();
  return *ends;
}

}  // namespace

base::Signal ReaderEnded(uint64_t generation) {
  ReaderEnds& all = TheReaderEnds();
  std::lock_guard<std::mutex> lock(all.mu);
  return all.by_gen[generation];
}

void ForgetReaderEnd(uint64_t generation) {
  ReaderEnds& all = TheReaderEnds();
  std::lock_guard<std::mutex> lock(all.mu);
  all.by_gen.erase(generation);
}

uint64_t NextGeneration() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void RegisterEvents(uint64_t generation, DisconnectHandler on_disconnected, AsyncErrorHandler on_async_error) {
  TheHub().Register(generation, std::move(on_disconnected), std::move(on_async_error));
}

base::Error StartEvents(uint64_t generation) { return TheHub().Start(generation); }

void DiscardEvents(uint64_t generation) { TheHub().Discard(generation); }

void ShutdownEvents() { TheHub().Shutdown(); }

void OnDisconnectedCallback(natsConnection*, void* closure) {
  TheHub().Post(GenerationOf(closure), Event{true, std::string(), nullptr});
}

void OnClosedCallback(natsConnection*, void* closure) {
  const uint64_t gen = GenerationOf(closure);
  base::Signal ended;
  {
    ReaderEnds& all = TheReaderEnds();
    std::lock_guard<std::mutex> lock(all.mu);
    auto it = all.by_gen.find(gen);
    if (it != all.by_gen.end()) {
      ended = it->second;
      all.by_gen.erase(it);
    }
  }
  ended.Close();
  TheHub().Finish(gen);
}

void RememberSubject(natsSubscription* sub, const std::string& subject) {
  Subjects& all = TheSubjects();
  std::lock_guard<std::mutex> lock(all.mu);
  all.by_sub[sub] = subject;
}

void ForgetSubject(natsSubscription* sub) {
  Subjects& all = TheSubjects();
  std::lock_guard<std::mutex> lock(all.mu);
  all.by_sub.erase(sub);
}

void OnAsyncErrorCallback(natsConnection*, natsSubscription* sub, natsStatus s, void* closure) {
  std::string subject;
  if (sub != nullptr) {
    Subjects& all = TheSubjects();
    std::lock_guard<std::mutex> lock(all.mu);
    auto it = all.by_sub.find(sub);
    if (it != all.by_sub.end()) subject = it->second;
  }
  TheHub().Post(GenerationOf(closure), Event{false, std::move(subject), StatusError(s)});
}

}  // namespace tovu::nrpc::detail
