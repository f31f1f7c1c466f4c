/*
 * Turns records into payload bytes and back, picking the format by an exact comparison of the
 * encoding's name. Each pair of Decode and DecodeReply overloads meets in one internal function,
 * which gets the owner of the bytes when the caller has one and null otherwise. EncodeErrorReply
 * writes the marked form that DecodeReplyImpl recognises, so the two must change together. No
 * state is kept between calls.
 */
#include "nrpc/encoding.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/json.h"

namespace tovu::nrpc {

namespace {

constexpr std::string_view kJSONErrorPrefix = "{\"__error__\":";

// Bytes over a string, without copying it.
base::Bytes BytesOf(std::string s) {
  if (s.empty()) return base::Bytes();
  return base::Bytes::Hold(std::move(s));
}

// Borrows the bytes, so the text must not be used after the data is gone.
std::string_view TextOf(base::ByteView data) {
  return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

}  // namespace

base::Error InvalidEncodingError(std::string_view encoding) {
  return base::Errorf("Invalid encoding: %s", encoding);
}

base::Result<base::Bytes> Encode(std::string_view encoding, const record::Message& msg) {
  if (encoding == kProtobufEncoding) return msg.Marshal();
  if (encoding == kJSONEncoding) {
    auto text = record::MarshalJSON(msg);
    if (!text) return base::Fail(text.error());
    return BytesOf(std::move(*text));
  }
  return base::Fail(InvalidEncodingError(encoding));
}

namespace {

// Resets *msg and reads the binary form into it; the items share `shared`
// when the payload is held by one.
base::Error UnmarshalReset(base::ByteView data, const base::Bytes* shared, record::Message* msg) {
  msg->Reset();
  return shared != nullptr ? msg->UnmarshalShared(*shared) : msg->Unmarshal(data);
}

// When `shared` is given it must hold the same bytes as `data`: the binary branch then reads only
// `shared`, while the JSON branch reads only `data`.
base::Error DecodeImpl(std::string_view encoding, base::ByteView data, const base::Bytes* shared,
                       record::Message* msg) {
  if (encoding == kProtobufEncoding) return UnmarshalReset(data, shared, msg);
  if (encoding == kJSONEncoding) return record::UnmarshalJSON(TextOf(data), msg);
  return InvalidEncodingError(encoding);
}

// An error reply and a failed decode both come back as an error; only the first carries a record
// for AsRPCError to find. An error reply leaves *msg untouched.
base::Error DecodeReplyImpl(std::string_view encoding, base::ByteView data, const base::Bytes* shared,
                            record::Message* msg) {
  if (encoding == kProtobufEncoding) {
    // The emptiness test must come first, as data[0] needs a byte. A lone 0x00 leaves nothing
    // after the marker, so an empty record is decoded.
    if (!data.empty() && data[0] == 0x00) {
      Error rec;
      if (base::Error err = rec.Unmarshal(data.subspan(1))) return err;
      return NewRPCError(std::move(rec));
    }
    return UnmarshalReset(data, shared, msg);
  }
  if (encoding == kJSONEncoding) {
    std::string_view text = TextOf(data);
    if (text.size() > kJSONErrorPrefix.size() && text.starts_with(kJSONErrorPrefix)) {
      auto value = base::json::Parse(text);
      if (!value) return value.error();
      Error rec;
      if (const base::json::Value* inner = value->Find("__error__")) {
        if (base::Error err = rec.UnmarshalJSONFrom(*inner)) return err;
      }
      return NewRPCError(std::move(rec));
    }
    return record::UnmarshalJSON(text, msg);
  }
  return InvalidEncodingError(encoding);
}

}  // namespace

base::Error Decode(std::string_view encoding, base::ByteView data, record::Message* msg) {
  return DecodeImpl(encoding, data, nullptr, msg);
}

base::Error Decode(std::string_view encoding, const base::Bytes& data, record::Message* msg) {
  return DecodeImpl(encoding, data.view(), &data, msg);
}

base::Error DecodeReply(std::string_view encoding, base::ByteView data, record::Message* msg) {
  return DecodeReplyImpl(encoding, data, nullptr, msg);
}

base::Error DecodeReply(std::string_view encoding, const base::Bytes& data, record::Message* msg) {
  return DecodeReplyImpl(encoding, data.view(), &data, msg);
}

base::Result<base::Bytes> EncodeErrorReply(std::string_view encoding, const Error& rec) {
  if (encoding == kProtobufEncoding) {
    // One extra byte holds the marker: a record of size 5 gets a 6-byte buffer, is written from
    // offset 1, and the slice keeps the 5 written bytes plus the marker.
    const size_t n = static_cast<size_t>(rec.Size());
    uint8_t* buf = nullptr;
    base::Bytes out = base::Bytes::Allocate(n + 1, buf);
    buf[0] = 0x00;
    auto written = rec.MarshalTo(buf + 1, n);
    if (!written) return base::Fail(written.error());
    return out.Slice(0, static_cast<size_t>(*written) + 1);
  }
  if (encoding == kJSONEncoding) {
    // The prefix already opens the outer object, so one brace closes it: a record text of {} gives
    // 13 + 2 + 1 = 16 bytes.
    std::string out(kJSONErrorPrefix);
    if (base::Error err = rec.MarshalJSONTo(out, record::JSONWriter{})) return base::Fail(err);
    out.push_back('}');
    return BytesOf(std::move(out));
  }
  return base::Fail(InvalidEncodingError(encoding));
}

}  // namespace tovu::nrpc
