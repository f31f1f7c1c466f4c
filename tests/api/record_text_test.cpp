// The one-line text form and the plain value form of records: the frame, the
// value text of every kind of field, the field-number order, embedded records
// without their "&", lists by value in their plain value form and by
// reference in their one-line form, date-time texts, and the formatter's %v.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/control/control.rec.h"
#include "api/tovu.rec.h"
#include "base/format.h"
#include "nrpc/nrpc.rec.h"
#include "text_cases.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;
using namespace ::tovu::testing;

// The tests fill in records, render them with String() or base::Sprintf and compare the result
// with literal text, so a change in punctuation, field order or a default shows up as a failed
// row. Expected strings are spliced together from kZero and kSeq, the texts of a zero identifier
// and of Seq(). Tables go through Check, which names the failing row and carries on after a
// mismatch, while Holds looks for one part of a longer text. Noon() and Msg() supply shared
// inputs; the half second in Noon() makes the fraction visible as .5.
base::Time Noon() { return base::Time::Date(2020, 3, 2, 12, 0, 0, 500000000); }

// Sets the three fields that the text form of a LogMessage prints. The text is taken by value so
// that it can be moved into the record.
LogMessage Msg(base::Time t, LogLevel level, std::string text) {
  LogMessage m;
  m.Time = t;
  m.Level = level;
  m.Text = std::move(text);
  return m;
}

// The static String takes a pointer and answers nil for null. Otherwise the frame is an ampersand,
// the type name and braces, with a comma after each field, the last one included. Absent values
// differ by kind: an absent record prints nil, an absent optional identifier <nil> and an empty
// list [].
TEST(RecordString, FrameAndNull) {
  EnvelopeAck ack;
  ack.Status = EnvelopeAck_ReceptionStatus::ACCEPTED;
  Check({
      {"null record", EnvelopeAck::String(nullptr), "nil"},
      {"null of a nested type", ActorProcessRequest_Input::String(nullptr), "nil"},
      {"no fields", ActorReadyMsg().String(), "&ActorReadyMsg{}"},
      {"nested name", ActorProcessRequest_Input().String(),
       "&ActorProcessRequest_Input{Name:,Close:false,Envelope:nil,Position:nil,}"},
      {"zero ack", ack.String(), "&EnvelopeAck{ID:" + std::string(kZero) + ",Status:ACCEPTED,Reason:,}"},
      {"nothing set", ActorLogRequest().String(), "&ActorLogRequest{EnvelopeID:<nil>,Context:nil,Messages:[],}"},
      {"zero time", LogMessage().String(), "&LogMessage{Time:0001-01-01 00:00:00 +0000 UTC,Level:NOTICE,Text:,}"},
      {"other schema", nrpc::HeartBeat().String(), "&HeartBeat{Lastbeat:false,}"},
  });
}

