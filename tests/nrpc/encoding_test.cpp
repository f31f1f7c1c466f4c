// Payload encodings and error replies: exact bytes, checked against
// libprotobuf's own reading of the schema.

#include "nrpc/encoding.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <memory>
#include <string>

#include "api/tovu.rec.h"
#include "nrpc/errors.h"
#include "support/descriptor_set.h"
#include "support/rpc_test_env.h"

namespace tovu::nrpc {
namespace {

namespace pb = google::protobuf;
using rpctest::View;

Error Rec(Error_Type type, std::string message, uint32_t count = 0) {
  Error e;
  e.Type = type;
  e.Message = std::move(message);
  e.MsgCount = count;
  return e;
}

class EncodingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pb_ = testsupport::DescriptorSet::Load(TOVU_BINARY_DIR "/gen/tovu.desc");
    ASSERT_NE(pb_, nullptr);
  }
  std::unique_ptr<testsupport::DescriptorSet> pb_;
};

TEST_F(EncodingTest, ProtobufErrorRepliesHaveExactBytes) {
  struct Case {
    Error rec;
    std::string want;
  } cases[] = {
      {Rec(Error_Type::SERVERTOOBUSY, "No worker available"),
       std::string("\x00\x08\x04\x12\x13", 5) + "No worker available"},
      {Rec(Error_Type::EOS, "", 2), std::string("\x00\x08\x03\x18\x02", 5)},
      {Rec(Error_Type::CLIENT, ""), std::string("\x00", 1)},
      {Rec(Error_Type::SERVER, "boom", 0), std::string("\x00\x08\x01\x12\x04", 5) + "boom"},
  };
  for (const Case& c : cases) {
    auto out = EncodeErrorReply("protobuf", c.rec);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->ToString(), c.want);

    // libprotobuf reads the same record after the leading zero.
    auto m = pb_->Parse("nrpc.Error", out->str().substr(1));
    ASSERT_NE(m, nullptr);
    const pb::Reflection* r = m->GetReflection();
    EXPECT_EQ(r->GetEnumValue(*m, pb_->Field("nrpc.Error", "type")), static_cast<int>(c.rec.Type));
    EXPECT_EQ(r->GetString(*m, pb_->Field("nrpc.Error", "message")), c.rec.Message);
    EXPECT_EQ(r->GetUInt32(*m, pb_->Field("nrpc.Error", "msgCount")), c.rec.MsgCount);
  }
}

TEST_F(EncodingTest, JSONErrorRepliesHaveExactText) {
  struct Case {
    Error rec;
    std::string want;
  } cases[] = {
      {Rec(Error_Type::SERVERTOOBUSY, "No worker available"),
       R"({"__error__":{"type":"SERVERTOOBUSY","message":"No worker available"}})"},
      {Rec(Error_Type::EOS, "", 2), R"({"__error__":{"type":"EOS","msgCount":2}})"},
      {Rec(Error_Type::CLIENT, ""), R"({"__error__":{}})"},
  };
  for (const Case& c : cases) {
    auto out = EncodeErrorReply("json", c.rec);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->ToString(), c.want);

    // The member's value is the record in libprotobuf's JSON mapping.
    std::string text = out->ToString();
    std::string inner = text.substr(13, text.size() - 14);
    auto m = pb_->ParseJSON("nrpc.Error", inner);
    ASSERT_NE(m, nullptr) << inner;
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, pb_->Field("nrpc.Error", "type")), static_cast<int>(c.rec.Type));
    EXPECT_EQ(m->GetReflection()->GetUInt32(*m, pb_->Field("nrpc.Error", "msgCount")), c.rec.MsgCount);
  }
}

TEST_F(EncodingTest, RecordsMatchLibprotobuf) {
  api::StringReply rec;
  rec.Value = "h\xC3\xA9llo \"x\"";
  auto bin = Encode("protobuf", rec);
  ASSERT_TRUE(bin);
  auto m = pb_->Parse("tovu.StringReply", bin->str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetReflection()->GetString(*m, pb_->Field("tovu.StringReply", "value")), rec.Value);

  auto json = Encode("json", rec);
  ASSERT_TRUE(json);
  auto mj = pb_->ParseJSON("tovu.StringReply", json->str());
  ASSERT_NE(mj, nullptr) << json->ToString();
  EXPECT_EQ(mj->GetReflection()->GetString(*mj, pb_->Field("tovu.StringReply", "value")), rec.Value);

  // Heartbeats on the wire.
  HeartBeat plain, last;
  last.Lastbeat = true;
  EXPECT_EQ(Encode("protobuf", plain)->ToString(), "");
  EXPECT_EQ(Encode("protobuf", last)->ToString(), "\x08\x01");
  EXPECT_EQ(Encode("json", plain)->ToString(), "{}");
  EXPECT_EQ(Encode("json", last)->ToString(), R"({"lastbeat":true})");
}

