/*
 * Implements messages whose content is known up front, and the readers over it. Each reader keeps
 * its own position, so readers of one message do not affect each other.
 */
#include "envelope/simple_message.h"

#include <algorithm>
#include <cstring>

#include "envelope/errors.h"

namespace tovu::envelope {

record::Checksum MessageChecksum(const record::UUID& id, std::string_view msg_type, base::ByteView content) {
  return record::Checksum(0).Update(base::ByteView(id.bytes.data(), id.bytes.size())).Update(msg_type).Update(content);
}

// checksum_ is declared before msg_type_ and so initialised first; the sum must read msg_type
// before it is moved from.
SimpleMessage::SimpleMessage(record::UUID id, std::string msg_type, base::Bytes content)
    : id_(id),
      checksum_(MessageChecksum(id, msg_type, content.view())),
      msg_type_(std::move(msg_type)),
      content_(std::move(content)) {}

SimpleMessage::SimpleMessage(record::UUID id, record::Checksum checksum, std::string msg_type, base::Bytes content)
    : id_(id), checksum_(checksum), msg_type_(std::move(msg_type)), content_(std::move(content)) {}

ChunkReaderPtr SimpleMessage::ChunkReader() { return std::make_shared<PlainChunkReader>(content_); }

// Passing the stored checksum on avoids summing the content again.
MessagePtr SimpleMessage::Clone() { return std::make_shared<SimpleMessage>(id_, checksum_, msg_type_, content_); }

ByteReaderPtr SimpleMessage::Reader() { return std::make_shared<BytesReader>(content_); }

base::Result<base::Bytes> PlainChunkReader::ReadBytes() {
  // The flag, not the content's size, decides the end: empty content still gives one empty chunk
  // before ErrEOF.
  if (read_) return base::Fail(ErrEOF);
  read_ = true;
  return content_;
}

base::Result<std::string> PlainChunkReader::ReadString() {
  auto chunk = ReadBytes();
  if (!chunk) return base::Fail(chunk.error());
  return chunk->ToString();
}

base::Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  // Ten bytes read through a 4-byte buffer give 4, 4, 2, then ErrEOF. Empty content gives ErrEOF
  // at once, and an empty buffer gives 0 while bytes remain.
  if (pos_ >= content_.size()) return base::Fail(ErrEOF);
  size_t n = std::min(buf.size(), content_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), content_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace tovu::envelope
