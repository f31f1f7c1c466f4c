/*
 * Builds a message from finished content, choosing its form by length. The text and
 * random-identifier constructors funnel into NewBytesMessageWithID, passing on a failure to make
 * an identifier, except the Must form, which aborts.
 */
#include "envelope/messages.h"

#include "envelope/chunk_writer.h"
#include "envelope/limits.h"
#include "envelope/must.h"
#include "envelope/simple_message.h"

namespace tovu::envelope {

base::Result<MessagePtr> NewBytesMessageWithID(record::UUID id, std::string msg_type, base::Bytes content) {
  if (static_cast<int64_t>(content.size()) > ChunkSplitThreadhold) {
    // With the default limits, 256000 bytes stay whole, while 256001 bytes are cut at 51200 into
    // five full chunks and one of 1 byte. Close must come before returning, because it ends the
    // message and readers would otherwise wait for more.
    auto [m, w] = NewMessageWriterWithID(id, std::move(msg_type));
    auto n = w->WriteShared(content);
    if (!n) return base::Fail(n.error());
    if (base::Error err = w->Close()) return base::Fail(err);
    return m;
  }
  return MessagePtr(std::make_shared<SimpleMessage>(id, std::move(msg_type), std::move(content)));
}

base::Result<MessagePtr> NewBytesMessage(std::string msg_type, base::Bytes content) {
  auto id = record::UUIDV4();
  if (!id) return base::Fail(id.error());
  return NewBytesMessageWithID(*id, std::move(msg_type), std::move(content));
}

base::Result<MessagePtr> NewTextMessage(std::string msg_type, std::string_view text) {
  return NewBytesMessage(std::move(msg_type), base::Bytes::FromString(text));
}

MessagePtr MustNewTextMessage(std::string msg_type, std::string_view text) {
  auto m = NewTextMessage(std::move(msg_type), text);
  if (!m) AbortWithError(m.error());
  return *m;
}

}  // namespace tovu::envelope
