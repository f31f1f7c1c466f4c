// The "protobuf" payload encoder and its registration.

#include "tools/protobuf_encoder.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

#include "api/tovu.rec.h"
#include "nrpc/payload_encoders.h"
#include "support/descriptor_set.h"

namespace tovu::tools {
namespace {

// An empty std::any encodes to an empty payload without error, whereas a value that is no record
// is refused.
TEST(ProtobufEncoderTest, EncodesRecordsOnly) {
  ProtobufEncoder enc;
  auto empty = enc.Encode("s", std::any());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto text = enc.Encode("s", std::any(std::string("hello")));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error() == ErrInvalidProtoMsgEncode);
  EXPECT_EQ(text.error().Message(), "nats: Invalid protobuf proto.Message object passed to encode");

  api::StringReply rec;
  rec.Value = "v";
  // std::any matches the exact type only, so the pointer is cast to the base message type before
  // it is wrapped; a StringReply pointer would be another type.
  auto bin = enc.Encode("s", std::any(static_cast<const record::Message*>(&rec)));
  ASSERT_TRUE(bin);
  // Parsed back through the schema's descriptors, not the record's own decoder, so a mistake made
  // alike in both directions cannot hide.
  auto pb = testsupport::DescriptorSet::Load(TOVU_BINARY_DIR "/gen/tovu.desc");
  ASSERT_NE(pb, nullptr);
  auto m = pb->Parse("tovu.StringReply", bin->str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetReflection()->GetString(*m, pb->Field("tovu.StringReply", "value")), "v");
}

TEST(ProtobufEncoderTest, DecodesIntoRecords) {
  ProtobufEncoder enc;
  api::StringReply src;
  src.Value = "decoded";
  auto bin = src.Marshal();
  ASSERT_TRUE(bin);

  api::StringReply dst;
  // An old value shows that decoding replaces it.
  dst.Value = "old";
  std::any target(static_cast<record::Message*>(&dst));
  ASSERT_FALSE(enc.Decode("s", bin->view(), &target));
  EXPECT_EQ(dst.Value, "decoded");

  std::any holder;  // a holder of any type: takes nothing, no error
  EXPECT_FALSE(enc.Decode("s", bin->view(), &holder));
  EXPECT_FALSE(holder.has_value());

  std::any number(7);
  EXPECT_TRUE(enc.Decode("s", bin->view(), &number) == ErrInvalidProtoMsgDecode);

  const uint8_t broken[] = {0x0a, 0x05, 'a'};
  // The target is the one that worked above, so the error must come from the bytes.
  EXPECT_TRUE(enc.Decode("s", base::ByteView(broken, 3), &target));
}

TEST(ProtobufEncoderTest, RegisteredUnderItsName) {
  RegisterProtobufEncoder();
  auto found = nrpc::FindPayloadEncoder("protobuf");
  ASSERT_NE(found, nullptr);
  // The lookup returns a general encoder; the cast proves that it is this class.
  EXPECT_NE(dynamic_cast<const ProtobufEncoder*>(found.get()), nullptr);
  EXPECT_EQ(nrpc::FindPayloadEncoder("gob"), nullptr);
}

}  // namespace
}  // namespace tovu::tools
