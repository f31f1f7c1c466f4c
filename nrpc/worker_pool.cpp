#include "nrpc/worker_pool.h"

#include "base/signal.h"
#include "base/task.h"
#include "logger/standard_log.h"

namespace tovu::nrpc {

namespace {

constexpr std::string_view kTooManyPending = "too many pending requests";
constexpr std::string_view kNoWorker = "No worker available";
constexpr std::string_view kShuttingDown = "Worker pool shutting down";
// How long one wait of Serve's receiving lasts; it ends at once when the
// subscription ends, so this only bounds the wait between two looks.
constexpr base::Duration kReceiveWait = std::chrono::hours(1);

}  // namespace

base::Result<std::shared_ptr<WorkerPool>> WorkerPool::New(const base::ContextPtr& ctx, uint64_t size,
                                                         uint64_t max_pending, base::Duration max_pending_duration) {
  auto pool = std::make_shared<WorkerPool>(Private{}, ctx, size, max_pending, max_pending_duration);
  if (base::Error err = pool->Start(size)) {
    // What started waits for a request or a stop signal: closing ends it.
    pool->Close(base::Duration::zero());
    return base::Fail(base::Errorf("cannot start the worker pool: %s", err));
  }
  return pool;
}

WorkerPool::WorkerPool(Private, const base::ContextPtr& ctx, uint64_t size, uint64_t max_pending,
                       base::Duration max_pending_duration)
    : workers_waiting_(static_cast<std::ptrdiff_t>(size)),
      max_pending_(max_pending),
      max_pending_duration_(max_pending_duration) {
  auto [c, cancel] = base::WithCancel(ctx != nullptr ? ctx : base::Context::Background());
  ctx_ = std::move(c);
  cancel_ = std::move(cancel);
  queue_.emplace(static_cast<size_t>(max_pending));
}

base::Error WorkerPool::Start(uint64_t size) {
  base::Chan<ReqPtr> queue = *queue_;
  auto scheduler = base::Task::Start([this] { RunScheduler(); });
  if (!scheduler) return scheduler.error();
  scheduler_ = std::move(*scheduler);
  // With a queue of capacity 0 a request is taken only while the scheduler
  // blocks waiting for one: a pool whose scheduler had not reached that wait
  // yet would refuse the first requests although it is idle.
  queue.WaitReceiver();
  workers_.reserve(static_cast<size_t>(size));
  for (uint64_t i = 0; i < size; ++i) {
    auto worker = base::Task::Start([this] { RunWorker(); });
    // The workers started so far are counted in size_, so that Close sends
    // each of them its stop signal; the latch is not waited for.
    if (!worker) return worker.error();
    workers_.push_back(std::move(*worker));
    std::lock_guard<std::mutex> lock(mu_);
    ++size_;
  }
  // Likewise a request offered before any worker waits would wait out its
  // pending time on a slow machine and be refused "No worker available".
  workers_waiting_.wait();
  return nullptr;
}

WorkerPool::~WorkerPool() {
  Close(base::Duration::zero());
  cancel_();
}

base::Error WorkerPool::QueueRequest(std::shared_ptr<ServedRequest> req) {
  return Queue(std::move(req), false).err;
}

WorkerPool::Queued WorkerPool::Queue(ReqPtr req, bool may_run_here) {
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
      if (waiting_.load() == 0 && schedule_.TrySend(may_run_here ? Job{nullptr, true} : Job{req, false})) {
        handed = true;
      } else {
        ++waiting_;
        queue = queue_;
        deadline = req->CreatedAt() + max_pending_duration_;
      }
    }
  }
  // A request handed straight to a worker is set up by that worker, as the
  // first step of its run: set up here, the subscription's write would hold
  // the request's lock while the worker, just woken, waits for it, and a
  // second wake-up would come on every request's path.
  if (handed) return {may_run_here, nullptr};
  if (queue.has_value()) {
    // The scheduler is waiting for a request, or at most between two
    // hand-offs: the request waits for it to come back (bounded by the
    // request's pending time). A closed queue refuses.
    if (queue->TrySend(req) || queue->SendUntil(req, deadline)) {
      req->SetupStreamedReply();
      return {};
    }
    --waiting_;
    --taken_;
  }
  return {false, req->SendTooBusy(kTooManyPending)};
}

