#include "nrpc/worker_pool.h"

#include "base/signal.h"
#include "base/timer.h"

namespace tovu::nrpc {

namespace {

constexpr std::string_view kTooManyPending = "too many pending requests";
constexpr std::string_view kNoWorker = "No worker available";
constexpr std::string_view kShuttingDown = "Worker pool shutting down";

}  // namespace

WorkerPool::WorkerPool(const base::ContextPtr& ctx, uint64_t size, uint64_t max_pending,
                       base::Duration max_pending_duration)
    : workers_waiting_(static_cast<std::ptrdiff_t>(size)),
      max_pending_(max_pending),
      max_pending_duration_(max_pending_duration) {
  auto [c, cancel] = base::WithCancel(ctx != nullptr ? ctx : base::Context::Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
  queue_.emplace(static_cast<size_t>(max_pending));
  base::Chan<ReqPtr> queue = *queue_;
  scheduler_ = base::Task([this] { RunScheduler(); });
  // With a queue of capacity 0 a request is taken only while the scheduler
  // blocks waiting for one: a pool whose scheduler had not reached that wait
  // yet would refuse the first requests although it is idle.
  queue.WaitReceiver();
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_ = size;
    workers_.reserve(static_cast<size_t>(size));
    for (uint64_t i = 0; i < size; ++i) workers_.emplace_back([this] { RunWorker(); });
  }
  // Likewise a request offered before any worker waits would wait out its
  // pending time on a slow machine and be refused "No worker available".
  workers_waiting_.wait();
}

WorkerPool::~WorkerPool() {
  Close(base::Duration::zero());
  cancel_();
}

base::Error WorkerPool::QueueRequest(std::shared_ptr<ServedRequest> req) {
  std::optional<base::Chan<ReqPtr>> queue;
  base::TimePoint deadline;
  bool first = false;  // nothing was queued or in the scheduler's hands
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pool takes the request only while the queue and the scheduler's
    // hands have room for it: a place is reserved here and given back by the
    // worker that takes the request or by the scheduler when it refuses it.
    uint64_t n = accepted_.load();
    while (queue_.has_value() && n < max_pending_ + 1) {
      if (accepted_.compare_exchange_weak(n, n + 1)) {
        queue = queue_;
        deadline = req->CreatedAt() + max_pending_duration_;
        first = n == 0;
        break;
      }
    }
  }
  if (queue.has_value()) {
    // With nothing ahead of it, a request that finds a worker waiting goes
    // to that worker straight away: going through the scheduler would only
    // add a hand-off. Otherwise the scheduler is at most between two
    // hand-offs: the request waits for it to come back for the next one
    // (bounded by the request's pending time). A closed queue refuses.
    if ((first && schedule_.TrySend(req)) || queue->TrySend(req) || queue->SendUntil(req, deadline)) {
      req->SetupStreamedReply();
      return nullptr;
    }
    --accepted_;
  }
  return req->SendTooBusy(kTooManyPending);
}

void WorkerPool::RunScheduler() {
  for (;;) {
    std::optional<base::Chan<ReqPtr>> queue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue = queue_;
    }
    if (!queue.has_value()) return;
    while (std::optional<ReqPtr> req = queue->Recv()) {
      base::TimePoint now = base::Clock::now();
      base::TimePoint deadline;
      {
        std::lock_guard<std::mutex> lock(mu_);
        deadline = (*req)->CreatedAt() + max_pending_duration_;
      }
      if (deadline > now) {
        (*req)->SetupStreamedReply();
        if (schedule_.SendUntil(*req, deadline)) continue;  // the worker gives its place back
      }
      --accepted_;
      (*req)->SendTooBusy(kNoWorker);
    }
    // The queue was closed and drained: the pool has none any more.
  }
}

void WorkerPool::RunWorker() {
  workers_waiting_.count_down();
  while (std::optional<ReqPtr> req = schedule_.Recv()) {
    if (*req == nullptr) return;  // a stop signal
    // Given back before the request runs, so that a caller that sends its
    // next request on the answer finds the place free.
    --accepted_;
    (*req)->RunAndReply();
  }
}

void WorkerPool::Close(base::Duration timeout) {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;

  std::optional<base::Chan<ReqPtr>> queue;
  {
    // The lock stays held while the workers take their stop signals (each
    // after its current request), so that queuing waits for it.
    std::lock_guard<std::mutex> lock(mu_);
    for (; size_ > 0; --size_) schedule_.Send(nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue = std::move(queue_);
    queue_.reset();
  }
  if (queue.has_value()) {
    queue->Close();
    // What the scheduler does not take is answered here, in order.
    while (std::optional<ReqPtr> req = queue->TryRecv()) (*req)->SendTooBusy(kShuttingDown);
  }

  base::CancelFunc cancel = cancel_;
  base::Timer cancel_timer([cancel] { cancel(); });
  cancel_timer.Reset(timeout);
  for (base::Task& w : workers_) w.Join();
  scheduler_.Join();
  cancel_timer.StopAndWait();
  schedule_.Close();
}

}  // namespace tovu::nrpc
