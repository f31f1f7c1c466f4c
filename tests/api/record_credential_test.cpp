// No text form shows a credential: every record of the schemas is filled
// through libprotobuf, at every depth, with a recognisable secret in each
// field marked as a credential, decoded into our record, and its one-line
// text form and debugging form searched for the secret. The comparisons'
// texts are checked on the records that hold credentials.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"
#include "nrpc/nrpc.pb.h"
#include "record/registry.h"
#include "tovu/codegen.pb.h"
#include "tovu/control.pb.h"
#include "tovu/tovu.pb.h"
#include "text_cases.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

namespace pb = google::protobuf;

constexpr std::string_view kSecret = "s3cr3t-VALUE-71";

// The schema files whose records are checked.
constexpr const char* kSchemaFiles[] = {"nrpc/nrpc.proto", "tovu/tovu.proto", "tovu/control.proto"};

std::vector<const pb::Descriptor*> Records(const char* file) {
  const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(file);
  std::vector<const pb::Descriptor*> out, stack;
  if (f == nullptr) return out;
  for (int i = 0; i < f->message_type_count(); ++i) stack.push_back(f->message_type(i));
  while (!stack.empty()) {
    const pb::Descriptor* d = stack.back();
    stack.pop_back();
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i) stack.push_back(d->nested_type(i));
  }
  return out;
}

// Fills every field: credentials with the secret, other texts with a
// harmless value, identifiers with 16 bytes, two elements per list, nested
// records down to a few levels. Returns how many secrets went in.
int Fill(pb::Message* m, int depth) {
  const pb::Reflection* r = m->GetReflection();
  const pb::Descriptor* d = m->GetDescriptor();
  int secrets = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const bool credential = f->options().GetExtension(codegen::credential);
    const std::string& kind = f->options().GetExtension(codegen::kind);
    const int n = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < n; ++k) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string v;
          if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
            v = credential ? std::string(kSecret) : "plain";
            secrets += credential;
          } else {
            v = (kind == "uuid" || kind == "optional_uuid") ? std::string(16, '\x07') : "item";
          }
          if (f->is_repeated()) {
            r->AddString(m, f, v);
          } else {
            r->SetString(m, f, v);
          }
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
          if (f->message_type()->full_name() == "google.protobuf.Timestamp") break;  // the zero of 1970
          if (depth >= 4) break;
          pb::Message* inner = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          secrets += Fill(inner, depth + 1);
          break;
        }
        default:
          break;  // numbers, bools and enumerations stay zero
      }
    }
  }
  return secrets;
}

TEST(RecordCredentials, NoTextFormShowsASecret) {
  std::set<std::string> marked;
  int with_secrets = 0;
  for (const char* file : kSchemaFiles) {
    for (const pb::Descriptor* d : Records(file)) {
      for (int i = 0; i < d->field_count(); ++i) {
        if (d->field(i)->options().GetExtension(codegen::credential)) marked.insert(d->field(i)->full_name());
      }
      std::unique_ptr<pb::Message> ref(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      const int secrets = Fill(ref.get(), 0);
      std::unique_ptr<Message> rec = NewMessage(d->full_name());
      ASSERT_NE(rec, nullptr) << d->full_name();
      const std::string wire = ref->SerializeAsString();
      ASSERT_FALSE(rec->Unmarshal(base::ByteView(reinterpret_cast<const uint8_t*>(wire.data()), wire.size())))
          << d->full_name();
      if (secrets == 0) continue;
      ++with_secrets;
      // The secret is in the record ...
      auto back = rec->Marshal();
      ASSERT_TRUE(back.has_value());
      EXPECT_NE(back->str().find(kSecret), std::string::npos) << d->full_name();
      // ... and in none of its texts.
      const std::string line = rec->String();
      const std::string debug = rec->DebugString();
      EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
      EXPECT_EQ(debug.find(kSecret), std::string::npos) << debug;
      EXPECT_NE(line.find(record_text::kMask), std::string::npos) << line;
      EXPECT_NE(debug.find(record_text::kMask), std::string::npos) << debug;
    }
  }
  for (const char* name : {"tovu.Account.apiKey", "tovu.SessionToken.token", "tovu.GetSessionTokenRequest.invalidateToken",
                           "tovu.control.AccountPasswordSetRequest.password"}) {
    EXPECT_TRUE(marked.contains(name)) << name << " is not marked as a credential";
  }
  EXPECT_EQ(marked.size(), 4u);
  // Account, SessionToken, GetSessionTokenRequest, AccountPasswordSetRequest
  // and the control records that hold an Account.
  EXPECT_GE(with_secrets, 6);
}

TEST(RecordCredentials, MaskedInDifferenceTexts) {
  Account a, b;
  a.APIKey = std::string(kSecret);
  b.APIKey = std::string(kSecret) + "2";
  const std::string diff = a.VerboseEqual(b).Message();
  EXPECT_EQ(diff, "APIKey this(<redacted>) Not Equal that(<redacted>)");

  GetSessionTokenRequest x, y;
  x.InvalidateToken = std::string(kSecret);
  EXPECT_EQ(x.VerboseEqual(y).Message(), "InvalidateToken this(<redacted>) Not Equal that(<redacted>)");

  // An account inside a list of records by value prints its plain value form
  // with the mask.
  std::string value;
  a.AppendValueText(value);
  EXPECT_EQ(value.find(kSecret), std::string::npos) << value;
  EXPECT_NE(value.find(" <redacted>}"), std::string::npos) << value;
}

TEST(RecordCredentials, MaskedInControlDifferenceTexts) {
  Account a;
  a.Name = "relay";
  a.APIKey = std::string(kSecret);
  Account b = a;
  b.APIKey += "2";
  const std::string value = "{" + std::string(testing::kZero) + " relay NOTYPE NOSTATUS  ANONYMOUS  <redacted>}";

  control::AccountPasswordSetRequest p, q;
  p.Password = std::string(kSecret);
  control::AccountUpdateRequest u, v;
  u.Account = a;
  v.Account = b;
  control::AccountListReply l, m;
  l.AccountList = {a, a};
  m.AccountList = {a, b};

  // The comparison sees the real values; the texts show only the mask.
  EXPECT_FALSE(p.Equal(q));
  EXPECT_FALSE(u.Equal(v));
  EXPECT_FALSE(l.Equal(m));
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"password", p.VerboseEqual(q).Message(), "Password this(<redacted>) Not Equal that(<redacted>)"},
      {"account of an update request", u.VerboseEqual(v).Message(),
       "Account this(" + value + ") Not Equal that(" + value + ")"},
      {"account of a list reply", l.VerboseEqual(m).Message(),
       "AccountList this[1](" + value + ") Not Equal that[1](" + value + ")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(c.got.find(kSecret), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tovu::api
