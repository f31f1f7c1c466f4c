// Registration of records, enumerations and schema files; descriptors and
// their paths; getters and their null-safe forms; Reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include <google/protobuf/descriptor.pb.h>

#include "record/registry.h"
#include "api/tovu.rec.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

// The first tests ask the registry for names, factories, enumeration tables and schema files and
// check the answers against the parsed schema itself. Gunzip and FileOf turn the compressed bytes
// behind a descriptor into a FileDescriptorProto, and Path copies out the indexes that lead to a
// type in it. The lookups by name need the schemas to be registered before the first test runs.
// The remaining tests leave the registry and cover the getters, on real records and on null
// pointers, and Reset.
std::string Gunzip(base::ByteView in) {
  z_stream zs{};
  // For zlib, 15 is the largest window and the added 16 makes it accept a gzip wrapper only.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // zlib declares its input pointer without const, but inflate only reads through it.
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  // Each pass offers the whole buffer again and appends just the part that was filled: 10000 bytes
  // of output arrive as 4096, 4096 and 1808. Input that is cut short ends the loop with another
  // code than Z_OK, and the check of Z_STREAM_END below then fails.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// A parse failure is recorded but does not stop the caller, which then goes on with whatever was
// parsed.
google::protobuf::FileDescriptorProto FileOf(const DescriptorInfo& d) {
  google::protobuf::FileDescriptorProto fd;
  EXPECT_TRUE(fd.ParseFromString(Gunzip(d.file)));
  return fd;
}

std::vector<int> Path(const DescriptorInfo& d) { return std::vector<int>(d.path.begin(), d.path.end()); }

// The lists are compared in order, so this fixes the order of registration as well as the set of
// names. A nested record comes directly after the one that contains it.
TEST(Registry, RecordsInSchemaOrder) {
  const std::vector<std::string> want = {
      "tovu.LogMessage", "tovu.ConfigEntry", "tovu.Account", "tovu.Actor", "tovu.CoreEvent",
      "tovu.EnvelopeEvent", "tovu.ProcessNodeReadyEvent", "tovu.EmitterEnvelopeState",
      "tovu.EmitterEnvelopeStateList", "tovu.Event", "tovu.EventPosition", "tovu.AckResultRequest",
      "tovu.GetEnvelopeStateRequest", "tovu.EnvelopePosition", "tovu.ProcessingContext", "tovu.Envelope",
      "tovu.EnvelopeFragmentAndPosition", "tovu.EnvelopeAck", "tovu.EnvelopeTarget", "tovu.OutputRequest",
      "tovu.PipelineInfo", "tovu.LogEntry", "tovu.PMProcess", "tovu.Process", "tovu.ProcessFilter",
      "tovu.Registration", "tovu.StringReply", "tovu.ActorLogRequest", "tovu.ActorProcessRequest",
      "tovu.ActorProcessRequest.Input", "tovu.ActorProcessingState", "tovu.ActorReadyMsg",
      "tovu.ClientGetActorsRequest", "tovu.ClientGetActorsReply", "tovu.RegistrationRequest",
      "tovu.SurveyRequest", "tovu.GetSessionTokenRequest", "tovu.SessionToken"};
  std::vector<std::string> got;
  for (const std::string& n : RegisteredMessages()) {
    // Names of the control schema also start with "tovu.", so they have to be left out explicitly.
    if (n.starts_with("tovu.") && !n.starts_with("tovu.control.")) got.push_back(n);
  }
  EXPECT_EQ(got, want);
  const std::vector<std::string> all = RegisteredMessages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "nrpc.Error");  // the imported schema registers first

  for (const std::string& n : want) {
    std::unique_ptr<Message> m = NewMessage(n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->FullName(), n);
    EXPECT_EQ(m->New()->FullName(), n);
  }
  // Nested records are registered with a dot. The C++ spelling with an underscore is unknown to
  // the registry, and an unknown name gives null.
  EXPECT_EQ(NewMessage("tovu.ActorProcessRequest_Input"), nullptr);
  EXPECT_EQ(NewMessage("tovu.Nothing"), nullptr);
}