base::Error WorkerPool::Serve(SubscriptionPtr sub, Take take) {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return base::Error::New("the worker pool is closed");
  serve_sub_ = std::move(sub);
  take_ = std::move(take);
  auto receiver = base::Task::Start([this] {
    if (Receive()) Work();
  });
  if (!receiver) {
    serve_sub_.reset();
    take_ = nullptr;
    return base::Errorf("cannot start the worker pool's receiving: %s", receiver.error());
  }
  receiver_ = std::move(*receiver);
  return nullptr;
}

bool WorkerPool::Receive() {
  for (;;) {
    base::Result<Msg> m = serve_sub_->NextMsg(kReceiveWait);
    if (!m) {
      if (m.error() == ErrTimeout || m.error() == ErrSlowConsumer) continue;
      // Unsubscribed (Close), or the connection closed: nothing more comes.
      receiving_ended_.Close();
      return false;
    }
    ReqPtr req = take_(*m);
    if (req == nullptr) continue;
    Queued queued = Queue(req, true);
    if (queued.run_here) {
      // A worker receives now; this thread is the worker of this request.
      req->RunAndReply([this] { --taken_; });
      return true;
    }
    if (queued.err) logger::StandardLogf("nrpc: Error queuing the request: %s", queued.err);
  }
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
        if (schedule_.SendUntil(Job{*req, false}, deadline)) {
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
  Work();
}

void WorkerPool::Work() {
  while (std::optional<Job> job = schedule_.Recv()) {
    if (job->receive) {
      if (!Receive()) return;  // the subscription ended: one thread fewer, as before Serve
      continue;
    }
    if (job->req == nullptr) return;  // a stop signal
    // The place is given back once the handler has returned, before the
    // final reply goes out, so that a caller that sends its next request
    // on the answer finds it free.
    job->req->RunAndReply([this] { --taken_; });
  }
}

bool WorkerPool::StopWorkers(std::optional<base::TimePoint> until) {
  // The lock stays held while the workers take their stop signals (each
  // after its current request), so that queuing waits for it.
  std::lock_guard<std::mutex> lock(mu_);
  for (; size_ > 0; --size_) {
    if (!(until.has_value() ? schedule_.SendUntil(Job{}, *until) : schedule_.Send(Job{}))) return false;
  }
  return true;
}

void WorkerPool::Close(base::Duration grace) {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  const base::TimePoint cut = base::DeadlineAfter(grace);

  // Serve's receiving ends first: its thread must not be queuing a request
  // (which takes the pool's lock) while the workers are being stopped, and
  // it leaves, so that the stop signals go to the workers alone. Its thread
  // may still be busy with a message of its own (taking it apart, holding
  // it for the scheduler, answering it): the requests in progress are cut
  // at the grace meanwhile all the same.
  if (serve_sub_ != nullptr) {
    serve_sub_->Unsubscribe();
    if (!receiving_ended_.WaitUntil(cut)) {
      cancel_();
      receiving_ended_.Wait();
    }
  }

  // The requests in progress may end by themselves until the cut. Then the
  // pool's context is cancelled, so that one that waits on it returns, and
  // the rest of the stop signals go out without a deadline. Ending the
  // context runs the endings of the requests' contexts (publishes,
  // unsubscriptions): it runs on this thread, without the pool's lock,
  // never on the timer thread, and needs no thread of its own.
  if (!StopWorkers(cut)) {
    cancel_();
    StopWorkers(std::nullopt);
  }

  std::optional<base::Chan<ReqPtr>> queue;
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

  // Every worker has taken its stop signal; the scheduler ends once it has
  // finished with a request it was offering (at that request's deadline at
  // the latest) and found the queue closed.
  for (base::Task& w : workers_) w.Join();
  receiver_.Join();
  scheduler_.Join();
  schedule_.Close();
  // What Serve was given goes now: the maker of requests may hold the pool
  // (a handler queues to it), which would otherwise never be let go.
  take_ = nullptr;
  serve_sub_.reset();
  // Nothing of the pool runs any more; what still works on its context (a
  // processing that outlived its request) ends with it.
  cancel_();
}

}  // namespace tovu::nrpc
