/*
 * Adapts a source of whole chunks to reads of the caller's size, holding the unread tail of a
 * chunk between calls.
 */
#include "envelope/chunk_reader_reader.h"

#include <algorithm>
#include <cstring>

namespace tovu::envelope {

base::Result<size_t> ChunkReaderReader::Read(std::span<uint8_t> buf) {
  if (cur_chunk_.empty()) {
    auto next = chunkreader_->ReadBytes();
    if (!next) return base::Fail(next.error());
    cur_chunk_ = std::move(*next);
  }
  // A 10-byte chunk read through a 4-byte buffer gives 4, 4 and 2 bytes; the fourth call takes the
  // next chunk.
  size_t n = std::min(buf.size(), cur_chunk_.size());
  if (n > 0) std::memcpy(buf.data(), cur_chunk_.data(), n);
  cur_chunk_ = cur_chunk_.Slice(n, cur_chunk_.size() - n);
  return n;
}

std::shared_ptr<ChunkReaderReader> NewChunkReaderReader(ChunkReaderPtr chunkreader) {
  return std::make_shared<ChunkReaderReader>(std::move(chunkreader));
}

}  // namespace tovu::envelope