// Strings go in raw, lists stand in brackets with single spaces between the elements, and an
// enumeration prints its name or, if it has none, its number.
TEST(RecordString, ValueTextOfEveryKind) {
  EnvelopeEvent unnamed;
  // A value with no name is printed as its decimal number, here 2, and the field is kept. The next
  // record shows that a negative number keeps its sign.
  unnamed.Status = static_cast<EnvelopeEvent_Status>(2);
  EnvelopeEvent negative;
  negative.Status = static_cast<EnvelopeEvent_Status>(-7);

  Event ev;
  ev.ID = Seq();
  // The space, the comma and the closing brace also occur in the frame itself. They are expected
  // unescaped, so the text form cannot be split back into fields reliably.
  ev.Type = "t y,p}e";
  // This is the largest 64-bit unsigned value, which would come out as -1 if it were handled as
  // signed. The checksum below does the same for 32 bits.
  ev.Index = 18446744073709551615ull;
  ev.ItemCount = 2;
  ev.Checksum = Checksum(4294967295u);
  // The letters h and i are the bytes 104 and 105, and the second item is empty, so the list reads
  // [[104 105] []].
  ev.Items = {Item::FromString("hi"), Item()};

  // Byte values of one, two and three digits, and a byte list in a list.
  Event widths;
  // The length 6 has to be given because the first byte is zero: a string built from the bare
  // literal would stop there and be empty. The bytes print in decimal as 0 9 10 99 100 255.
  widths.Items = {Item::FromString(std::string("\x00\x09\x0a\x63\x64\xff", 6)), Item::FromString("\x07")};

  ProcessFilter pf;
  pf.ID = {Seq(), UUID()};
  // One list mixes a named and an unnamed value and must print as [RUNNING 9], so the choice
  // between name and number is made for each element.
  pf.Status = {Process_Status::RUNNING, static_cast<Process_Status>(9)};
  pf.ResultAcked = {true, false};
  // The only optional time that is set. The other three print <nil>, and the lists left alone
  // print [].
  pf.CreatedTo = Noon();

  Actor actor;
  // The empty role in the middle prints as nothing between its two separators, which is why the
  // expected text has two spaces between admin and user.
  actor.Roles = {"admin", "", "user"};

  EnvelopeFragmentAndPosition fp;
  // Makes the optional record present while Fragment stays absent. A present optional record is
  // printed with its own ampersand and name, unlike an embedded record that is always there.
  fp.Position.emplace();
  fp.Position->EnvelopeID = Seq();

  ActorLogRequest log;
  log.EnvelopeID = Seq();

  nrpc::Error rpc_err;
  rpc_err.Type = nrpc::Error_Type::EOS;
  rpc_err.Message = "m";
  rpc_err.MsgCount = 3;
  Check({
      {"enum without name", unnamed.String(),
       "&EnvelopeEvent{EnvelopeID:" + std::string(kZero) + ",Status:2,NewData:false,}"},
      {"negative enum", negative.String(),
       "&EnvelopeEvent{EnvelopeID:" + std::string(kZero) + ",Status:-7,NewData:false,}"},
      {"event", ev.String(),
       "&Event{ID:" + std::string(kSeq) +
           ",Type:t y,p}e,Index:18446744073709551615,ItemCount:2,Checksum:4294967295,Items:[[104 105] []],}"},
      {"byte widths", widths.String(),
       "&Event{ID:" + std::string(kZero) +
           ",Type:,Index:0,ItemCount:0,Checksum:0,Items:[[0 9 10 99 100 255] [7]],}"},
      {"filter in field-number order", pf.String(),
       "&ProcessFilter{ID:[" + std::string(kSeq) + " " + std::string(kZero) +
           "],TriggerEmitterID:[],TriggerEnvelopeID:[],PipelineID:[],EnvelopeID:[],Status:[RUNNING 9],"
           "StatusChangedFrom:<nil>,StatusChangedTo:<nil>,ResultAcked:[true false],CreatedFrom:<nil>,"
           "CreatedTo:2020-03-02 12:00:00.5 +0000 UTC,}"},
      {"strings list", actor.String(),
       "&Actor{ID:" + std::string(kZero) + ",Name:,Kind:CONSUMER,Status:PENDING,AccountID:" + std::string(kZero) +
           ",Roles:[admin  user],LastSeen:0001-01-01 00:00:00 +0000 UTC,Online:false,Unresponsive:false,"
           "Config:[],}"},
      {"optional record present, other absent", fp.String(),
       "&EnvelopeFragmentAndPosition{Fragment:nil,Position:&EnvelopePosition{EnvelopeID:" + std::string(kSeq) +
           ",Start:false,Complete:false,EventPositions:[],},}"},
      {"optional UUID present", log.String(),
       "&ActorLogRequest{EnvelopeID:" + std::string(kSeq) + ",Context:nil,Messages:[],}"},
      {"another schema's enumeration", rpc_err.String(),
       "&Error{Type:EOS,Message:m,MsgCount:3,}"},
  });
}

