#include "nrpc/worker_pool.h"

#include "base/signal.h"
#include "base/task.h"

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
  bool handed = false;  // went straight to a waiting worker
  {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t taken = taken_.load();
    // Room while fewer than size + max_pending + 1 are taken (written so
    // that it cannot overflow).
    if (queue_.has_value() && (taken < size_ || taken - size_ <= max_pending_)) {
      ++taken_;
      // With nothing waiting ahead of it, a request that finds a worker
      // waiting goes to that worker straight away: going through the
      // scheduler would only add a hand-off. TrySend never waits.
      if (waiting_.load() == 0 && schedule_.TrySend(req)) {
        handed = true;
      } else {
        ++waiting_;
        queue = queue_;
        deadline = req->CreatedAt() + max_pending_duration_;
      }
    }
  }
  if (handed) {
    req->SetupStreamedReply();
    return nullptr;
  }
  if (queue.has_value()) {
    // The scheduler is waiting for a request, or at most between two
    // hand-offs: the request waits for it to come back (bounded by the
    // request's pending time). A closed queue refuses.
    if (queue->TrySend(req) || queue->SendUntil(req, deadline)) {
      req->SetupStreamedReply();
      return nullptr;
    }
    --waiting_;
    --taken_;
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
        if (schedule_.SendUntil(*req, deadline)) {
          --waiting_;  // the worker gives its place back when the handler returns
          continue;
        }
      }
      // Given back before the answer, so that a caller that retries on it
      // finds the place free.
      --waiting_;
      --taken_;
      (*req)->SendTooBusy(kNoWorker);
    }
    // The queue was closed and drained: the pool has none any more.
  }
}

void WorkerPool::RunWorker() {
  workers_waiting_.count_down();
  while (std::optional<ReqPtr> req = schedule_.Recv()) {
    if (*req == nullptr) return;  // a stop signal
    // The place is given back once the handler has returned, before the
    // final reply goes out, so that a caller that sends its next request
    // on the answer finds it free.
    (*req)->RunAndReply([this] { --taken_; });
  }
}

void WorkerPool::Close(base::Duration timeout) {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;

  // Cuts the running requests once `timeout` has passed since Close began:
  // a request that waits on its context then returns, and the workers can
  // take their stop signals. Ending the context runs the endings of the
  // requests' contexts (publishes, unsubscriptions), so it runs on this
  // task, never on the timer thread.
  const base::TimePoint cut_at = base::DeadlineAfter(timeout);
  const base::Signal ended;
  base::Task cutter([ended, cut_at, cancel = cancel_] {
    if (!ended.WaitUntil(cut_at)) cancel();
  });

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
    while (std::optional<ReqPtr> req = queue->TryRecv()) {
      --waiting_;
      --taken_;
      (*req)->SendTooBusy(kShuttingDown);
    }
  }

  for (base::Task& w : workers_) w.Join();
  scheduler_.Join();
  ended.Close();
  cutter.Join();
  schedule_.Close();
  // Nothing of the pool runs any more; what still works on its context (a
  // processing that outlived its request) ends with it.
  cancel_();
}

}  // namespace tovu::nrpc
