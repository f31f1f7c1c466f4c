// The bytes of a streamed call as they come off the bus, decoded as the
// stream and the serving side's keep-alive watcher decode them (the stream
// itself needs a live subscription, so its reading is driven here through
// the decoding it applies to each message). The first byte picks the
// encoding (protobuf, json) and the record: one of the streamed replies,
// decoded as a reply (a record, an error reply such as the end of the
// stream, or a decoding failure), or a heartbeat, decoded as a plain record.
// Decoding a borrowed view and a shared buffer agree; what decodes encodes
// to a payload that decodes to a record encoding the same; an error reply
// re-encoded decodes to the same error record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "api/tovu.rec.h"
#include "nrpc/encoding.h"
#include "nrpc/errors.h"
#include "nrpc/nrpc.rec.h"

namespace {

using namespace tovu;

std::unique_ptr<record::Message> NewRecord(unsigned k) {
  switch (k % 5) {
    case 0: return std::make_unique<api::EnvelopeFragmentAndPosition>();
    case 1: return std::make_unique<api::ActorProcessingState>();
    case 2: return std::make_unique<api::ActorProcessRequest>();
    case 3: return std::make_unique<api::ClientGetActorsReply>();
    default: return std::make_unique<nrpc::HeartBeat>();
  }
}

bool SameError(const nrpc::Error& a, const nrpc::Error& b) {
  return a.Type == b.Type && a.Message == b.Message && a.MsgCount == b.MsgCount;
}

// The record encodes to a payload that decodes to a record encoding the same.
void ReEncode(std::string_view encoding, const record::Message& rec, bool as_reply) {
  auto first = nrpc::Encode(encoding, rec);
  if (!first) return;  // a value the writer refuses
  auto back = rec.New();
  base::Error err = as_reply ? nrpc::DecodeReply(encoding, *first, back.get()) : nrpc::Decode(encoding, *first, back.get());
  if (err) std::abort();
  auto second = nrpc::Encode(encoding, *back);
  if (!second || *second != *first) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view encoding = (data[0] & 1) ? nrpc::kJSONEncoding : nrpc::kProtobufEncoding;
  const unsigned kind = data[0] >> 1;
  const base::ByteView view(data + 1, size - 1);
  const base::Bytes shared = base::Bytes::Copy(view);
  auto a = NewRecord(kind);
  auto b = NewRecord(kind);

  if (kind % 5 == 4) {  // a heartbeat, read by the keep-alive watcher
    const bool ok_a = !nrpc::Decode(encoding, view, a.get());
    const bool ok_b = !nrpc::Decode(encoding, shared, b.get());
    if (ok_a != ok_b) std::abort();
    if (ok_a) ReEncode(encoding, *a, false);
    return 0;
  }

  base::Error ea = nrpc::DecodeReply(encoding, view, a.get());
  base::Error eb = nrpc::DecodeReply(encoding, shared, b.get());
  if (static_cast<bool>(ea) != static_cast<bool>(eb)) std::abort();
  const nrpc::Error* ra = nrpc::AsRPCError(ea);
  const nrpc::Error* rb = nrpc::AsRPCError(eb);
  if ((ra == nullptr) != (rb == nullptr)) std::abort();
  if (ra != nullptr) {
    if (!SameError(*ra, *rb)) std::abort();
    // An error reply (the end of the stream among them) is one in either
    // form, and re-encoded gives the same record back.
    if (auto again = nrpc::EncodeErrorReply(encoding, *ra)) {
      auto c = NewRecord(kind);
      const base::Error ec = nrpc::DecodeReply(encoding, *again, c.get());
      const nrpc::Error* rc = nrpc::AsRPCError(ec);
      if (rc == nullptr || !SameError(*rc, *ra)) std::abort();
    }
    return 0;
  }
  if (ea) return 0;  // a payload that is no record
  auto ma = nrpc::Encode(encoding, *a);
  auto mb = nrpc::Encode(encoding, *b);
  if (static_cast<bool>(ma) != static_cast<bool>(mb) || (ma && *ma != *mb)) std::abort();
  ReEncode(encoding, *a, true);
  return 0;
}
