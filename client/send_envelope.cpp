#include "client/send_envelope.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/task.h"
#include "client/legacy_envelope_sender.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"
#include "envelope/simple_message.h"
#include "envelope/stream_message.h"

namespace tovu {

namespace {

// The first error of the send. Posting it from the walk or a pump cancels
// the cutter, so that nothing more is sent; posting the context's end only
// keeps it (the cutter's sends end with the context by themselves).
class FirstError {
 public:
  explicit FirstError(LegacyEnvelopeSender& cutter) : cutter_(cutter) {}

  void Post(const base::Error& err) {
    if (Keep(err)) cutter_.Cancel();
  }
  // Keeps err when no error came before it; true when it was kept.
  bool Keep(const base::Error& err) {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return false;
    err_ = err;
    return true;
  }
  base::Error Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  LegacyEnvelopeSender& cutter_;
  std::mutex mu_;
  base::Error err_;  // guarded by mu_
};

// What the context's end does, on the thread that ends it: keeps the
// context's error and closes the envelope with it, which ends the walk and
// every open message, and so what pumps them. Shared with the
// registration, so that an ending that runs while the send returns finds
// the envelope gone, not freed.
struct EndWatch {
  std::mutex mu;
  envelope::Envelope* env;  // guarded by mu; null once the pump is over
  FirstError* first;        // guarded by mu
};

// Hands the message's items to the cutter as they arrive, waiting for them,
// then closes its event; every error is posted to `first`.
void PumpMessage(const envelope::MessagePtr& m, const record::UUID& id, LegacyEnvelopeSender& cutter,
                 FirstError& first) {
  // Whatever the producer queued since the last call goes to the cutter at
  // once, its handles moved: one lock and one limit check per batch, not
  // per item.
  base::Error err = envelope::ForEachChunkBatch(
      *m, [&](std::vector<base::Bytes>&& items) { return cutter.AddEventItems(id, std::move(items)); });
  if (err) first.Post(err);
  if (base::Error close_err = cutter.CloseEvent(id, m->Checksum())) first.Post(close_err);
}

// StreamPump: one task that pumps every stream message of a send, however
// many are open at once.
//
// Each message added gets a watcher that puts it in the queue of changed
// messages (once: a message already queued is not queued again). The task
// takes the queue in order and looks at each message without waiting: what
// it holds goes to the cutter in one batch, and a message that still holds
// more (it came during the hand-off) goes to the back of the queue, so that
// one busy message does not hold the others up; at its end (the end mark,
// a failure, or the cutter's error) its event is closed with its checksum,
// as PumpMessage does, and its watcher removed. Every error is posted to
// `first`.
//
//   StreamPump pump(cutter, first);
//   if (base::Error err = pump.Add(m, id)) ...;   // the first starts the task
//   pump.Finish();                                 // once no message follows
//
// Thread safety: Add and Finish are called by the walk, one thread. The
// watchers run on the producers' threads and only take the queue's lock;
// the task never holds it while it reads a message or calls the cutter.
// Lock order: a message's watcher is called with no message lock held, and
// the queue's lock is taken before no other.
class StreamPump {
 public:
  StreamPump(LegacyEnvelopeSender& cutter, FirstError& first)
      : cutter_(cutter), first_(first), shared_(std::make_shared<Shared>()) {}
  ~StreamPump() { Finish(); }
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  // Pumps m, whose event was declared with id, from now on; the first call
  // starts the task. The error when the task cannot start: m is not pumped.
  base::Error Add(std::shared_ptr<envelope::StreamMessage> m, const record::UUID& id) {
    if (!task_.Joinable()) {
      auto task = base::Task::Start([this] { Run(); });
      if (!task) return task.error();
      task_ = std::move(*task);
    }
    Entry* e;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      e = &shared_->entries.emplace_back(std::move(m), id);
      ++shared_->open;
    }
    // The watcher first, then the first look: a change comes after the
    // watcher was set and calls it, or before, and that look sees it.
    e->m->SetWatcher([shared = shared_, e] { shared->Changed(e); });
    shared_->Changed(e);
    return nullptr;
  }

