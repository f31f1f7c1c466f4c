// ChunkReaderReader: a byte reader over the chunks of a chunk reader.
//
// Each Read fills the caller's buffer from the current chunk, taking the next
// chunk when the current one is used up; an empty chunk gives one read of 0
// bytes with no error. Errors of the chunk reader (ErrEOF included) are
// returned as they are.
//
// Thread safety: one task at a time.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "envelope/io.h"
#include "envelope/message.h"

namespace tovu::envelope {

class ChunkReaderReader final : public ByteReader {
 public:
  explicit ChunkReaderReader(ChunkReaderPtr chunkreader) : chunkreader_(std::move(chunkreader)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  ChunkReaderPtr chunkreader_;
  base::Bytes cur_chunk_;  // the unread rest of the current chunk
};

std::shared_ptr<ChunkReaderReader> NewChunkReaderReader(ChunkReaderPtr chunkreader);

}  // namespace tovu::envelope