TEST(DecodeReplyTest, RecognisesErrorReplies) {
  struct Case {
    const char* name;
    std::string encoding;
    std::string payload;
    bool rpc_error;                 // the result is an RPC error
    Error_Type type = Error_Type::CLIENT;
    std::string message;
    std::string error_text;         // for non-RPC failures; "" = success
    std::string value;              // decoded StringReply.Value on success
  } cases[] = {
      {"binary empty payload is an empty record", "protobuf", "", false, {}, "", "", ""},
      {"binary record", "protobuf", std::string("\x0a\x02hi", 4), false, {}, "", "", "hi"},
      {"binary lone zero is a CLIENT error", "protobuf", std::string("\x00", 1), true, Error_Type::CLIENT, "", "", ""},
      {"binary error reply", "protobuf", std::string("\x00\x08\x04\x12\x02no", 7), true,
       Error_Type::SERVERTOOBUSY, "no", "", ""},
      {"binary broken error reply", "protobuf", std::string("\x00\x12\x05no", 5), false, {}, "",
       "unexpected EOF", ""},
      {"json error reply", "json", R"({"__error__":{"type":"SERVER","message":"m"}})", true, Error_Type::SERVER, "m", "", ""},
      {"json error reply with a space is a plain reply", "json", R"({ "__error__":{"type":"SERVER"}})", false, {},
       "", "unknown field \"__error__\" in api.StringReply", ""},
      {"json prefix alone is no error reply", "json", R"({"__error__":)", false, {}, "", "json:", ""},
      {"json broken error reply", "json", R"({"__error__":{"type":)", false, {}, "", "json:", ""},
      {"json record", "json", R"({"value":"v"})", false, {}, "", "", "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api::StringReply rec;
    rec.Value = "old";
    base::Error err = DecodeReply(c.encoding, View(c.payload), &rec);
    const Error* rpc = AsRPCError(err);
    if (c.rpc_error) {
      ASSERT_NE(rpc, nullptr) << err.Message();
      EXPECT_EQ(rpc->Type, c.type);
      EXPECT_EQ(rpc->Message, c.message);
    } else if (!c.error_text.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(rpc, nullptr);
      EXPECT_NE(err.Message().find(c.error_text), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(rec.Value, c.value);  // reset first: nothing of "old" survives
    }
  }
}

TEST(DecodeReplyTest, ItemsShareASharedPayload) {
  api::Envelope env;
  env.Events.emplace_back().Items = {record::Item::FromString("payload")};
  const base::Bytes payload = *env.Marshal();
  auto inside = [&](const record::Item& item) {
    return item.data() >= payload.begin() && item.data() + item.size() <= payload.end();
  };
  api::Envelope shared;
  ASSERT_FALSE(DecodeReply("protobuf", payload, &shared));
  ASSERT_FALSE(Decode("protobuf", payload, &shared));
  ASSERT_EQ(shared.Events.at(0).Items.at(0).str(), "payload");
  EXPECT_TRUE(inside(shared.Events[0].Items[0]));
  api::Envelope copied;
  ASSERT_FALSE(DecodeReply("protobuf", payload.view(), &copied));
  ASSERT_EQ(copied.Events.at(0).Items.at(0).str(), "payload");
  EXPECT_FALSE(inside(copied.Events[0].Items[0]));
  // An error reply in a shared payload is still an error reply.
  base::Error err = DecodeReply("protobuf", *EncodeErrorReply("protobuf", Rec(Error_Type::SERVER, "x")), &shared);
  ASSERT_NE(AsRPCError(err), nullptr);
}

TEST(EncodingNamesTest, OtherEncodingsAreRefused) {
  api::StringReply rec;
  const std::string want = "Invalid encoding: xml";
  EXPECT_EQ(Encode("xml", rec).error().Message(), want);
  EXPECT_EQ(Decode("xml", View(""), &rec).Message(), want);
  EXPECT_EQ(DecodeReply("xml", View(std::string("\x00", 1)), &rec).Message(), want);
  EXPECT_EQ(EncodeErrorReply("xml", Error()).error().Message(), want);
  // Names are exact.
  EXPECT_EQ(Encode("JSON", rec).error().Message(), "Invalid encoding: JSON");
}

TEST(RPCErrorTest, TextAndType) {
  base::Error err = NewRPCError(Error_Type::SERVERTOOBUSY, "No worker available");
  EXPECT_EQ(err.Message(), "SERVERTOOBUSY error: No worker available");
  ASSERT_NE(AsRPCError(err), nullptr);
  EXPECT_EQ(AsRPCError(err)->Type, Error_Type::SERVERTOOBUSY);

  Error unnamed;
  unnamed.Type = static_cast<Error_Type>(2);
  unnamed.Message = "x";
  EXPECT_EQ(NewRPCError(unnamed).Message(), " error: x");

  EXPECT_EQ(AsRPCError(base::Error::New("plain")), nullptr);
  EXPECT_EQ(AsRPCError(nullptr), nullptr);
  Error plain = ToErrorRecord(base::Error::New("plain"));
  EXPECT_EQ(plain.Type, Error_Type::CLIENT);
  EXPECT_EQ(plain.Message, "plain");
}

}  // namespace
}  // namespace tovu::nrpc