TEST(RecordString, DateTimeTexts) {
  // Cuts the time out of a whole LogMessage text, so the rows need to hold nothing else. The head
  // is 17 characters long; for the zero time ",Level:" is found at 46, and 46 - 17 = 29 characters
  // are taken.
  auto text = [](base::Time t) {
    LogMessage m;
    m.Time = t;
    std::string s = m.String();
    const std::string head = "&LogMessage{Time:";
    return s.substr(head.size(), s.find(",Level:") - head.size());
  };
  // Trailing zeros of the fraction are dropped, so 500000000 ns gives .5, and a whole second has
  // no fraction at all. A zone shifts the clock time: 12:00 at an offset of -12600 seconds is
  // 08:30. Without a zone name the offset is printed a second time in its place.
  Check({
      {"zero", text(base::Time()), "0001-01-01 00:00:00 +0000 UTC"},
      {"fraction", text(Noon()), "2020-03-02 12:00:00.5 +0000 UTC"},
      {"nanoseconds", text(base::Time::Unix(1, 123456789)), "1970-01-01 00:00:01.123456789 +0000 UTC"},
      {"before 1970", text(base::Time::Unix(-1, 0)), "1969-12-31 23:59:59 +0000 UTC"},
      {"named zone", text(Noon().In(3600, "CET")), "2020-03-02 13:00:00.5 +0100 CET"},
      {"zone without name", text(Noon().In(-(3 * 3600 + 30 * 60))), "2020-03-02 08:30:00.5 -0330 -0330"},
      {"early year", text(base::Time::Date(33, 1, 2, 3, 4, 5, 0)), "0033-01-02 03:04:05 +0000 UTC"},
  });
}

// An embedded record keeps its name and field names but not the ampersand, whereas the elements of
// a list by value shrink to bare values in braces.
TEST(RecordString, EmbeddedRecordsLoseTheirAmpersand) {
  ActorProcessingState st;
  st.Context.NodeID = "node-a";
  st.Status = ActorProcessingState_Status::ERROR;
  // The ampersands inside the two texts must survive. Stripping the character from the finished
  // string would turn a&b into ab.
  st.Messages.push_back(Msg(Noon(), LogLevel::WARNING, "a&b"));
  st.Messages.push_back(Msg(base::Time(), LogLevel::ERROR, "c&d"));
  EXPECT_EQ(st.String(), "&ActorProcessingState{Context:ProcessingContext{ProcessID:" + std::string(kZero) +
                             ",NodeID:node-a,},Status:ERROR,Messages:[{2020-03-02 12:00:00.5 +0000 UTC WARNING a&b} "
                             "{0001-01-01 00:00:00 +0000 UTC ERROR c&d}],ActorLeaving:false,}");

  PMProcess pm;
  pm.Process.State = "Processing";
  // Only the node name and the message text are set, so the entry prints three zero identifiers,
  // then n, then the message. The message is in the plain value form too: the form carries down
  // into nested records.
  pm.Logs.emplace_back().NodeID = "n";
  pm.Logs[0].Message.Text = "x";
  EXPECT_EQ(pm.String(),
            "&PMProcess{Process:Process{ID:" + std::string(kZero) + ",TriggerEmitterID:" + std::string(kZero) +
                ",TriggerEnvelopeID:" + std::string(kZero) + ",PipelineID:" + std::string(kZero) +
                ",Status:NOSTATUS,State:Processing,CreatedAt:<nil>,},Level:NOTICE,Status:DEFAULT,Comment:,Logs:[{" +
                std::string(kZero) + " " + std::string(kZero) + " " + std::string(kZero) +
                " n {0001-01-01 00:00:00 +0000 UTC NOTICE x}}],}");
}

