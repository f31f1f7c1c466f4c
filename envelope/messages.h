// Constructors of whole messages from content that is already there.
//
// Content longer than ChunkSplitThreadhold becomes a stream message cut by
// the byte writer (chunks of DefaultChunkSize bytes, sharing the content);
// shorter content (exactly the threshold included) a SimpleMessage holding it
// uncopied.
//
// Thread safety: pure constructors.
#pragma once

#include <string>
#include <string_view>

#include "record/uuid.h"
#include "base/bytes.h"
#include "base/result.h"
#include "envelope/message.h"

namespace tovu::envelope {

base::Result<MessagePtr> NewBytesMessageWithID(record::UUID id, std::string msg_type, base::Bytes content);
// With a new random identifier.
base::Result<MessagePtr> NewBytesMessage(std::string msg_type, base::Bytes content);
base::Result<MessagePtr> NewTextMessage(std::string msg_type, std::string_view text);
// Aborts when no identifier can be made.
MessagePtr MustNewTextMessage(std::string msg_type, std::string_view text);

}  // namespace tovu::envelope
