// The debugging form of records and its string literal: the frame, one line
// per field in declaration order, the literal notation of every kind, the
// fields left out (absent optional records, empty lists of records), nested
// forms over several lines, the quoting rules, and the formatter's %#v.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"
#include "base/format.h"
#include "base/literal.h"
#include "text_cases.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;
using namespace ::tovu::testing;

// Expected text of an all-zero identifier. Each of the sixteen bytes is printed in hexadecimal
// without padding, so a byte of ten reads 0xa and not 0x0a.
const std::string kZeroLit = "api.UUID{0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0}";
// A time that was never set prints as the first instant of year 1, not as 1970.
const std::string kZeroTimeDebug = "time.Time{0001-01-01 00:00:00 +0000 UTC}";

// The literal is appended to an empty string, so the result is exactly the literal, with its
// surrounding quotes.
std::string Literal(std::string_view s) {
  std::string out;
  base::AppendStringLiteral(out, s);
  return out;
}

TEST(RecordDebugString, FramesAndWholeForms) {
  EventPosition pos;
  pos.EventID = Seq();
  // Unsigned numbers print in hexadecimal, so 255 reads 0xff. ItemCount is left alone to show that
  // a zero number still gets its line.
  pos.Index = 255;

  // An absent optional identifier keeps its line as a typed nil, while the absent Context and the
  // empty list of messages leave no line at all.
  ActorLogRequest log;

  ProcessingContext ctx;
  ctx.NodeID = "n";

  // A record embedded by value has no leading & and is printed even when all its fields are zero.
  // The enumeration shows as its number, 3, not as ERROR.
  ActorProcessingState st;
  st.Status = ActorProcessingState_Status::ERROR;

  // Every field, the last one included, ends with a comma and a line break, so the closing brace
  // starts a line of its own. A record without printed fields stays on one line.
  Check({
      {"null", EventPosition::DebugString(nullptr), "nil"},
      {"no fields", ActorReadyMsg().DebugString(), "&api.ActorReadyMsg{}"},
      {"both records absent", EnvelopeFragmentAndPosition().DebugString(), "&api.EnvelopeFragmentAndPosition{}"},
      {"event position", pos.DebugString(),
       "&api.EventPosition{EventID: api.UUID{0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xa, 0xb, 0xc, 0xd, "
       "0xe, 0xf},\nIndex: 0xff,\nItemCount: 0x0,\n}"},
      {"nothing set", log.DebugString(), "&api.ActorLogRequest{EnvelopeID: (*api.UUID)(nil),\n}"},
      {"context", ctx.DebugString(), "&api.ProcessingContext{ProcessID: " + kZeroLit + ",\nNodeID: \"n\",\n}"},
      {"embedded record", st.DebugString(),
       "&api.ActorProcessingState{Context: api.ProcessingContext{ProcessID: " + kZeroLit +
           ",\nNodeID: \"\",\n},\nStatus: 3,\nActorLeaving: false,\n}"},
  });
}