  // No message is added any more: waits until every message added has
  // been pumped to its end and the task has ended. Later watcher calls (a
  // producer writing on after the end) do nothing.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->finishing = true;
    }
    shared_->changed.notify_all();
    task_.Join();
    std::deque<Entry> entries;  // released after the lock
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->over = true;
    shared_->queue.clear();
    entries.swap(shared_->entries);
  }

 private:
  struct Entry {
    Entry(std::shared_ptr<envelope::StreamMessage> message, const record::UUID& event)
        : m(std::move(message)), id(event) {}
    const std::shared_ptr<envelope::StreamMessage> m;
    const record::UUID id;
    // Guarded by Shared::mu.
    bool queued = false;
    bool done = false;  // pumped to its end
  };

  // What the watchers reach: shared with them, since a producer may still
  // change a message once the send is over.
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    // Guarded by mu.
    std::deque<Entry> entries;  // every message added; a deque keeps their addresses
    std::deque<Entry*> queue;   // the changed ones, each at most once
    size_t open = 0;            // entries not done
    bool finishing = false;     // no entry is added any more
    bool over = false;          // the task has ended: entries are gone

    // The watcher of e.
    void Changed(Entry* e) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (over || e->queued || e->done) return;
        e->queued = true;
        queue.push_back(e);
      }
      changed.notify_one();
    }
  };

  enum class Look { kWaiting, kMore, kEnded };

  void Run() {
    Shared& s = *shared_;
    std::unique_lock<std::mutex> lock(s.mu);
    for (;;) {
      s.changed.wait(lock, [&] { return !s.queue.empty() || (s.finishing && s.open == 0); });
      if (s.queue.empty()) return;
      Entry* e = s.queue.front();
      s.queue.pop_front();
      // A watcher call under way when e ended may have queued it again.
      if (e->done) continue;
      e->queued = false;
      lock.unlock();
      const Look look = LookAt(*e);
      lock.lock();
      if (look == Look::kEnded) {
        e->done = true;
        --s.open;
      } else if (look == Look::kMore && !e->queued) {
        e->queued = true;
        s.queue.push_back(e);
      }
    }
  }

  // One look at e's message, without waiting (only this task reads it);
  // see the class comment.
  Look LookAt(const Entry& e) {
    envelope::StreamMessage& m = *e.m;
    // Nothing to read: the change was taken by an earlier look.
    if (!m.DataAvailable() && !m.Ended()) return Look::kWaiting;
    base::Error err;
    auto batch = m.ReadChunks();  // chunks, ErrEOF or the failure, at once
    if (batch) {
      err = cutter_.AddEventItems(e.id, std::move(*batch));
      if (!err) return m.DataAvailable() || m.Ended() ? Look::kMore : Look::kWaiting;
    } else if (batch.error() != envelope::ErrEOF) {
      err = batch.error();
    }
    if (err) first_.Post(err);
    m.SetWatcher(nullptr);
    if (base::Error close_err = cutter_.CloseEvent(e.id, m.Checksum())) first_.Post(close_err);
    return Look::kEnded;
  }

  LegacyEnvelopeSender& cutter_;
  FirstError& first_;
  const std::shared_ptr<Shared> shared_;
  base::Task task_;  // runs Run; started by the first Add
};

// Follows the message list, declaring each event on the cutter; every error
// is posted to `first`. A message is handed on only when another message
// follows it or the list is still open; the last message of a list that
// has ended is pumped on this thread, after the list was frozen, which
// spares a hand-off (and, for the common single-event output, a thread).
// Handed on, a stream message goes to the send's one StreamPump; a message
// that is complete when it comes (a SimpleMessage: reading it never waits)
// is pumped at once on this thread; a message of another type, which
// cannot be watched, gets a task of its own. Returns once every message
// has been pumped.
void Walk(envelope::Envelope& env, LegacyEnvelopeSender& cutter, FirstError& first) {
  StreamPump pump(cutter, first);
  base::TaskGroup others;
  auto start = [&](envelope::MessagePtr m, const record::UUID& id) {
    base::Error err;
    if (auto stream = std::dynamic_pointer_cast<envelope::StreamMessage>(m)) {
      err = pump.Add(std::move(stream), id);
    } else if (dynamic_cast<const envelope::SimpleMessage*>(m.get()) != nullptr) {
      PumpMessage(m, id, cutter, first);
    } else {
      err = others.Start([m = std::move(m), id, &cutter, &first] { PumpMessage(m, id, cutter, first); });
    }
    if (err) {
      // Unpumped, the message's items never reach the cutter: the envelope
      // fails, which ends the producer and the other messages.
      env.CloseWithError(err);
      first.Post(err);
    }
  };
  envelope::MessagePtr pending;  // declared, not pumped yet
  record::UUID pending_id;
  base::Error err;
  for (;;) {
    // With a message pending, only look whether the list goes on: its items
    // must not wait for the next declaration.
    auto next = env.NextMessage(pending == nullptr);
    if (!next) {
      if (next.error() != envelope::ErrEOF) err = next.error();
      break;
    }
    if (*next == nullptr) {
      start(std::move(pending), pending_id);
      pending = nullptr;
      continue;
    }
    if (pending) start(std::move(pending), pending_id);
    pending = std::move(*next);
    pending_id = pending->ID();
    if (base::Error add_err = cutter.AddEventWithID(pending_id, pending->MsgType())) {
      // Not declared: its items have nowhere to go. The envelope's failure
      // ends the producer and every message.
      pending = nullptr;
      env.CloseWithError(add_err);
      err = add_err;
      break;
    }
  }
  if (err) first.Post(err);
  cutter.FreezeEventList();
  if (pending) PumpMessage(pending, pending_id, cutter, first);
  pump.Finish();
  others.JoinAll();
}

}  // namespace

base::Error SendEnvelope(const base::ContextPtr& ctx, envelope::Envelope& env, int64_t max_size,
                         base::Duration max_delay, int64_t max_items, SendEnvelopeFunc send,
                         FragmentBoundFunc bound) {
  auto cutter = NewLegacyEnvelopeSenderWithIDs(env.ID(), {}, {}, max_size, std::move(send), ctx);
  cutter->SetMaxDelay(max_delay);
  cutter->SetMaxItems(max_items);
  cutter->SetFragmentBound(std::move(bound));
  FirstError first(*cutter);

  // The walk runs on this thread; the context's end reaches it through the
  // envelope.
  auto watch = std::make_shared<EndWatch>();
  watch->env = &env;
  watch->first = &first;
  std::function<bool()> unwatch = base::AfterFunc(ctx, [watch, ctx] {
    std::lock_guard<std::mutex> lock(watch->mu);
    if (watch->env == nullptr) return;
    watch->first->Keep(ctx->Err());
    watch->env->CloseWithError(ctx->Err());
  });

  Walk(env, *cutter, first);

  unwatch();
  {
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->env = nullptr;
    watch->first = nullptr;
  }
  if (base::Error err = first.Get()) {
    cutter->Cancel();
    return err;
  }
  return cutter->Close();
}

}  // namespace tovu
