// StreamMessage: a message whose chunks arrive over time.
//
// Producers feed it through a chunk writer or a byte writer (or, inside this
// package, the reassembly feeds it directly with AddChunks and AddEndMark);
// consumers in other tasks read it through chunk readers, which wait for the
// next chunk. All chunk readers of one message share its single queue: each
// chunk goes to exactly one read. A consumer that needs every chunk reads a
// Clone, which receives the chunks still queued and every later addition.
//
// The message keeps a running CRC-32C over its identifier's 16 bytes, its type
// and every chunk added, in order; at the end mark it is compared with the
// expected checksum (when one is given), and a mismatch fails the message with
// ErrCheckum. A message fails for good with the first error it gets; readers
// then get that error, even while chunks are queued. Failing a message also
// fails its clones, which would otherwise wait for chunks that cannot come.
//
// Chunks are shared, never copied.
//
// A consumer that follows many messages without a waiting reader for each
// sets a watcher on each (SetWatcher): a function the message calls after
// every change a reader can see (a chunk added, the end mark, a failure),
// and then reads without waiting (DataAvailable or Ended, then ReadChunks).
//
//   m->SetWatcher([q] { q->Changed(); });   // no message lock held in it
//   ...                                      // then look once: what came before
//
// Thread safety: every operation may be called from any task. Lock order: a
// message's lock before its clones' locks. A watcher is called on the thread
// that made the change, with no lock of the message (nor of the message it
// was cloned from, which feeds and fails its clones under its own lock)
// held: it may call into the message and take locks of its own. It may
// still be called, by a change already under way, after SetWatcher
// replaced it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "record/checksum.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/error.h"
#include "envelope/message.h"

namespace tovu::envelope {

class StreamMessage final : public MessageCloser, public std::enable_shared_from_this<StreamMessage> {
  struct Private {};

 public:
  StreamMessage(Private, record::UUID id, std::string msg_type);
  StreamMessage(const StreamMessage&) = delete;
  StreamMessage& operator=(const StreamMessage&) = delete;

  // No chunks, not ended, no expected checksum.
  static std::shared_ptr<StreamMessage> New(record::UUID id, std::string msg_type);

  // The expected checksum (0: not given); after the end mark, the checksum of
  // the whole message.
  record::Checksum Checksum() override;
  void SetChecksum(record::Checksum c);

  // A new reader sharing this message's queue.
  ChunkReaderPtr ChunkReader() override;
  // See the file comment; the clone's checksum covers what it received.
  MessagePtr Clone() override;
  record::UUID ID() const override { return id_; }
  std::string MsgType() const override { return msg_type_; }
  // A byte reader over a new chunk reader.
  ByteReaderPtr Reader() override;

  // Fails the message with err (nothing when err is no error). On a message
  // that failed already, its first error is returned and nothing changes.
  base::Error CloseWithError(base::Error err) override;

  // Feeding. A batch (possibly empty) is queued in order; the end mark checks
  // the checksum and ends the message. Both return the message's error when
  // it has failed (nothing is added then), and pass the same addition on to
  // every clone.
  base::Error AddChunks(const std::vector<base::Bytes>& batch);
  // The same, when the caller knows the checksum the message reaches with
  // the batch (identifier, type and every chunk so far: a reassembly that
  // has just validated them): the batch is not read to sum it. Clones sum
  // what they are fed as before.
  base::Error AddChunks(const std::vector<base::Bytes>& batch, record::Checksum running);
  // The same, moving the chunks out of the batch (clones get copies): their
  // buffers are not touched.
  base::Error AddChunks(std::vector<base::Bytes>&& batch);
  base::Error AddChunks(std::vector<base::Bytes>&& batch, record::Checksum running);
  base::Error AddEndMark();

  // True when the message has ended or failed.
  bool Ended();

  // Replaces the watcher (an empty function: none); see the file comment.
  // Only changes made after it was set call it: the caller looks at the
  // message once afterwards for those that came before.
  void SetWatcher(std::function<void()> watcher);

  // For chunk readers: waits for a chunk, the end or a failure.
  base::Result<base::Bytes> ReadChunk();
  // As ReadChunk, but takes every chunk queued (at least one).
  base::Result<std::vector<base::Bytes>> ReadChunks();
  // True when the message has ended, or has not failed and holds a chunk.
  bool DataAvailable();

 private:
  using Watcher = std::shared_ptr<const std::function<void()>>;
  // The watchers a change is to call once every lock it took is released:
  // this message's and those of the clones it passed the change on to.
  class Notices {
   public:
    void Add(const Watcher& w);
    void Run() const;

   private:
    Watcher first_;              // the common case: no clone watched
    std::vector<Watcher> more_;
  };

  // batch == nullptr: the end mark. running: the checksum with the batch,
  // when the caller knows it. take: the batch itself when the caller gave
  // it up, so that its chunks may be moved out. The Collect forms leave the
  // watchers to call in `notices`.
  base::Error Feed(const std::vector<base::Bytes>* batch, const record::Checksum* running = nullptr,
                   std::vector<base::Bytes>* take = nullptr);
  base::Error FeedCollect(const std::vector<base::Bytes>* batch, const record::Checksum* running,
                          std::vector<base::Bytes>* take, Notices& notices);
  base::Error FailCollect(const base::Error& err, Notices& notices);
  void FailLocked(const base::Error& err, Notices& notices);
  bool QueuedLocked() const { return head_ < chunks_.size(); }

  const record::UUID id_;
  const std::string msg_type_;

  std::mutex mu_;
  std::condition_variable cond_;
  // Guarded by mu_.
  record::Checksum checksum_;
  record::Checksum cur_checksum_;
  // The queue is chunks_[head_:]; the slots before head_ were read and are
  // dropped once they make up half of the vector. A read of everything takes
  // the vector itself.
  std::vector<base::Bytes> chunks_;
  size_t head_ = 0;
  base::Error err_;
  bool done_ = false;
  std::vector<std::shared_ptr<StreamMessage>> clones_;
  Watcher watcher_;
};

// The function form used across the package.
inline std::shared_ptr<StreamMessage> NewStreamMessage(record::UUID id, std::string msg_type) {
  return StreamMessage::New(id, std::move(msg_type));
}

// A chunk reader of a stream message (sharing its queue).
class StreamMessageChunkReader final : public ChunkReader {
 public:
  explicit StreamMessageChunkReader(std::shared_ptr<StreamMessage> m) : m_(std::move(m)) {}
  bool DataAvailable() override { return m_->DataAvailable(); }
  base::Result<base::Bytes> ReadBytes() override { return m_->ReadChunk(); }
  base::Result<std::vector<base::Bytes>> ReadAvailable() override { return m_->ReadChunks(); }
  base::Result<std::string> ReadString() override;

 private:
  std::shared_ptr<StreamMessage> m_;
};

}  // namespace tovu::envelope
