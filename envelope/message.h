// Messages of a streaming envelope and their chunk readers and writers.
//
// A message is one event: an identifier, a type name, a checksum and an
// ordered stream of chunks (the event's items). A ChunkReader hands the chunks
// out one by one, ending with ErrEOF; a ChunkWriter feeds a stream message.
// A MessageCloser is a message that can be failed with an error, which ends
// every read of it.
//
// Thread safety: the implementations of this package may be used from any
// task; see each type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "record/checksum.h"
#include "record/uuid.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "envelope/io.h"

namespace tovu::envelope {

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // True when a read would not wait.
  virtual bool DataAvailable() = 0;
  // The next chunk; ErrEOF after the last one.
  virtual base::Result<base::Bytes> ReadBytes() = 0;
  // Waits like ReadBytes, then returns the next chunk together with the
  // chunks that follow it without waiting, in order (at least one); ErrEOF
  // after the last one. A reader that keeps no queue returns one chunk.
  virtual base::Result<std::vector<base::Bytes>> ReadAvailable();
  virtual base::Result<std::string> ReadString() = 0;
};

class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Ends the message.
  virtual base::Error Close() = 0;
  // Adds a copy of p as one chunk.
  virtual base::Error Write(base::ByteView p) = 0;
  // Adds the text's bytes as one chunk.
  virtual base::Error WriteString(std::string_view text) = 0;
};

using ChunkReaderPtr = std::shared_ptr<ChunkReader>;
using ChunkWriterPtr = std::shared_ptr<ChunkWriter>;

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
 public:
  virtual ~Message() = default;
  virtual record::Checksum Checksum() = 0;
  virtual ChunkReaderPtr ChunkReader() = 0;
  virtual MessagePtr Clone() = 0;
  virtual record::UUID ID() const = 0;
  virtual std::string MsgType() const = 0;
  virtual ByteReaderPtr Reader() = 0;
};

class MessageCloser : public Message {
 public:
  // Fails the message; the first error stays.
  virtual base::Error CloseWithError(base::Error err) = 0;
};

}  // namespace tovu::envelope
