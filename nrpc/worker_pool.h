// WorkerPool: runs served requests (server.h) on a fixed number of worker
// tasks, with a bounded wait for a free worker.
//
//   auto pool = std::make_shared<nrpc::WorkerPool>(base::Context::Background(), 1, 0, 1s);
//   if (base::Error err = pool->QueueRequest(req)) { ... }   // never waits for a worker
//   ...
//   pool->Close(1s);                                          // joins every task
//
// A request that finds nothing queued ahead of it and a worker waiting goes
// to that worker at once. Otherwise a scheduler task takes queued requests
// one by one and offers each to the workers until its deadline, its arrival
// plus `max_pending_duration`; a request that no worker takes by then is
// answered SERVERTOOBUSY "No worker available". While the scheduler offers
// a request it takes no other from the queue, which holds at most
// `max_pending` requests. A request finds room while the queue and the
// scheduler together hold fewer than max_pending + 1; if the scheduler is
// just between two hand-offs, the request waits for it (at most until its
// deadline). A request that finds no room is answered
// "too many pending requests" at once. The program's pools have one worker,
// max_pending 0 and 1 s: one request runs, one more waits at most 1 s.
//
// Requests run with the pool's context as base context (Context()); Close()
// cancels it only when its time-out passes before the tasks have ended.
// Close waits for running requests to finish and answer, answers the
// requests still queued "Worker pool shutting down", and afterwards every
// request gets "too many pending requests". The destructor closes a pool
// that is still open (time-out 0).
//
// Thread safety: QueueRequest may be called from any thread; Close from one
// thread (a second call returns at once). While Close stops the workers it
// holds the pool's lock, so a QueueRequest made meanwhile waits until every
// worker has finished its current request.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/server.h"

namespace tovu::nrpc {

class WorkerPool {
 public:
  // Starts the scheduler and `size` workers; returns once each waits for
  // its first request.
  WorkerPool(const base::ContextPtr& ctx, uint64_t size, uint64_t max_pending, base::Duration max_pending_duration);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The base context of the requests run by this pool.
  const base::ContextPtr& Context() const { return ctx_; }

  // Queues a request without waiting for a worker (it may wait, bounded by
  // its pending time, for the scheduler to come back between two hand-offs). When the pool cannot take
  // it, the request is answered "too many pending requests" and the error of
  // publishing that answer, if any, is returned.
  base::Error QueueRequest(std::shared_ptr<ServedRequest> req);

  // Stops the workers (each after its current request), answers what is
  // still queued, and returns once the scheduler and every worker have
  // ended; the pool's context is cancelled if that takes longer than
  // `timeout`.
  void Close(base::Duration timeout);

 private:
  using ReqPtr = std::shared_ptr<ServedRequest>;

  void RunScheduler();
  void RunWorker();

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Hand-off from the scheduler to the workers; a null request tells one
  // worker to stop.
  const base::Chan<ReqPtr> schedule_{0};
  // Counted down by each worker when it first waits for a request.
  std::latch workers_waiting_;
  // Requests taken by QueueRequest and not yet taken by a worker or refused
  // by the scheduler (in the queue or in the scheduler's hands). Atomic: a
  // worker gives its place back while Close may hold mu_.
  std::atomic<uint64_t> accepted_{0};

  std::mutex mu_;
  // Guarded by mu_. The queue is absent once the pool is closed.
  std::optional<base::Chan<ReqPtr>> queue_;
  uint64_t size_ = 0;
  uint64_t max_pending_;
  base::Duration max_pending_duration_;

  std::mutex close_mu_;  // serialises Close
  bool closed_ = false;  // guarded by close_mu_
  base::Task scheduler_;
  std::vector<base::Task> workers_;
};

}  // namespace tovu::nrpc
