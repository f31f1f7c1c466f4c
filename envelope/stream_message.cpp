/*
 * Implements a queue of chunks that producers fill and readers drain, with one mutex guarding its
 * state and one condition variable for waiting readers. Additions and the end mark go through
 * FeedCollect, failures through FailLocked; both pass the change down to clones while the parent's
 * lock is held. Watchers are only gathered during that descent and run by the outermost call once
 * every lock is released.
 */
#include "envelope/stream_message.h"

#include <iterator>

#include "base/front_queue.h"
#include "envelope/chunk_reader_reader.h"
#include "envelope/errors.h"

namespace tovu::envelope {

namespace {

record::Checksum StartChecksum(const record::UUID& id, std::string_view msg_type) {
  return record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(msg_type);
}

}  // namespace

// The sum starts from the members, since the msg_type parameter has already been moved from; this
// relies on id_ and msg_type_ being declared before cur_checksum_.
StreamMessage::StreamMessage(Private, record::UUID id, std::string msg_type)
    : id_(id), msg_type_(std::move(msg_type)), cur_checksum_(StartChecksum(id_, msg_type_)) {}

std::shared_ptr<StreamMessage> StreamMessage::New(record::UUID id, std::string msg_type) {
  return std::make_shared<StreamMessage>(Private{}, id, std::move(msg_type));
}

record::Checksum StreamMessage::Checksum() {
  std::lock_guard<std::mutex> lock(mu_);
  return checksum_;
}

void StreamMessage::SetChecksum(record::Checksum c) {
  std::lock_guard<std::mutex> lock(mu_);
  checksum_ = c;
}

ChunkReaderPtr StreamMessage::ChunkReader() {
  return std::make_shared<StreamMessageChunkReader>(shared_from_this());
}

ByteReaderPtr StreamMessage::Reader() { return NewChunkReaderReader(ChunkReader()); }

MessagePtr StreamMessage::Clone() {
  // Held until the clone is registered, so no addition can fall between the copy of the queue and
  // the first one passed on. With five chunks added and two already read, the clone receives the
  // last three, then whatever follows.
  std::lock_guard<std::mutex> lock(mu_);
  auto clone = New(id_, msg_type_);
  // A new clone has no watcher: nothing to call.
  Notices none;
  std::vector<base::Bytes> queued(chunks_.begin() + static_cast<std::ptrdiff_t>(head_), chunks_.end());
  clone->FeedCollect(&queued, nullptr, nullptr, none);
  if (err_) {
    clone->FailCollect(err_, none);
  } else if (done_) {
    // The clone has no expected checksum, so this end mark adopts the sum of the chunks it was
    // given instead of comparing it with the parent's.
    clone->FeedCollect(nullptr, nullptr, nullptr, none);
  }
  clones_.push_back(clone);
  return clone;
}

void StreamMessage::Notices::Add(const Watcher& w) {
  if (!w) return;
  if (!first_) {
    first_ = w;
  } else {
    more_.push_back(w);
  }
}

void StreamMessage::Notices::Run() const {
  if (first_) (*first_)();
  for (const auto& w : more_) (*w)();
}

void StreamMessage::SetWatcher(std::function<void()> watcher) {
  Watcher w = watcher ? std::make_shared<const std::function<void()>>(std::move(watcher)) : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  watcher_.swap(w);
  // The old one is released after the lock (w's destructor).
}

// Needs mu_ held. It wakes the clones' readers through their FailCollect but not this message's
// own, so each caller must notify cond_ itself.
void StreamMessage::FailLocked(const base::Error& err, Notices& notices) {
  err_ = err;
  notices.Add(watcher_);
  for (auto& c : clones_) c->FailCollect(err, notices);
}

base::Error StreamMessage::FailCollect(const base::Error& err, Notices& notices) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (err_) return err_;
    FailLocked(err, notices);
  }
  cond_.notify_all();
  return nullptr;
}

base::Error StreamMessage::CloseWithError(base::Error err) {
  if (!err) return nullptr;
  Notices notices;
  base::Error before = FailCollect(err, notices);
  notices.Run();
  return before;
}

base::Error StreamMessage::AddChunks(const std::vector<base::Bytes>& batch) { return Feed(&batch); }

base::Error StreamMessage::AddChunks(const std::vector<base::Bytes>& batch, record::Checksum running) {
  return Feed(&batch, &running);
}

// The batch is passed twice: as the content to sum and queue, and as permission to move its chunks
// out.
base::Error StreamMessage::AddChunks(std::vector<base::Bytes>&& batch) { return Feed(&batch, nullptr, &batch); }

