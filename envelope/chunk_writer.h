// Writers that feed a stream message.
//
// The chunk writer adds one chunk per call: Write copies the caller's bytes
// (the caller may reuse its buffer), WriteString takes the text's bytes, Close
// sends the end mark (ErrCheckum when an expected checksum is not met).
//
// The byte writer takes bytes in any pieces and cuts them into chunks: below
// ChunkSplitThreadhold bytes in all it only buffers, and Close hands the whole
// content over as one chunk; once that many bytes were written it cuts
// DefaultChunkSize chunks, handing each call's chunks over as one batch, and
// Close hands the rest over as a last chunk (empty when nothing is left) and
// ends the message.
//
// Thread safety: one task at a time per writer; the message may be read from
// other tasks meanwhile.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "record/checksum.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/result.h"
#include "envelope/io.h"
#include "envelope/message.h"
#include "envelope/stream_message.h"

namespace tovu::envelope {

class StreamMessageChunkWriter final : public ChunkWriter {
 public:
  explicit StreamMessageChunkWriter(std::shared_ptr<StreamMessage> m) : m_(std::move(m)) {}
  base::Error Close() override;
  base::Error Write(base::ByteView p) override;
  base::Error WriteString(std::string_view text) override;

 private:
  std::shared_ptr<StreamMessage> m_;
};

class StreamMessageWriter final : public ByteWriteCloser {
 public:
  explicit StreamMessageWriter(std::shared_ptr<StreamMessage> m) : m_(std::move(m)) {}
  // Copies p.
  base::Result<size_t> Write(base::ByteView p) override;
  base::Error Close() override;

  // As Write, sharing p's bytes instead of copying them where a chunk lies
  // inside p.
  base::Result<size_t> WriteShared(const base::Bytes& p);

 private:
  std::shared_ptr<StreamMessage> m_;
  std::vector<base::Bytes> buf_;  // bytes written and not yet handed over, in pieces
  size_t buf_len_ = 0;
  bool started_ = false;
};

ChunkWriterPtr NewStreamMessageChunkWriter(std::shared_ptr<StreamMessage> m);
std::shared_ptr<StreamMessageWriter> NewStreamMessageWriter(std::shared_ptr<StreamMessage> m);

// A new stream message (a non-zero checksum becomes its expected checksum)
// and the chunk writer that feeds it.
std::pair<MessagePtr, ChunkWriterPtr> NewMessageChunkWriterWithID(record::UUID id, std::string msg_type,
                                                                  record::Checksum checksum);
// The same with a new random identifier and no expected checksum.
base::Result<std::pair<MessagePtr, ChunkWriterPtr>> NewMessageChunkWriter(std::string msg_type);
// Aborts when no identifier can be made.
std::pair<MessagePtr, ChunkWriterPtr> MustNewMessageChunkWriter(std::string msg_type);

// A new stream message and the byte writer that feeds it.
std::pair<MessagePtr, std::shared_ptr<StreamMessageWriter>> NewMessageWriterWithID(record::UUID id,
                                                                                   std::string msg_type);

}  // namespace tovu::envelope
