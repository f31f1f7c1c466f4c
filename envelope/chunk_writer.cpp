/*
 * Feeds stream messages, either one chunk per call or as a byte stream cut into chunks of a set
 * size. The byte writer queues pieces in buf_ with their total in buf_len_ and holds them until
 * the threshold is reached. From then on TakeFront cuts full chunks off the front for AddChunks,
 * and Close flushes the remainder before the end mark. The factory functions pair a new message,
 * for the reading side, with the writer that fills it.
 */
#include "envelope/chunk_writer.h"

#include <cstring>

#include "envelope/limits.h"
#include "envelope/must.h"

namespace tovu::envelope {

namespace {

// Takes the first n bytes (n <= total) off the front of pieces, sharing the
// bytes when they lie inside one piece.
base::Bytes TakeFront(std::vector<base::Bytes>& pieces, size_t n) {
  // Must come first: Close on a writer that holds no bytes gets here with an empty vector, where
  // front() is undefined.
  if (n == 0) return base::Bytes();
  if (pieces.front().size() >= n) {
    base::Bytes chunk = pieces.front().Slice(0, n);
    base::Bytes& front = pieces.front();
    front = front.Slice(n, front.size() - n);
    // Used-up pieces go at once and empty ones are not queued, so the front piece has bytes to
    // give and the loop below advances on each pass.
    if (front.empty()) pieces.erase(pieces.begin());
    return chunk;
  }
  // The chunk spans several pieces and has to be gathered. With pieces of 3 and 5 bytes and n = 6,
  // the loop copies 3, drops the first piece, copies 3 more and leaves 2.
  uint8_t* buf = nullptr;
  base::Bytes chunk = base::Bytes::Allocate(n, buf);
  size_t filled = 0;
  while (filled < n) {
    base::Bytes& front = pieces.front();
    size_t k = std::min(front.size(), n - filled);
    std::memcpy(buf + filled, front.data(), k);
    filled += k;
    front = front.Slice(k, front.size() - k);
    if (front.empty()) pieces.erase(pieces.begin());
  }
  return chunk;
}

}  // namespace

base::Error StreamMessageChunkWriter::Close() { return m_->AddEndMark(); }

base::Error StreamMessageChunkWriter::Write(base::ByteView p) { return m_->AddChunks({base::Bytes::Copy(p)}); }

base::Error StreamMessageChunkWriter::WriteString(std::string_view text) {
  return m_->AddChunks({base::Bytes::FromString(text)});
}

base::Result<size_t> StreamMessageWriter::Write(base::ByteView p) { return WriteShared(base::Bytes::Copy(p)); }

base::Result<size_t> StreamMessageWriter::WriteShared(const base::Bytes& p) {
  const size_t threshold = static_cast<size_t>(ChunkSplitThreadhold);
  const size_t chunk_size = static_cast<size_t>(DefaultChunkSize);
  if (!p.empty()) {
    buf_.push_back(p);
    buf_len_ += p.size();
  }
  // The size is reported as written although the message has received nothing yet. Once started_
  // is set the threshold no longer applies, even when buf_len_ falls below it again.
  if (!started_ && buf_len_ < threshold) return p.size();
  started_ = true;
  std::vector<base::Bytes> batch;
  // As an example, take a threshold of 6 and a chunk size of 4: a write of 5 bytes is only
  // buffered, and a further 4 make 9, which gives two chunks and leaves 1 byte.
  while (buf_len_ >= chunk_size) {
    batch.push_back(TakeFront(buf_, chunk_size));
    buf_len_ -= chunk_size;
  }
  if (!batch.empty()) {
    if (base::Error err = m_->AddChunks(batch)) return base::Fail(err);
  }
  return p.size();
}

base::Error StreamMessageWriter::Close() {
  // buf_len_ is the sum of the pieces, so this takes everything and leaves buf_ empty.
  base::Bytes last = TakeFront(buf_, buf_len_);
  buf_len_ = 0;
  if (base::Error err = m_->AddChunks({last})) return err;
  return m_->AddEndMark();
}

ChunkWriterPtr NewStreamMessageChunkWriter(std::shared_ptr<StreamMessage> m) {
  return std::make_shared<StreamMessageChunkWriter>(std::move(m));
}

std::shared_ptr<StreamMessageWriter> NewStreamMessageWriter(std::shared_ptr<StreamMessage> m) {
  return std::make_shared<StreamMessageWriter>(std::move(m));
}

std::pair<MessagePtr, ChunkWriterPtr> NewMessageChunkWriterWithID(record::UUID id, std::string msg_type,
                                                                  record::Checksum checksum) {
  auto m = NewStreamMessage(id, std::move(msg_type));
  if (checksum != record::Checksum(0)) m->SetChecksum(checksum);
  // Both halves share ownership of the message, so the writer can go on after the reading side has
  // dropped it.
  return {m, NewStreamMessageChunkWriter(m)};
}

base::Result<std::pair<MessagePtr, ChunkWriterPtr>> NewMessageChunkWriter(std::string msg_type) {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  return NewMessageChunkWriterWithID(*id, std::move(msg_type), record::Checksum(0));
}

std::pair<MessagePtr, ChunkWriterPtr> MustNewMessageChunkWriter(std::string msg_type) {
  auto r = NewMessageChunkWriter(std::move(msg_type));
  if (!r) AbortWithError(r.error());
  return std::move(*r);
}

std::pair<MessagePtr, std::shared_ptr<StreamMessageWriter>> NewMessageWriterWithID(record::UUID id,
                                                                                   std::string msg_type) {
  auto m = NewStreamMessage(id, std::move(msg_type));
  return {m, NewStreamMessageWriter(m)};
}

}  // namespace tovu::envelope