TEST(Registry, EnumerationsAndTheirDuplicateCheck) {
  const std::vector<std::string> want = {
      "tovu.LogLevel", "tovu.Account_Status", "tovu.Account_Type", "tovu.Account_CSROrigin", "tovu.Actor_Kind",
      "tovu.Actor_Status", "tovu.EnvelopeEvent_Status", "tovu.EnvelopeAck_ReceptionStatus",
      "tovu.PipelineInfo_Status", "tovu.PMProcess_Status", "tovu.Process_Status", "tovu.Registration_Status",
      "tovu.ActorProcessingState_Status"};
  std::vector<std::string> got;
  for (const std::string& n : RegisteredEnums()) {
    if (n.starts_with("tovu.") && !n.starts_with("tovu.control.")) got.push_back(n);
  }
  EXPECT_EQ(got, want);

  // Enumerations differ from records here: the nested ones are registered with an underscore, and
  // the dotted form below finds nothing. One table leads from name to number, the other from
  // number to name.
  EnumTables t = FindEnum("tovu.Account_Status");
  ASSERT_NE(t.names, nullptr);
  ASSERT_NE(t.values, nullptr);
  EXPECT_EQ(t.values->Find("DISABLED"), 3);
  EXPECT_EQ(t.names->Find(1), "PENDING");
  EXPECT_EQ(FindEnum("tovu.Account.Status").values, nullptr);
  EXPECT_NE(FindEnum("nrpc.Error_Type").values, nullptr);
  EXPECT_NE(FindEnum("nrpc.SubjectRule").values, nullptr);

  // A name can be taken only once: even the tables that the enumeration already has are refused.
  base::Error err = RegisterEnum("tovu.LogLevel", &LogLevel_name, &LogLevel_value);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: duplicate enum registered: tovu.LogLevel");
}

TEST(Registry, FilesAndDescriptors) {
  auto file = FindFile("tovu/tovu.proto");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(FindFile("nrpc/nrpc.proto").has_value());
  EXPECT_TRUE(FindFile("tovu/control.proto").has_value());

  google::protobuf::FileDescriptorProto fd = FileOf(Actor::Descriptor());
  EXPECT_EQ(fd.name(), "tovu/tovu.proto");
  EXPECT_EQ(fd.package(), "tovu");
  ASSERT_EQ(fd.dependency_size(), 3);
  // The list of records above has 38 names. ActorProcessRequest.Input is nested, which leaves 37
  // at the top level.
  EXPECT_EQ(fd.message_type_size(), 37);
  // Of the 13 enumerations only LogLevel stands at the top level; the others belong to their
  // records.
  EXPECT_EQ(fd.enum_type_size(), 1);
  EXPECT_EQ(fd.service_size(), 10);
  // Index 10 is EventPosition, counting from zero in schema order.
  EXPECT_EQ(fd.message_type(10).field(0).json_name(), "eventId");
  EXPECT_EQ(Actor::Descriptor().file.data(), file->data());  // shared bytes

  EXPECT_EQ(Path(LogMessage::Descriptor()), std::vector<int>{0});
  EXPECT_EQ(Path(Actor::Descriptor()), std::vector<int>{3});
  EXPECT_EQ(Path(ActorProcessRequest::Descriptor()), std::vector<int>{28});
  // Message 28, then its nested type 0. Nested types use up no top-level index, so the next
  // record, ActorProcessingState, is 29.
  EXPECT_EQ(Path(ActorProcessRequest_Input::Descriptor()), (std::vector<int>{28, 0}));
  EXPECT_EQ(Path(ActorProcessingState::Descriptor()), std::vector<int>{29});
  EXPECT_EQ(Path(SessionToken::Descriptor()), std::vector<int>{36});
  EXPECT_EQ(fd.message_type(28).nested_type(0).name(), "Input");

  // In the path of an enumeration the last index counts enumerations, not messages. LogLevel and
  // LogMessage therefore share the path {0}, and a path means something only together with the
  // kind of type it belongs to. {2, 2} is the third enumeration of message 2, Account.
  EXPECT_EQ(Path(EnumDescriptor(LogLevel{})), std::vector<int>{0});
  EXPECT_EQ(Path(EnumDescriptor(Account_CSROrigin{})), (std::vector<int>{2, 2}));
  EXPECT_EQ(Path(EnumDescriptor(EnvelopeAck_ReceptionStatus{})), (std::vector<int>{17, 0}));
  EXPECT_EQ(Path(EnumDescriptor(ActorProcessingState_Status{})), (std::vector<int>{29, 0}));
  EXPECT_EQ(fd.message_type(17).enum_type(0).name(), "ReceptionStatus");

  EXPECT_EQ(FileOf(nrpc::Error::Descriptor()).name(), "nrpc/nrpc.proto");
}

