// Processing-end delivery: the journal entry written before the first
// attempt and removed after a delivery, the director call, the test that
// decides whether a failure is retried, and the worker that keeps
// undelivered results and retries them with a growing delay.
#include <chrono>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/select.h"
#include "client/client.h"
#include "nrpc/errors.h"

namespace tovu {

using namespace std::chrono_literals;

namespace {

// The wait starts at 1 s and is multiplied by 16/10 after a retryable failure as long as it is
// below 300 s: 1, 1.6, 2.56 and so on up to about 281 s, then once more to about 450 s, where it
// stays. The limit ends the growth; it is not the longest wait.
constexpr base::Duration kFirstDelay = 1s;
constexpr base::Duration kDelayGrowthLimit = 300s;

// The key reads actor/process/node/processingend, so two nodes of one process have separate
// entries, and a retry reaches the entry that its first attempt wrote.
std::string JournalKey(const record::UUID& actorID, const api::ProcessingContext& context) {
  return actorID.String() + "/" + context.ProcessID.String() + "/" + context.NodeID + "/processingend";
}

// A failure that a later pass may overcome: the connection's, or a director
// too busy to take the result now.
bool Retried(const base::Error& err) {
  if (IsConnectionFailure(err)) return true;
  const nrpc::Error* rec = nrpc::AsRPCError(err);
  return rec != nullptr && rec->Type == nrpc::Error_Type::SERVERTOOBUSY;
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

base::Error Client::RawProcessingEnd(const record::UUID& actorID, const api::ProcessingContext& context,
                                     api::ActorProcessingState_Status status,
                                     const std::vector<api::LogMessage>& messages) {
  auto api = API();
  if (!api) return nrpc::ErrConnectionClosed;
  api::ActorProcessingState state;
  state.Context = context;
  state.Status = status;
  state.Messages = messages;
  return api->Director->ProcessingEnd(actorID.String(), state);
}

// Makes one delivery attempt. The first one also writes the journal entry and hands a retryable
// failure to the worker's queue. The worker calls again with first false, because it already holds
// the result and would otherwise queue it a second time. The returned bool tells whether the
// failure is of a kind that a later attempt may overcome.
std::pair<bool, base::Error> Client::TryProcessingEnd(const record::UUID& actorID, const api::ProcessingContext& context,
                                                      api::ActorProcessingState_Status status,
                                                      const std::vector<api::LogMessage>& messages, bool first) {
  const std::string key = JournalKey(actorID, context);
  if (first) {
    auto name = api::MarshalText(status);
    // A status without a text form cannot be journalled, so the result is refused before the
    // director is called. A failed journal write, by contrast, is only logged and the delivery
    // goes on.
    if (!name) {
      log_->Errorf("ProcessingEnd %s refused: %s", key, name.error());
      return {false, name.error()};
    }
    if (base::Error err = store_->Put(key, *name)) log_->Errorf("Error using persistent store: %s.", err);
  }
  base::Error err = RawProcessingEnd(actorID, context, status, messages);
  if (!err) {
    store_->Del(key);
    return {false, nullptr};
  }
  if (Retried(err)) {
    if (first) {
      ProcessingEndEntry entry{actorID, context, status, messages};
      // Without a worker (a client that only connected) nothing would take it.
      if (!worker_started_.load(std::memory_order_acquire) ||
          !processing_end_queue_.SendUntil(std::move(entry), quit_)) {
        log_->Errorf("ProcessingEnd %s not delivered, no retry runs: %s", key, err);
      }
    }
    return {true, err};
  }
  log_->Errorf("ProcessingEnd %s not delivered: %s", key, err);
  return {false, err};
}

void Client::LogWaitingAtShutdown(const std::vector<ProcessingEndEntry>& waiting) {
  for (const ProcessingEndEntry& e : waiting) {
    log_->Errorf("ProcessingEnd %s still waiting at shutdown", JournalKey(e.actorID, e.context));
  }
}

void Client::RunProcessingEndWorker() {
  std::vector<ProcessingEndEntry> waiting;
  base::Duration delay = kFirstDelay;
  std::optional<base::TimePoint> pass_at;

  auto pass = [&] {
    pass_at.reset();
    if (waiting.empty()) return;
    log_->Noticef("Attempt to send waiting ProcessingEnd(s)");
    size_t stop = waiting.size();
    std::vector<ProcessingEndEntry> kept;
    for (size_t i = 0; i < waiting.size(); ++i) {
      const ProcessingEndEntry& e = waiting[i];
      auto [retry, err] = TryProcessingEnd(e.actorID, e.context, e.status, e.messages, false);
      if (!err) {
        // A delivery brings the delay back to 1 s, so a retryable failure later in the same pass
        // is followed by a wait of 1.6 s.
        delay = kFirstDelay;
        continue;
      }
      log_->Errorf("Error calling ProcessingEnd: %s", err);
      // A retryable failure ends the pass. With A, B and C waiting, A delivered and B meeting a
      // busy director, stop becomes 1, and B and C are kept in their order. A final failure leaves
      // stop alone: its entry is dropped and the pass goes on.
      if (retry) {
        if (delay < kDelayGrowthLimit) delay = base::Duration(delay.count() * 16 / 10);
        stop = i;
        break;
      }
    }
    if (stop < waiting.size()) kept.assign(std::make_move_iterator(waiting.begin() + stop),
                                           std::make_move_iterator(waiting.end()));
    waiting = std::move(kept);
    if (!waiting.empty()) {
      log_->Errorf("Will try again in '%f' seconds", Seconds(delay));
      pass_at = base::DeadlineAfter(delay);
    }
  };

  for (;;) {
    std::optional<ProcessingEndEntry> entry;
    std::optional<bool> forced;
    base::Select sel;
    sel.Recv(processing_end_queue_, &entry).Recv(processing_end_force_, &forced).Closed(quit_);
    if (pass_at) sel.Deadline(*pass_at);
    switch (sel.Wait()) {
      case 0:
        if (!entry) break;
        // Only a result that arrives while none is waiting sets the time; later ones join the
        // planned pass instead of pushing it back.
        if (waiting.empty() && !pass_at) pass_at = base::DeadlineAfter(delay);
        waiting.push_back(std::move(*entry));
        break;
      case 1:
        // A forced pass runs without waiting for pass_at and restarts the delay from 1 s.
        delay = kFirstDelay;
        pass();
        break;
      case 2:
        // Results handed over just before quit are still waiting too.
        while (auto late = processing_end_queue_.TryRecv()) waiting.push_back(std::move(*late));
        LogWaitingAtShutdown(waiting);
        return;
      default:
        pass();
        break;
    }
  }
}

}  // namespace tovu
