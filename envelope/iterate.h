// Loops over the messages of an envelope and the chunks of a message.
//
// Each waits for the next message or chunk as it arrives and ends with no
// error at the normal end (ErrEOF). ForEachMessage closes the envelope with
// the error of its callback (so the producer and other readers stop) before
// returning it; ForEachChunk (and ForEachChunkBatch) returns a read error or a callback error as it
// is, without failing the message.
//
// Thread safety: run by the envelope's (or message's) consumer.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "envelope/envelope.h"
#include "envelope/message.h"

namespace tovu::envelope {

base::Error ForEachMessage(Envelope& env, const std::function<base::Error(const MessagePtr&)>& fn);
base::Error ForEachChunk(Message& m, const std::function<base::Error(const base::Bytes&)>& fn);
// As ForEachChunk, handing fn the chunks that have arrived since its last
// call (at least one), in order: a consumer that handles a batch at a time
// pays its per-call costs once per batch, not once per chunk.
base::Error ForEachChunkBatch(Message& m, const std::function<base::Error(std::vector<base::Bytes>&&)>& fn);
base::Error ForEachChunkString(Message& m, const std::function<base::Error(std::string_view)>& fn);
// Every chunk until ErrEOF, in order (empty when the first read ends);
// another error gives no chunks.
base::Result<std::vector<base::Bytes>> ReadAllChunks(ChunkReader& r);

}  // namespace tovu::envelope