// How an element prints depends on the way its list holds it: by value as bare values in braces,
// by reference as a complete one-line form with ampersand, name and field names.
TEST(RecordString, ListsByValueAndByReference) {
  Actor actor;
  actor.ID = Seq();
  actor.Name = "relay";
  actor.Kind = Actor_Kind::WORKER;
  actor.Status = Actor_Status::ENABLED;
  actor.Roles = {"r"};
  actor.Online = true;
  actor.Config = {Entry("a", "1"), Entry("b", "2")};
  Holds(actor.String(), ",Config:[{a 1} {b 2}],}");

  ClientGetActorsReply reply;
  // The actor now prints as an element, so the names of its fields go, and its own Config list
  // nests inside as [{a 1} {b 2}].
  reply.Actors = {actor};
  EXPECT_EQ(reply.String(), "&ClientGetActorsReply{Actors:[{" + std::string(kSeq) + " relay WORKER ENABLED " +
                                std::string(kZero) +
                                " [r] 0001-01-01 00:00:00 +0000 UTC true false [{a 1} {b 2}]}],}");

  Envelope env;
  env.EventIDs = {Seq()};
  // The event's Type is empty, which leaves two spaces between the zero identifier and the first
  // 0. The three zeros are Index, ItemCount and Checksum.
  env.Events.emplace_back().Items = {Item::FromString("\x01\xff")};
  EXPECT_EQ(env.String(), "&Envelope{ID:" + std::string(kZero) + ",EventIDs:[" + std::string(kSeq) +
                              "],Events:[{" + std::string(kZero) + "  0 0 0 [[1 255]]}],Last:false,}");

  // Elements of a list by reference keep their own "&".
  EmitterEnvelopeStateList list;
  // Fills the list with two default elements. The next line changes the status of the second
  // alone, so a mix-up of elements or of their order would show.
  list.List.resize(2);
  list.List[1].Status = Process_Status::DONE;
  const std::string one = "&EmitterEnvelopeState{ProcessID:" + std::string(kZero) +
                          ",Status:NOSTATUS,Errors:[],Response:nil,TriggerEnvelope:nil,ProcessCreatedAt:<nil>,}";
  const std::string two = "&EmitterEnvelopeState{ProcessID:" + std::string(kZero) +
                          ",Status:DONE,Errors:[],Response:nil,TriggerEnvelope:nil,ProcessCreatedAt:<nil>,}";
  EXPECT_EQ(list.String(), "&EmitterEnvelopeStateList{List:[" + one + " " + two + "],}");

  EnvelopePosition pos;
  pos.EventPositions.emplace_back().EventID = Seq();
  pos.EventPositions[0].Index = 255;
  Holds(pos.String(), "EventPositions:[&EventPosition{EventID:" + std::string(kSeq) + ",Index:255,ItemCount:0,}],");
}

// The fields are assigned in another order than they are printed: CSROrigin is set before Cert but
// comes last in the text. CSR and Cert appear as they are, and the key is replaced by the mask.
TEST(RecordString, AccountInFieldNumberOrderWithTheMask) {
  Account a;
  a.ID = Seq();
  a.Name = "n";
  a.Type = Account_Type::ACTOR;
  a.Status = Account_Status::ENABLED;
  a.CSR = "c";
  a.CSROrigin = Account_CSROrigin::AUTHACCOUNT;
  a.Cert = "t";
  a.APIKey = "k";
  EXPECT_EQ(a.String(), "&Account{ID:" + std::string(kSeq) +
                            ",Name:n,Type:ACTOR,Status:ENABLED,CSR:c,Cert:t,APIKey:<redacted>,CSROrigin:AUTHACCOUNT,}");
  // With the key emptied the mask still appears, so the text does not tell whether a key is set.
  a.APIKey.clear();
  Holds(a.String(), ",APIKey:<redacted>,");
  // Ties the literal used in these tests to the constant kMask: if one changes without the other,
  // this or the line above fails.
  Holds(a.String(), ",APIKey:" + std::string(record_text::kMask) + ",");
}

TEST(RecordString, FormatterPrintsTheOneLineForm) {
  ProcessingContext ctx;
  ctx.NodeID = "n";
  // A typed pointer is needed, as a bare nullptr would not tell the formatter that a record is
  // meant.
  const ProcessingContext* none = nullptr;
  const ProcessingContext* some = &ctx;
  // %v and %s both give the String() text, and a pointer prints like the record it points to. %T
  // adds the prefix api., which String() leaves out. The temporaries whose absent fields are
  // printed live until the whole call to Check has ended.
  Check({
      {"value", base::Sprintf("state: %v", ctx),
       "state: &ProcessingContext{ProcessID:" + std::string(kZero) + ",NodeID:n,}"},
      {"%s", base::Sprintf("%s", ctx), ctx.String()},
      {"pointer", base::Sprintf("%v", some), ctx.String()},
      {"null pointer", base::Sprintf("%v", none), "nil"},
      {"absent optional record", base::Sprintf("%v", OutputRequest().Context), "nil"},
      {"absent optional time", base::Sprintf("%v", Process().CreatedAt), "<nil>"},
      {"type", base::Sprintf("%T", ctx), "api.ProcessingContext"},
  });
}