TEST(RecordDebugString, LiteralsOfEveryKind) {
  Actor actor;
  actor.Kind = Actor_Kind::WORKER;
  // Taken before the lists are filled. An empty list of texts still prints as a typed nil, but an
  // empty list of records disappears.
  const std::string bare = actor.DebugString();
  // The patterns begin with a line break and end with a comma and a line break, so they match a
  // whole field line and not the tail of a longer name.
  Holds(bare, "\nKind: 2,\n");
  Holds(bare, "\nRoles: []string(nil),\n");
  Holds(bare, "\nLastSeen: " + kZeroTimeDebug + ",\n");
  EXPECT_EQ(bare.find("Config"), std::string::npos) << "an empty list of records is left out";

  actor.Roles = {"a", "b\n"};
  ConfigEntry& e = actor.Config.emplace_back();
  e.Key = "k";
  e.Value = "v";
  const std::string full = actor.DebugString();
  Holds(full, "\nRoles: []string{\"a\", \"b\\n\"},\n");
  // Elements of a list of records print like pointers, each with a leading &, and their inner
  // lines are not indented. The final braces also pin Config as the last field.
  Holds(full, "\nConfig: []*api.ConfigEntry{&api.ConfigEntry{Key: \"k\",\nValue: \"v\",\n}},\n}");

  Process p;
  Holds(p.DebugString(), "\nCreatedAt: (*time.Time)(nil),\n");
  // The instant is shown in its own zone: 20:17:40 moved 3600 seconds east reads 21:17:40 +0100.
  // Once set, an optional time prints with & in place of the typed nil.
  p.CreatedAt = base::Time::Date(1969, 7, 20, 20, 17, 40, 0).In(3600, "CET");
  Holds(p.DebugString(), "\nCreatedAt: &time.Time{1969-07-20 21:17:40 +0100 CET},\n");

  Event ev;
  ev.Checksum = Checksum(255);
  Holds(ev.DebugString(), "\nChecksum: 0xff,\nItems: []api.Item(nil),\n");
  // Items print as their bytes, so "ab" becomes 0x61, 0x62. An empty item keeps its place in the
  // list as a pair of empty braces.
  ev.Items = {Item::FromString("ab"), Item()};
  Holds(ev.DebugString(), "\nItems: []api.Item{api.Item{0x61, 0x62}, api.Item{}},\n");

  LogEntry le;
  Holds(le.DebugString(), "\nMessage: api.LogMessage{Time: " + kZeroTimeDebug + ",\nLevel: 0,\nText: \"\",\n},\n}");

  GetSessionTokenRequest tok;
  // InvalidateToken is never set here and still prints the mask, so the text does not tell an
  // empty credential from a filled one.
  tok.ExpiresIn = 10;
  Holds(tok.DebugString(), "{ExpiresIn: 0xa,\nInvalidateToken: <redacted>,\n}");

  ProcessFilter pf;
  // In a list the type name stands once, in front, and the elements are plain decimal numbers. A
  // value made by a cast prints the same way as a named one.
  pf.Status = {Process_Status::RUNNING, static_cast<Process_Status>(9)};
  pf.ResultAcked = {true};
  pf.ID = {Seq()};
  const std::string f = pf.DebugString();
  Holds(f, "&api.ProcessFilter{ID: []api.UUID{api.UUID{0x0, 0x1,");
  Holds(f, "\nTriggerEmitterID: []api.UUID(nil),\nTriggerEnvelopeID: []api.UUID(nil),\nCreatedFrom: (*time.Time)(nil),\n");
  Holds(f, "\nStatus: []api.Process_Status{2, 9},\n");
  Holds(f, "\nResultAcked: []bool{true},\n}");

  ActorLogRequest log;
  log.EnvelopeID = Seq();
  Holds(log.DebugString(), "{EnvelopeID: &api.UUID{0x0, 0x1,");
  // A present record with nothing set prints its full frame, unlike the absent one, which has no
  // line.
  log.Context.emplace();
  Holds(log.DebugString(), ",\nContext: &api.ProcessingContext{ProcessID: " + kZeroLit + ",\nNodeID: \"\",\n},\n}");
}

