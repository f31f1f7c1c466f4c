// WorkerPool: runs served requests (server.h) on a fixed number of worker
// tasks, with a bounded wait for a free worker.
//
//   auto pool = std::make_shared<nrpc::WorkerPool>(base::Context::Background(), 1, 0, 1s);
//   if (base::Error err = pool->QueueRequest(req)) { ... }   // never waits for a worker
//   ...
//   pool->Close(1s);                                          // joins every task
//
// A request that finds nothing waiting ahead of it and a worker waiting goes
// to that worker at once. Otherwise a scheduler task takes queued requests
// one by one and offers each to the workers until its deadline, its arrival
// plus `max_pending_duration`; a request that no worker takes by then is
// answered SERVERTOOBUSY "No worker available". While the scheduler offers
// a request it takes no other from the queue, which holds at most
// `max_pending` requests.
//
// Room: the pool takes a request while it holds fewer than
// size + max_pending + 1 requests whose handler has not returned (running,
// handed to a worker that has not woken up yet, queued, or in the
// scheduler's hands); a request that finds no room is answered
// "too many pending requests" at once. A worker gives its place back as soon
// as the handler returns, before the final reply goes out, so a caller that
// sends its next request on the answer always finds room, and a request
// that arrives while a worker is just taking the previous one is held, not
// refused. If the scheduler is between two hand-offs, a request that found
// room waits for it to come back (at most until the request's deadline).
// The program's pools have one worker, max_pending 0 and 1 s: one request
// runs, one more waits at most 1 s, a third is refused.
//
// Requests run with the pool's context as base context (Context()). Close
// answers the requests still queued "Worker pool shutting down" (afterwards
// every request gets "too many pending requests"), waits for the running
// requests to finish and answer, and cancels the pool's context `timeout`
// after it began if they still run, so that a request that waits on its
// context returns. A request whose handler ignores its context still holds
// Close until it returns: the time-out bounds Close only for handlers that
// watch their context. Close cancels the pool's context in any case before
// it returns, so work that outlives its request on that context (a detached
// processing) ends with the pool. The destructor closes a pool that is still
// open (time-out 0).
//
// Thread safety: QueueRequest may be called from any thread; Close from one
// thread (a second call returns at once). While Close stops the workers it
// holds the pool's lock, so a QueueRequest made meanwhile waits until every
// worker has finished its current request. Close cancels the pool's
// context on its own thread or on a task it owns, never on the process-wide
// timer thread: ending it runs the endings of the requests' contexts, which
// may publish or unsubscribe.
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
  // its pending time, for the scheduler to come back between two
  // hand-offs). When the pool has no room for it, the request is answered
  // "too many pending requests" and the error of publishing that answer, if
  // any, is returned.
  base::Error QueueRequest(std::shared_ptr<ServedRequest> req);

  // Stops the workers (each after its current request), answers what is
  // still queued, and returns once the scheduler and every worker have
  // ended. The pool's context is cancelled `timeout` after the call began if
  // they have not ended by then, and in any case before it returns.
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
  // Requests the pool has taken whose handler has not returned yet; one
  // refused after it was taken (no worker in time, shutting down) is let go
  // as it is answered. Raised only under mu_; lowered without it, by a
  // worker while Close may hold mu_.
  std::atomic<uint64_t> taken_{0};
  // Of those, the ones in the queue or in the scheduler's hands, lowered by
  // the scheduler once it handed one on. A request goes straight to a
  // waiting worker only while none waits, so it never overtakes one.
  std::atomic<uint64_t> waiting_{0};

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
