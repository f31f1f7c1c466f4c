/*
 * Supplies the default batch read for readers without a queue: one waiting ReadBytes, wrapped as a
 * one-element vector.
 */
#include "envelope/message.h"

#include <utility>

namespace tovu::envelope {

base::Result<std::vector<base::Bytes>> ChunkReader::ReadAvailable() {
  auto chunk = ReadBytes();
  if (!chunk) return base::Fail(chunk.error());
  std::vector<base::Bytes> out;
  out.push_back(std::move(*chunk));
  return out;
}

}  // namespace tovu::envelope
