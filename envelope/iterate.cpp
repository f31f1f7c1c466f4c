/*
 * Drives a message or chunk source until it ends, turning ErrEOF into success and passing other
 * errors through. The chunk loops take one reader before looping, so successive reads continue
 * where the last stopped. A callback error stops its loop at once.
 */
#include "envelope/iterate.h"

#include "envelope/errors.h"

namespace tovu::envelope {

base::Error ForEachMessage(Envelope& env, const std::function<base::Error(const MessagePtr&)>& fn) {
  for (;;) {
    auto m = env.NextMessage(true);
    if (!m) return m.error() == ErrEOF ? base::Error() : m.error();
    // The callback's error is returned whatever the close reports. A failed NextMessage returns
    // above without closing the envelope.
    if (base::Error err = fn(*m)) {
      env.CloseWithError(err);
      return err;
    }
  }
}

base::Error ForEachChunk(Message& m, const std::function<base::Error(const base::Bytes&)>& fn) {
  auto r = m.ChunkReader();
  for (;;) {
    auto chunk = r->ReadBytes();
    if (!chunk) return chunk.error() == ErrEOF ? base::Error() : chunk.error();
    if (base::Error err = fn(*chunk)) return err;
  }
}

base::Error ForEachChunkBatch(Message& m, const std::function<base::Error(std::vector<base::Bytes>&&)>& fn) {
  auto r = m.ChunkReader();
  for (;;) {
    auto batch = r->ReadAvailable();
    if (!batch) return batch.error() == ErrEOF ? base::Error() : batch.error();
    // The batch is moved to the callback, which may keep its chunks without copying the vector.
    if (base::Error err = fn(std::move(*batch))) return err;
  }
}

base::Error ForEachChunkString(Message& m, const std::function<base::Error(std::string_view)>& fn) {
  auto r = m.ChunkReader();
  for (;;) {
    auto text = r->ReadString();
    if (!text) return text.error() == ErrEOF ? base::Error() : text.error();
    if (base::Error err = fn(*text)) return err;
  }
}

base::Result<std::vector<base::Bytes>> ReadAllChunks(ChunkReader& r) {
  std::vector<base::Bytes> chunks;
  for (;;) {
    auto chunk = r.ReadBytes();
    if (!chunk) {
      // Only ErrEOF yields the collected chunks. If a third read fails otherwise, the two chunks
      // already taken are discarded.
      if (chunk.error() == ErrEOF) return chunks;
      return base::Fail(chunk.error());
    }
    chunks.push_back(std::move(*chunk));
  }
}

}  // namespace tovu::envelope