TEST(RecordDebugString, StringLiteral) {
  Check({
      {"plain", Literal("abc"), "\"abc\""},
      {"quote and backslash", Literal("a\"b\\"), "\"a\\\"b\\\\\""},
      {"named controls", Literal("\a\b\f\n\r\t\v"), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", Literal(std::string("\x00\x01\x1f", 3)), "\"\\x00\\x01\\x1f\""},
      {"delete", Literal("\x7f"), "\"\\u007f\""},
      {"C1 control", Literal("\xc2\x85"), "\"\\u0085\""},
      {"no-break space", Literal("\xc2\xa0"), "\"\\u00a0\""},
      {"soft hyphen", Literal("\xc2\xad"), "\"\\u00ad\""},
      {"letters and symbols", Literal("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"zero-width space", Literal("\xe2\x80\x8b"), "\"\\u200b\""},
      {"private use above U+FFFF", Literal("\xf3\xb0\x80\x80"), "\"\\U000f0000\""},
      {"unassigned", Literal("\xcd\xb8"), "\"\\u0378\""},
      {"invalid byte", Literal("a\xff" "b"), "\"a\\xffb\""},
      {"truncated sequence", Literal("\xe2\x82"), "\"\\xe2\\x82\""},
      {"overlong", Literal("\xc0\xaf"), "\"\\xc0\\xaf\""},
      {"surrogate", Literal("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\""},
      {"replacement character is printable", Literal("\xef\xbf\xbd"), "\"\xef\xbf\xbd\""},
  });
  EXPECT_TRUE(base::IsPrintRune(U' '));
  EXPECT_FALSE(base::IsPrintRune(U'\u3000')) << "blanks other than U+0020 are not printable";
  EXPECT_TRUE(base::IsPrintRune(U'\U0001F600'));
  EXPECT_FALSE(base::IsPrintRune(0x10FFFF));

  LogMessage m;
  // Ties the record form to the literal rules above: a quote inside a text field must come out
  // escaped.
  m.Text = "a\"b";
  Holds(m.DebugString(), "\nText: \"a\\\"b\",\n}");
}

TEST(RecordDebugString, FormatterSharpV) {
  ProcessingContext ctx;
  // A value and a pointer must give the same text, and a null pointer must print as nil without
  // being dereferenced.
  const ProcessingContext* none = nullptr;
  Check({
      {"value", base::Sprintf("%#v", ctx), ctx.DebugString()},
      {"pointer", base::Sprintf("%#v", &ctx), ctx.DebugString()},
      {"null pointer", base::Sprintf("%#v", none), "nil"},
  });
}

TEST(RecordDebugString, ControlRecords) {
  control::OctetStreamList octets;
  // The same number, 10, goes into two records: the signed field prints it as 10, the unsigned one
  // as 0xa.
  octets.Progression = 10;
  control::TaskProgress task;
  task.Progression = 10;
  control::LogsPurgeReply purged;
  purged.Count = -3;

  control::OctetStreamList_Chunk chunk;
  // Taken before Data is set, to catch the typed nil of empty bytes. The same chunk is then filled
  // and copied into the list.
  const std::string no_data = chunk.DebugString();
  chunk.Data = base::Bytes::FromString("\x01\xff");
  octets.Chunks.push_back(chunk);

  control::AccountUpdateRequest up;
  up.Account.Name = "relay";
  up.Account.APIKey = "k-1";

  control::AccountListReply list;
  list.AccountList.resize(1);
  list.AccountList[0].APIKey = "k-2";

  control::PipelineSetStatusReply status;
  status.Info.Version = "v";

  // The prefix follows the record's own package: bus records inside control records keep api,
  // while the outer frame says control.
  Check({
      {"no fields", control::AccountListRequest().DebugString(), "&control.AccountListRequest{}"},
      {"null", control::TaskProgress::DebugString(nullptr), "nil"},
      {"signed count in decimal", purged.DebugString(), "&control.LogsPurgeReply{Count: -3,\n}"},
      {"unsigned progress in hexadecimal", task.DebugString(),
       "&control.TaskProgress{Message: \"\",\nProgression: 0xa,\nMaxProgression: 0x0,\n}"},
      {"no data", no_data, "&control.OctetStreamList_Chunk{Data: []byte(nil),\nIndex: 0,\n}"},
      {"chunks", octets.DebugString(),
       "&control.OctetStreamList{Chunks: []*control.OctetStreamList_Chunk{&control.OctetStreamList_Chunk{"
       "Data: []byte{0x1, 0xff},\nIndex: 0,\n}},\nProgression: 10,\nMaxProgression: 0,\n}"},
      {"embedded bus record", up.DebugString(),
       "&control.AccountUpdateRequest{Account: api.Account{ID: " + kZeroLit +
           ",\nName: \"relay\",\nType: 0,\nStatus: 0,\nCSR: \"\",\nCSROrigin: 0,\nCert: \"\",\n"
           "APIKey: <redacted>,\n},\nExpire: " + kZeroTimeDebug + ",\n}"},
      {"bus records in a list", list.DebugString(),
       "&control.AccountListReply{AccountList: []*api.Account{&api.Account{ID: " + kZeroLit +
           ",\nName: \"\",\nType: 0,\nStatus: 0,\nCSR: \"\",\nCSROrigin: 0,\nCert: \"\",\n"
           "APIKey: <redacted>,\n}},\n}"},
      {"pipeline", status.DebugString(),
       "&control.PipelineSetStatusReply{Info: api.PipelineInfo{ID: " + kZeroLit +
           ",\nName: \"\",\nVersion: \"v\",\nStatus: 0,\n},\nIsValid: false,\nValidationMessages: []string(nil),\n}"},
  });

  const std::string filter = control::ProcessQueryRequest().DebugString();
  Holds(filter, "&control.ProcessQueryRequest{Filter: api.ProcessFilter{ID: []api.UUID(nil),\n");
  for (const char* line : {"\nCreatedFrom: (*time.Time)(nil),\n", "\nStatus: []api.Process_Status(nil),\n",
                           "\nResultAcked: []bool(nil),\n},\n}"}) {
    Holds(filter, line);
  }
  // The line count catches an extra or a missing field that the searches above would not notice:
  // eleven lines for the filter's fields and one that closes the filter.
  EXPECT_EQ(std::count(filter.begin(), filter.end(), '\n'), 12) << filter;
}

}  // namespace
}  // namespace tovu::api
