// WorkerPool: runs served requests (server.h) on a fixed number of worker
// tasks, with a bounded wait for a free worker.
//
//   auto pool = nrpc::WorkerPool::New(base::Context::Background(), 1, 0, 1s);
//   if (!pool) return pool.error();                           // no thread could be started
//   if (base::Error err = (*pool)->QueueRequest(req)) { ... } // never waits for a worker
//   ...
//   (*pool)->Close(nrpc::WorkerPool::kCloseGrace);            // joins every task
//
// Or the pool receives the requests itself (Serve), from a synchronous
// subscription, as the actor runtime has it:
//   (*pool)->Serve(sub, [handler](const nrpc::Msg& m) { return handler->Take(m); });
// Its threads then take turns at receiving: the request of an idle pool
// runs on the thread that received it, which wakes no thread first; it is
// otherwise held or refused as below, by the receiving thread.
//
// A request that finds nothing waiting ahead of it and a worker waiting goes
// to that worker at once; that worker sets up its streamed reply (keep-alive,
// heartbeat subscription) as the first step of running it. Otherwise the
// request's streamed reply is set up as it is queued, and a scheduler task
// takes queued requests one by one and offers each to the workers until its
// deadline, its arrival plus `max_pending_duration`; a request that no worker
// takes by then is answered SERVERTOOBUSY "No worker available". While the
// scheduler offers a request it takes no other from the queue, which holds
// at most `max_pending` requests.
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
// Start: New starts the scheduler and the workers. When one of them cannot
// get a thread (a limit on the number of processes, memory exhaustion), New
// stops and joins those that did start and returns the error; it never
// throws and never waits for a task that does not exist.
//
// Close: requests run with the pool's context as base context (Context()).
// Close answers the requests still queued "Worker pool shutting down"
// (afterwards every request gets "too many pending requests") and lets the
// requests in progress finish and answer, for at most `grace` from the call
// of Close; then it cancels the pool's context, so that a request that waits
// on its context returns and answers, and waits for the workers again. A
// request whose handler ignores its context still holds Close until it
// returns: the grace bounds Close only for handlers that watch their
// context. Close cancels the pool's context in any case before it returns,
// so work that outlives its request on that context (a detached processing)
// ends with the pool. A request that the scheduler was offering when Close
// began may still be taken by a worker before its stop signal (it then runs
// within what is left of the grace); otherwise it is answered "No worker
// available" at its deadline, and Close waits for that too.
//
// Close starts no task and makes no thread: it waits, cancels and answers on
// its own thread, so it works, and the destructor with it, when no thread
// can be made. The destructor closes a pool that is still open with a grace
// of 0: the requests in progress are cut at once.
//
// Thread safety: QueueRequest may be called from any thread; Serve once, by
// the pool's owner, before it receives; Close from any thread but one of
// the pool's (a worker, or the one that receives): a call made while
// another runs waits until that one has returned, and then returns too. A
// served subscription is read by one thread at a time. While Close stops
// the workers it holds the pool's lock, so a QueueRequest made meanwhile
// waits until every worker has finished its current request (up to the
// grace, then until the cut requests have returned); a caller
// that closes a pool for good removes its source of requests first. Close
// cancels the pool's context on its own thread, without the pool's lock,
// never on the process-wide timer thread: ending it runs the endings of the
// requests' contexts, which may publish or unsubscribe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "nrpc/server.h"

namespace tovu::nrpc {

class WorkerPool {
  struct Private {};

 public:
  // The grace with which the program closes a pool for good (an actor's
  // unsubscription, at shutdown or after a lost connection): how long the
  // request in progress may still run before its context is cancelled.
  // Long enough for ordinary processing, which takes seconds (a call to the
  // bus times out after 5 s by default); short enough that a request that
  // never ends still lets a stopping program end by itself within the stop
  // time-out of a service manager (30 s is common, systemd's default is
  // 90 s), with time left for the rest of the shutdown: telling the bus
  // that the actor leaves (one call), the answer, the connection's close.
  // The pools of a program are closed one after the other, so each one that
  // holds a request that never ends adds up to this much.
  static constexpr base::Duration kCloseGrace = std::chrono::seconds(20);

  // Starts the scheduler and `size` workers; returns once each waits for
  // its first request. The error when a task could not be started; what
  // did start is then stopped and joined.
  static base::Result<std::shared_ptr<WorkerPool>> New(const base::ContextPtr& ctx, uint64_t size,
                                                       uint64_t max_pending, base::Duration max_pending_duration);