base::Error StreamMessage::AddChunks(std::vector<base::Bytes>&& batch, record::Checksum running) {
  return Feed(&batch, &running, &batch);
}

base::Error StreamMessage::AddEndMark() { return Feed(nullptr); }

base::Error StreamMessage::Feed(const std::vector<base::Bytes>* batch, const record::Checksum* running,
                                std::vector<base::Bytes>* take) {
  Notices notices;
  base::Error err = FeedCollect(batch, running, take, notices);
  notices.Run();
  return err;
}

base::Error StreamMessage::FeedCollect(const std::vector<base::Bytes>* batch, const record::Checksum* running,
                                       std::vector<base::Bytes>* take, Notices& notices) {
  std::lock_guard<std::mutex> lock(mu_);
  // A failed message refuses everything, so the first error stays and neither the sum nor the
  // queue changes.
  if (err_) return err_;
  if (batch != nullptr) {
    if (running != nullptr) {
      cur_checksum_ = *running;
    } else {
      // Summing comes before queueing because the chunks may be moved out of the batch below.
      for (const auto& chunk : *batch) cur_checksum_ = cur_checksum_.Update(chunk.view());
    }
    // An empty batch changes nothing a reader sees.
    if (!batch->empty()) notices.Add(watcher_);
    // Moving is possible only without clones, which still have to read the batch after this
    // message has queued it.
    if (take != nullptr && clones_.empty()) {
      chunks_.insert(chunks_.end(), std::make_move_iterator(take->begin()), std::make_move_iterator(take->end()));
      cond_.notify_all();
      return nullptr;
    }
    chunks_.insert(chunks_.end(), batch->begin(), batch->end());
  } else if (checksum_ == record::Checksum(0)) {
    // With no expected checksum given, the running sum becomes the message's checksum and there is
    // nothing to compare.
    checksum_ = cur_checksum_;
    done_ = true;
    notices.Add(watcher_);
  } else if (checksum_ != cur_checksum_) {
    // FailLocked has already failed the clones, so returning here without passing them the end
    // mark leaves none of them waiting.
    FailLocked(ErrCheckum, notices);
    cond_.notify_all();
    return ErrCheckum;
  } else {
    done_ = true;
    notices.Add(watcher_);
  }
  cond_.notify_all();
  // Clones get no running checksum: one made after some chunks were read has a different sum and
  // must compute its own.
  for (auto& c : clones_) c->FeedCollect(batch, nullptr, nullptr, notices);
  return nullptr;
}

bool StreamMessage::Ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return done_ || err_;
}

base::Result<base::Bytes> StreamMessage::ReadChunk() {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this] { return err_ || done_ || QueuedLocked(); });
  // The order of these checks matters: a failure hides chunks still queued, whereas an end does
  // not. After the end mark with two chunks queued, two reads succeed and the third gets ErrEOF.
  if (err_) return base::Fail(err_);
  if (!QueuedLocked()) return base::Fail(ErrEOF);
  base::Bytes chunk = std::move(chunks_[head_++]);
  base::DropTaken(chunks_, head_);
  return chunk;
}

base::Result<std::vector<base::Bytes>> StreamMessage::ReadChunks() {
  std::unique_lock<std::mutex> lock(mu_);
  cond_.wait(lock, [this] { return err_ || done_ || QueuedLocked(); });
  if (err_) return base::Fail(err_);
  if (!QueuedLocked()) return base::Fail(ErrEOF);
  std::vector<base::Bytes> out;
  // With nothing read yet the whole vector is handed over without touching its chunks. Otherwise,
  // with head_ at 2 of 5, only the last three are moved out. Both paths leave the vector empty, so
  // head_ must return to 0.
  if (head_ == 0) {
    out.swap(chunks_);
  } else {
    out.assign(std::make_move_iterator(chunks_.begin() + static_cast<std::ptrdiff_t>(head_)),
               std::make_move_iterator(chunks_.end()));
    chunks_.clear();
  }
  head_ = 0;
  return out;
}

bool StreamMessage::DataAvailable() {
  std::lock_guard<std::mutex> lock(mu_);
  // An ended message counts as available even when its queue is empty, because the read then
  // returns ErrEOF without waiting.
  return done_ || (!err_ && QueuedLocked());
}

base::Result<std::string> StreamMessageChunkReader::ReadString() {
  auto chunk = ReadBytes();
  if (!chunk) return base::Fail(chunk.error());
  return chunk->ToString();
}

}  // namespace tovu::envelope
