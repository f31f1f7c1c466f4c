// Byte-stream interfaces over message content.
//
// A ByteReader fills a caller's buffer and gives the count, or an error (ErrEOF
// at the end of the data). A ByteWriteCloser takes byte strings and is closed
// at the end; the caller may reuse its buffer once Write returns.
//
// Thread safety: an implementation's own; the ones of this package belong to
// one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace tovu::envelope {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Copies up to buf.size() bytes into buf and returns how many.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class ByteWriteCloser {
 public:
  virtual ~ByteWriteCloser() = default;
  // Takes all of p and returns its length, or fails.
  virtual base::Result<size_t> Write(base::ByteView p) = 0;
  virtual base::Error Close() = 0;
};

using ByteReaderPtr = std::shared_ptr<ByteReader>;
using ByteWriteCloserPtr = std::shared_ptr<ByteWriteCloser>;

}  // namespace tovu::envelope
