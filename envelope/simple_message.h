// SimpleMessage: a message whose content is complete when it is made.
//
// Its content is one chunk, shared and never copied. It can be read any
// number of times: every ChunkReader and Reader starts at the beginning.
//
// Thread safety: immutable; any task may use it.
#pragma once

#include <memory>
#include <string>

#include "record/checksum.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "envelope/message.h"

namespace tovu::envelope {

// CRC-32C over the identifier's 16 bytes, the type name and the content, as
// the event checksum of a message is defined.
record::Checksum MessageChecksum(const record::UUID& id, std::string_view msg_type, base::ByteView content);

class SimpleMessage final : public Message {
 public:
  // The checksum is computed over id, type and content.
  SimpleMessage(record::UUID id, std::string msg_type, base::Bytes content);
  // Used by Clone: all four fields given.
  SimpleMessage(record::UUID id, record::Checksum checksum, std::string msg_type, base::Bytes content);

  record::Checksum Checksum() override { return checksum_; }
  ChunkReaderPtr ChunkReader() override;
  MessagePtr Clone() override;
  record::UUID ID() const override { return id_; }
  std::string MsgType() const override { return msg_type_; }
  ByteReaderPtr Reader() override;

  const base::Bytes& Content() const { return content_; }

 private:
  const record::UUID id_;
  const record::Checksum checksum_;
  const std::string msg_type_;
  const base::Bytes content_;
};

// A chunk reader that hands out one whole content once, then ErrEOF.
class PlainChunkReader final : public ChunkReader {
 public:
  explicit PlainChunkReader(base::Bytes content) : content_(std::move(content)) {}
  bool DataAvailable() override { return !read_; }
  base::Result<base::Bytes> ReadBytes() override;
  base::Result<std::string> ReadString() override;

 private:
  base::Bytes content_;
  bool read_ = false;
};

// A byte reader over one byte string.
class BytesReader final : public ByteReader {
 public:
  explicit BytesReader(base::Bytes content) : content_(std::move(content)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Bytes content_;
  size_t pos_ = 0;
};

}  // namespace tovu::envelope