// Given a null pointer, the free getters return the field's default: an empty string, a zero
// identifier, an optional without a value or an empty list.
TEST(Getters, OnPresentAndAbsentRecords) {
  const Account* no_account = nullptr;
  const ActorProcessingState* no_state = nullptr;
  const ActorProcessRequest* no_request = nullptr;
  const SessionToken* no_token = nullptr;
  const Actor* no_actor = nullptr;
  EXPECT_EQ(GetName(no_account), "");
  EXPECT_EQ(GetType(no_account), Account_Type::NOTYPE);
  EXPECT_TRUE(GetContext(no_state).ProcessID.IsZero());
  EXPECT_FALSE(GetContext(no_request).has_value());
  EXPECT_EQ(GetValidUntil(no_token).UnixSeconds(), base::Time().UnixSeconds());
  EXPECT_TRUE(GetRoles(no_actor).empty());
  EXPECT_FALSE(GetOnline(no_actor));

  ActorProcessingState st;
  st.Context.NodeID = "n";
  ProcessingContext copy = st.GetContext();
  copy.NodeID = "changed";
  EXPECT_EQ(st.Context.NodeID, "n");  // required records come back as copies
  Actor a;
  a.Roles = {"r"};
  EXPECT_EQ(&a.GetRoles(), &a.Roles);  // lists are the record's own
  EXPECT_EQ(GetRoles(&a).size(), 1u);
}

// The first entry with the key wins and case matters. A missing key gives an empty string, so the
// caller cannot tell it from an entry with an empty value.
TEST(Getters, GetConfigEntry) {
  Actor a;
  a.Config.push_back(ConfigEntry());
  a.Config.back().Key = "k";
  a.Config.back().Value = "first";
  a.Config.push_back(ConfigEntry());
  a.Config.back().Key = "k";
  a.Config.back().Value = "second";
  EXPECT_EQ(a.GetConfigEntry("k"), "first");
  EXPECT_EQ(a.GetConfigEntry("K"), "");
  EXPECT_EQ(a.GetConfigEntry("missing"), "");
}

TEST(Records, ResetClearsEverything) {
  Actor a;
  a.ID.bytes.fill(1);
  a.AccountID.bytes.fill(2);
  a.Name = "n";
  a.Roles = {"x"};
  a.Config.emplace_back();
  a.LastSeen = base::Time::Unix(100, 1);
  a.Online = true;
  a.Reset();
  EXPECT_TRUE(a.ID.IsZero());
  EXPECT_TRUE(a.AccountID.IsZero());
  EXPECT_TRUE(a.Name.empty());
  EXPECT_TRUE(a.Roles.empty());
  EXPECT_TRUE(a.Config.empty());
  EXPECT_EQ(a.LastSeen.UnixSeconds(), base::Time().UnixSeconds());
  EXPECT_FALSE(a.Online);
  auto b = a.Marshal();
  ASSERT_TRUE(b.has_value());
  // A cleared record does not encode to nothing, so some fields are written even when they hold
  // their zero value.
  EXPECT_EQ(b->size(), 49u);

  EmitterEnvelopeState s;
  s.Response.emplace();
  // The start of 1970 is a present value, not an absent one. Reset must remove the value itself,
  // not merely set it to zero.
  s.ProcessCreatedAt = base::Time::Unix(0, 0);
  s.Reset();
  EXPECT_FALSE(s.Response.has_value());
  EXPECT_FALSE(s.ProcessCreatedAt.has_value());
}

}  // namespace
}  // namespace tovu::api