TEST(RecordString, ControlRecords) {
  Account acc;
  acc.ID = Seq();
  acc.Name = "relay";
  acc.Type = Account_Type::ACTOR;
  acc.APIKey = "k-1";
  // The plain value form does not follow the order of the one-line form: ANONYMOUS, the CSROrigin,
  // stands before the masked key here and after it there. The double spaces on either side of it
  // are the empty CSR and Cert.
  const std::string acc_value = "{" + std::string(kSeq) + " relay ACTOR NOSTATUS  ANONYMOUS  <redacted>}";

  control::AccountUpdateRequest up;
  // A bus record embedded in a control record is printed as tovu.Account, with its package, while
  // a record embedded in one of its own schema, such as Process in PMProcess, has the bare name.
  up.Account = acc;
  up.Expire = Noon();

  control::AccountListReply list;
  list.AccountList = {acc, Account()};

  PipelineInfo info;
  info.Name = "p";
  info.Version = "2";
  info.Status = PipelineInfo_Status::ACTIVE;
  control::PipelineSaveReply saved;
  saved.Info = info;
  saved.Graph = "g";
  saved.IsValid = true;
  // The second message contains a space, so the list prints as [a b c], just as three separate
  // messages would.
  saved.ValidationMessages = {"a", "b c"};

  control::OctetStreamList octets;
  octets.Chunks.emplace_back().Data = base::Bytes::FromString("\x01\xff");
  octets.Chunks[0].Index = 3;
  // A default chunk prints as {[] 0}: empty bytes keep their brackets and are not left blank as an
  // empty string is.
  octets.Chunks.emplace_back();
  octets.Progression = 10;
  octets.MaxProgression = -1;

  control::ProcessExportRequest exp;
  exp.ProcessIDs = {Seq()};
  exp.ExportJobs = true;
  exp.EnvelopeSizeLimit = -5;
  exp.LogLevel = LogLevel::ERROR;

  control::ProcessControlRequest ctl;
  ctl.Command = static_cast<control::ProcessControlRequest_Command>(8);

  control::AccountPasswordSetRequest pw;
  // The password takes the same mask as an account's key; the row expects <redacted> in its place.
  pw.Password = "hunter2";

  Check({
      {"no fields", control::AccountListRequest().String(), "&AccountListRequest{}"},
      {"null", control::OctetStreamList_Chunk::String(nullptr), "nil"},
      {"embedded bus record is qualified", up.String(),
       "&AccountUpdateRequest{Account:tovu.Account{ID:" + std::string(kSeq) +
           ",Name:relay,Type:ACTOR,Status:NOSTATUS,CSR:,Cert:,APIKey:<redacted>,CSROrigin:ANONYMOUS,},"
           "Expire:2020-03-02 12:00:00.5 +0000 UTC,}"},
      {"bus records by value", list.String(),
       "&AccountListReply{AccountList:[" + acc_value + " {" + std::string(kZero) +
           "  NOTYPE NOSTATUS  ANONYMOUS  <redacted>}],}"},
      {"pipeline", saved.String(),
       "&PipelineSaveReply{Info:tovu.PipelineInfo{ID:" + std::string(kZero) +
           ",Name:p,Version:2,Status:ACTIVE,},Graph:g,IsValid:true,ValidationMessages:[a b c],}"},
      {"nested control record by value", octets.String(),
       "&OctetStreamList{Chunks:[{[1 255] 3} {[] 0}],Progression:10,MaxProgression:-1,}"},
      {"field-number order", exp.String(),
       "&ProcessExportRequest{ProcessIDs:[" + std::string(kSeq) +
           "],ExportEnvelope:false,EnvelopeSizeLimit:-5,ExportLogs:false,ExportProcessLogs:false,LogLevel:ERROR,"
           "ExportFull:false,ExportJobs:true,}"},
      {"control enumeration without name", ctl.String(),
       "&ProcessControlRequest{ProcessID:" + std::string(kZero) + ",Command:8,}"},
      {"password", pw.String(), "&AccountPasswordSetRequest{AccountID:" + std::string(kZero) + ",Password:<redacted>,}"},
  });
}

}  // namespace
}  // namespace tovu::api