  // Made by New only.
  WorkerPool(Private, const base::ContextPtr& ctx, uint64_t size, uint64_t max_pending,
             base::Duration max_pending_duration);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Closes the pool with a grace of 0 if it is still open.
  ~WorkerPool();

  // The base context of the requests run by this pool.
  const base::ContextPtr& Context() const { return ctx_; }

  // Queues a request without waiting for a worker (it may wait, bounded by
  // its pending time, for the scheduler to come back between two
  // hand-offs). When the pool has no room for it, the request is answered
  // "too many pending requests" and the error of publishing that answer, if
  // any, is returned.
  base::Error QueueRequest(std::shared_ptr<ServedRequest> req);

  // Makes the served request of a message that Serve received, ready to be
  // queued, or answers or drops the message itself and returns null.
  using Take = std::function<std::shared_ptr<ServedRequest>(const Msg& msg)>;

  // Serves the messages of `sub`, a synchronous subscription, on the pool's
  // own threads: one thread at a time receives (NextMsg), passes each
  // message to `take` and queues the request as QueueRequest does, with one
  // difference: a request that would go straight to a waiting worker is run
  // by the receiving thread itself, after it has handed the receiving on to
  // that worker. So the request waits for no thread to wake up, and a
  // request that arrives while it runs is received, held or refused just as
  // QueueRequest would. Serve starts one more thread than the pool's size
  // (one always receives); the pool holds `sub` and `take` until Close,
  // which lets go of them (so `take` may hold the pool). Called once, before
  // anything is received, never after Close. The error when the thread
  // could not be started (nothing is received then) or the pool is closed.
  base::Error Serve(SubscriptionPtr sub, Take take);

  // Stops the workers (each after its current request), answers what is
  // still queued, and returns once the scheduler and every worker have
  // ended. A pool that serves a subscription (Serve) first unsubscribes it
  // and waits until its receiving thread has let go of it. The requests in
  // progress run on for at most `grace` from the call, also while that
  // thread is still busy with a message; then the pool's context is
  // cancelled. It is cancelled in any case before Close returns.
  void Close(base::Duration grace);

 private:
  using ReqPtr = std::shared_ptr<ServedRequest>;
  // What goes from the scheduler (or the receiving thread) to a worker: a
  // request to run, the receiving of Serve to take over, or (neither) the
  // signal to stop.
  struct Job {
    ReqPtr req;
    bool receive = false;
  };
  // How QueueRequest's decision went for a request.
  struct Queued {
    bool run_here = false;  // the caller runs it (Serve's receiving thread only)
    base::Error err;        // the error of publishing a refusal
  };

  // Starts the scheduler, then the workers one by one.
  base::Error Start(uint64_t size);
  // QueueRequest's work; with `may_run_here`, a request that would go to a
  // waiting worker is left to the caller, and the worker told to receive.
  Queued Queue(ReqPtr req, bool may_run_here);
  void RunScheduler();
  void RunWorker();
  // Runs requests given to this worker until it is told to stop, or its
  // receiving ends.
  void Work();
  // Serve's receiving, on the thread that holds it: true when this thread
  // ran a request it received (it then works on as a worker), false when
  // the subscription ended (the thread then ends).
  bool Receive();
  // Sends the stop signals still due, each once a worker takes it; false
  // when `until` passed before every worker took one.
  bool StopWorkers(std::optional<base::TimePoint> until);

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Hand-off of Jobs from the scheduler and from Serve's receiving thread to
  // the workers.
  const base::Chan<Job> schedule_{0};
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
  // Guarded by mu_. The queue is absent once the pool is closed. size_ is
  // the number of workers running and not yet told to stop.
  std::optional<base::Chan<ReqPtr>> queue_;
  uint64_t size_ = 0;
  uint64_t max_pending_;
  base::Duration max_pending_duration_;

  std::mutex close_mu_;  // serialises Close
  bool closed_ = false;  // guarded by close_mu_
  base::Task scheduler_;
  std::vector<base::Task> workers_;  // written by Start only, before the pool is shared

  // Serve's. Written by Serve, under close_mu_, before its thread starts;
  // read by the thread that receives (the receiving is handed on through
  // schedule_, which orders it) and by Close.
  SubscriptionPtr serve_sub_;
  Take take_;
  base::Task receiver_;  // the thread Serve started
  base::Signal receiving_ended_;  // closed by the thread that received last
};

}  // namespace tovu::nrpc
