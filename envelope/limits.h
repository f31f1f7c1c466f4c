// Sizes that decide how message content is cut into chunks.
//
// Set at start-up and read where used; change them only before any envelope
// work begins (they are plain variables, not synchronised).
#pragma once

#include <cstdint>

namespace tovu::envelope {

// NewBytesMessageWithID makes a stream message only for content longer than
// this; the byte writer starts cutting once the bytes written reach it.
inline int64_t ChunkSplitThreadhold = 256000;
// The size of every chunk the byte writer cuts (the last one may be shorter).
inline int64_t DefaultChunkSize = 51200;
// Offered to callers; nothing in this package uses it.
inline int64_t MaxChunkSize = 786432;
// What a reassembly (BuilderFromFragment) may hold in fragments that wait
// for their turn (tools::EnvelopeFragmentSorter::HeldBytes): a fragment
// that would have to wait past it fails the reassembly. Read when a
// reassembly is made.
inline int64_t MaxWaitingFragmentBytes = int64_t{64} << 20;

}  // namespace tovu::envelope
