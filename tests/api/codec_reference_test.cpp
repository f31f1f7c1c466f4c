// Our binary form checked against libprotobuf, the reference implementation:
// random records of all 38 kinds written by libprotobuf are read by our
// decoders and written back byte for byte, and records built field by field
// on our side are read by libprotobuf with the same values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/registry.h"
#include "api/tovu.rec.h"
#include "codec_test_util.h"
#include "random_records.h"

namespace tovu::api {
namespace {

using namespace ::tovu::record;

namespace pb = google::protobuf;
using namespace ::tovu::testing;

// Uses libprotobuf as an independent judge of the codec, in both directions. RandomRecords fills
// reference messages by descriptor, and NewMessage finds our type by the same full name, so the
// first two tests need no code per record. Those tests compare whole encodings, which shows that
// bytes agree but not that a value landed in the right member. The last test closes that gap:
// Builder fills our structs, ParseReference carries them across, and the accessors are compared
// one by one. Generators are seeded with constants, so a failing run can be repeated.
std::string AsString(const base::Bytes& b) { return std::string(b.str()); }

TEST(CodecReference, EveryRecordRoundTripsThroughBothImplementations) {
  std::vector<const pb::Descriptor*> records = RandomRecords::AllRecords();
  // The counts fail when a record is added or removed, a reminder to look at the lists that name
  // records by hand.
  ASSERT_EQ(records.size(), 38u);
  const std::vector<const pb::Descriptor*> control = RandomRecords::AllRecords("tovu/control.proto");
  ASSERT_EQ(control.size(), 26u);
  records.insert(records.end(), control.begin(), control.end());
  for (const pb::Descriptor* d : RandomRecords::AllRecords("nrpc/nrpc.proto")) records.push_back(d);
  // One generator serves all records in turn, so adding or reordering record types changes the
  // random values of those that follow.
  RandomRecords rnd(20240611);
  for (const pb::Descriptor* d : records) {
    // Names the record type in a failure message, since the same assertions run for all of them.
    SCOPED_TRACE(d->full_name());
    for (int i = 0; i < 300; ++i) {
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      rnd.Fill(ref.get());
      const std::string a = Serialize(*ref);

      // libprotobuf -> ours -> bytes: the same bytes.
      std::unique_ptr<Message> ours = NewMessage(d->full_name());
      // Fails when the registry does not know a type that the descriptors list.
      ASSERT_NE(ours, nullptr);
      // The error converts to true on failure, so ASSERT_FALSE here means the decode succeeded.
      base::Error err = ours->Unmarshal(View(a));
      ASSERT_FALSE(err) << err.Message();
      auto b = ours->Marshal();
      ASSERT_TRUE(b.has_value()) << b.error().Message();
      ASSERT_EQ(static_cast<size_t>(ours->Size()), b->size());
      // Equal bytes require the same field order, the same omission of defaults and the same
      // packing. They also require Fill to set the fields our encoder always writes: an
      // AckResultRequest without its identifier would be empty from libprotobuf but 18 bytes from
      // ours.
      ASSERT_EQ(AsString(*b), a) << "iteration " << i;

      // ours -> libprotobuf -> bytes: libprotobuf reads our encoding to the same record.
      std::unique_ptr<pb::Message> back(RandomRecords::NewReference(d));
      ASSERT_TRUE(back->ParseFromString(AsString(*b)));
      // Serializing again compares the whole record without naming a field, whatever its type.
      ASSERT_EQ(Serialize(*back), a);

      // MarshalTo into an exact buffer writes the same bytes.
      std::string buf(a.size(), '\0');
      // The buffer has no spare byte, so this also shows that MarshalTo asks for no more room than
      // it uses.
      auto n = ours->MarshalTo(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      ASSERT_TRUE(n.has_value());
      ASSERT_EQ(static_cast<size_t>(*n), a.size());
      ASSERT_EQ(buf, a);
    }
  }
}

// True when the record holds a point in time at any depth.
bool HoldsTime(const pb::Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    // message_type is null for scalars, strings, bytes and enumerations, none of which can hold a
    // time.
    const pb::Descriptor* m = d->field(i)->message_type();
    if (m == nullptr) continue;
    // The descent keeps no list of visited types, so it relies on record types not containing
    // themselves.
    if (m->full_name() == "google.protobuf.Timestamp" || HoldsTime(m)) return true;
  }
  return false;
}

TEST(CodecReference, RepeatedOccurrencesMergeLikeTheReference) {
  // Two encodings joined decode as their merge in both implementations. (A
  // point in time is replaced whole by a later occurrence here, where the
  // reference merges its seconds and nanos; records holding times are left
  // to the decoder tests.)
  RandomRecords rnd(7);
  // Counts the types that were really compared, because the skip below could otherwise empty the
  // test unnoticed.
  int checked = 0;
  std::vector<const pb::Descriptor*> records = RandomRecords::AllRecords();
  for (const pb::Descriptor* d : RandomRecords::AllRecords("tovu/control.proto")) records.push_back(d);
  for (const pb::Descriptor* d : records) {
    if (HoldsTime(d)) continue;
    ++checked;
    SCOPED_TRACE(d->full_name());
    for (int i = 0; i < 50; ++i) {
      std::unique_ptr<pb::Message> x(RandomRecords::NewReference(d)), y(RandomRecords::NewReference(d));
      rnd.Fill(x.get());
      rnd.Fill(y.get());
      // Protobuf defines joined encodings as a merge: a later scalar replaces the earlier one,
      // lists are appended, and nested records are merged field by field. Both halves must
      // therefore be of the same type.
      const std::string joined = Serialize(*x) + Serialize(*y);
      std::unique_ptr<pb::Message> ref(RandomRecords::NewReference(d));
      ASSERT_TRUE(ref->ParseFromString(joined));
      std::unique_ptr<Message> ours = NewMessage(d->full_name());
      ASSERT_FALSE(ours->Unmarshal(View(joined)));
      auto b = ours->Marshal();
      ASSERT_TRUE(b.has_value());
      // The reference's own merge is the expected value, so the test does not restate the merge
      // rules.
      ASSERT_EQ(AsString(*b), Serialize(*ref));
    }
  }
  // The two lists hold 38 + 26 = 64 types, so at least 41 of them must be free of times.
  EXPECT_GT(checked, 40);
}

// ---- Records built on our side, field by field ----

void ExpectTime(const pb::Timestamp& ts, const base::Time& t) {
  // Seconds and nanos are compared separately, so a mismatch shows which part went wrong.
  EXPECT_EQ(ts.seconds(), t.UnixSeconds());
  EXPECT_EQ(ts.nanos(), t.Nanosecond());
}

// The bytes of `id` as libprotobuf holds a bytes field.
std::string RawString(const UUID& id) { return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16); }

// Produces random values in our own types by drawing from RandomRecords. Each call advances the
// shared generator, so the order of calls decides the values: inserting a draw changes everything
// after it.
class Builder {
 public:
  explicit Builder(uint64_t seed) : rnd_(seed) {}

  UUID Id() {
    UUID id;
    for (auto& b : id.bytes) b = static_cast<uint8_t>(rnd_.Uniform(256));
    return id;
  }
  // Goes through a reference Timestamp so that our times come from the same generator as those in
  // the filled reference records, then converts to our type.
  base::Time Time() {
    pb::Timestamp ts;
    rnd_.Time(&ts);
    return base::Time::Unix(ts.seconds(), ts.nanos());
  }
  std::string Text() { return rnd_.Text(); }
  // The numbers come from the reference's enum descriptor and are cast to E, so E must be the
  // counterpart of the enumeration described by d.
  template <class E>
  E Enum(const pb::EnumDescriptor* d) {
    return static_cast<E>(rnd_.EnumNumber(d));
  }
  uint64_t Number(int bits) { return rnd_.Number(bits); }
  bool Bool() { return rnd_.OneIn(2); }
  // Callers use it as the start value of a loop that counts down, so the length is drawn once; in
  // a loop condition it would be drawn anew on each pass.
  size_t Count() { return static_cast<size_t>(rnd_.Uniform(4)); }
  // Empty items are mixed in on purpose, since an empty list element must still be written and
  // read back as an element.
  Item AnItem() { return Item::FromString(rnd_.OneIn(3) ? std::string() : rnd_.Bytes(30)); }

  // The draws are separate statements, which fixes their order; as arguments of a single call
  // their order would be unspecified and the values could differ between compilers.
  LogMessage Log() {
    LogMessage m;
    m.Time = Time();
    m.Level = Enum<LogLevel>(::tovu::LogLevel_descriptor());
    m.Text = Text();
    return m;
  }

 private:
  RandomRecords rnd_;
};

// Ref appears only in the return type, so the caller has to name it. The checks are EXPECT because
// the ASSERT macros return without a value and cannot be used in a function that returns one.
template <class Ref>
Ref ParseReference(const Message& ours) {
  auto b = ours.Marshal();
  EXPECT_TRUE(b.has_value());
  Ref ref;
  EXPECT_TRUE(ref.ParseFromString(AsString(*b)));
  // Besides being readable, our bytes must equal what libprotobuf writes for the same record,
  // which covers field order and omitted defaults.
  EXPECT_EQ(Serialize(ref), AsString(*b));
  return ref;
}

TEST(CodecReference, FieldsBuiltOnOurSideReadBackInTheReference) {
  Builder g(99);
  // Repetition matters because list lengths and optional fields are drawn anew on each pass, so
  // many combinations of present and absent occur.
  for (int iter = 0; iter < 200; ++iter) {
    {
      Actor a;
      a.ID = g.Id();
      a.Name = g.Text();
      a.Kind = g.Enum<Actor_Kind>(::tovu::Actor_Kind_descriptor());
      a.Status = g.Enum<Actor_Status>(::tovu::Actor_Status_descriptor());
      a.AccountID = g.Id();
      for (size_t i = g.Count(); i > 0; --i) a.Roles.push_back(g.Text());
      a.LastSeen = g.Time();
      a.Online = g.Bool();
      a.Unresponsive = g.Bool();
      for (size_t i = g.Count(); i > 0; --i) a.Config.push_back(ConfigEntry{});
      // The entries are appended empty and then filled through a reference; a copy in this loop
      // would leave the stored ones blank.
      for (auto& c : a.Config) {
        c.Key = g.Text();
        c.Value = g.Text();
      }
      auto r = ParseReference<::tovu::Actor>(a);
      EXPECT_EQ(r.id(), RawString(a.ID));
      EXPECT_EQ(r.name(), a.Name);
      // The enumerations are distinct types on the two sides, so they are compared by number.
      EXPECT_EQ(r.kind(), static_cast<int>(a.Kind));
      EXPECT_EQ(r.status(), static_cast<int>(a.Status));
      EXPECT_EQ(r.accountid(), RawString(a.AccountID));
      // The size is an ASSERT because the loop below indexes the reference by our count.
      ASSERT_EQ(r.roles_size(), static_cast<int>(a.Roles.size()));
      for (size_t i = 0; i < a.Roles.size(); ++i) EXPECT_EQ(r.roles(static_cast<int>(i)), a.Roles[i]);
      ExpectTime(r.lastseen(), a.LastSeen);
      EXPECT_EQ(r.online(), a.Online);
      EXPECT_EQ(r.unresponsive(), a.Unresponsive);
      ASSERT_EQ(r.config_size(), static_cast<int>(a.Config.size()));
      for (size_t i = 0; i < a.Config.size(); ++i) {
        EXPECT_EQ(r.config(static_cast<int>(i)).key(), a.Config[i].Key);
        EXPECT_EQ(r.config(static_cast<int>(i)).value(), a.Config[i].Value);
      }
    }
    {
      ProcessFilter f;
      // This array and refs below must keep the same order, since index l pairs each of our lists
      // with its counterpart.
      std::vector<UUID>* lists[] = {&f.ID, &f.TriggerEmitterID, &f.TriggerEnvelopeID, &f.PipelineID, &f.EnvelopeID};
      for (auto* l : lists) {
        for (size_t i = g.Count(); i > 0; --i) l->push_back(g.Id());
      }
      // Each bound is present or absent independently, so a mix-up between the four times shows in
      // has_ as well as in the value.
      if (g.Bool()) f.CreatedFrom = g.Time();
      if (g.Bool()) f.CreatedTo = g.Time();
      if (g.Bool()) f.StatusChangedFrom = g.Time();
      if (g.Bool()) f.StatusChangedTo = g.Time();
      for (size_t i = g.Count(); i > 0; --i) f.Status.push_back(g.Enum<Process_Status>(::tovu::Process_Status_descriptor()));
      for (size_t i = g.Count(); i > 0; --i) f.ResultAcked.push_back(g.Bool());
      auto r = ParseReference<::tovu::ProcessFilter>(f);
      const pb::RepeatedPtrField<std::string>* refs[] = {&r.id(), &r.triggeremitterid(), &r.triggerenvelopeid(),
                                                         &r.pipelineid(), &r.envelopeid()};
      for (int l = 0; l < 5; ++l) {
        ASSERT_EQ(refs[l]->size(), static_cast<int>(lists[l]->size()));
        for (int i = 0; i < refs[l]->size(); ++i) EXPECT_EQ(refs[l]->Get(i), RawString((*lists[l])[static_cast<size_t>(i)]));
      }
      // Presence is compared first and the value only when set, because reading an absent field
      // from the reference would yield a default instead.
      EXPECT_EQ(r.has_createdfrom(), f.CreatedFrom.has_value());
      if (f.CreatedFrom) ExpectTime(r.createdfrom(), *f.CreatedFrom);
      EXPECT_EQ(r.has_createdto(), f.CreatedTo.has_value());
      if (f.CreatedTo) ExpectTime(r.createdto(), *f.CreatedTo);
      EXPECT_EQ(r.has_statuschangedfrom(), f.StatusChangedFrom.has_value());
      if (f.StatusChangedFrom) ExpectTime(r.statuschangedfrom(), *f.StatusChangedFrom);
      EXPECT_EQ(r.has_statuschangedto(), f.StatusChangedTo.has_value());
      if (f.StatusChangedTo) ExpectTime(r.statuschangedto(), *f.StatusChangedTo);
      ASSERT_EQ(r.status_size(), static_cast<int>(f.Status.size()));
      // Status and ResultAcked are the packed lists, so their elements are checked by position as
      // well as by count.
      for (int i = 0; i < r.status_size(); ++i) EXPECT_EQ(r.status(i), static_cast<int>(f.Status[static_cast<size_t>(i)]));
      ASSERT_EQ(r.resultacked_size(), static_cast<int>(f.ResultAcked.size()));
      for (int i = 0; i < r.resultacked_size(); ++i) EXPECT_EQ(r.resultacked(i), f.ResultAcked[static_cast<size_t>(i)]);
    }
    {
      Event e;
      e.ID = g.Id();
      e.Type = g.Text();
      // Drawn with a width of 64 bits, so varints of the full width can occur here.
      e.Index = g.Number(64);
      e.ItemCount = g.Number(64);
      // Our side wraps the checksum in its own type while the reference holds a plain number,
      // hence Value() in the comparison.
      e.Checksum = Checksum(static_cast<uint32_t>(g.Number(32)));
      for (size_t i = g.Count(); i > 0; --i) e.Items.push_back(g.AnItem());
      auto r = ParseReference<::tovu::Event>(e);
      EXPECT_EQ(r.id(), RawString(e.ID));
      EXPECT_EQ(r.type(), e.Type);
      EXPECT_EQ(r.index(), e.Index);
      EXPECT_EQ(r.itemcount(), e.ItemCount);
      EXPECT_EQ(r.checksum(), e.Checksum.Value());
      ASSERT_EQ(r.items_size(), static_cast<int>(e.Items.size()));
      for (int i = 0; i < r.items_size(); ++i) EXPECT_EQ(r.items(i), AsString(e.Items[static_cast<size_t>(i)]));
    }
    {
      ActorLogRequest l;
      if (g.Bool()) l.EnvelopeID = g.Id();
      if (g.Bool()) {
        l.Context.emplace();
        l.Context->ProcessID = g.Id();
        l.Context->NodeID = g.Text();
      }
      for (size_t i = g.Count(); i > 0; --i) l.Messages.push_back(g.Log());
      auto r = ParseReference<::tovu::ActorLogRequest>(l);
      // The reference returns an empty string for an absent identifier. One that is present gives
      // 16 bytes even if all are zero, so the two cases stay distinct.
      EXPECT_EQ(r.envelopeid(), l.EnvelopeID ? RawString(*l.EnvelopeID) : std::string());
      EXPECT_EQ(r.has_context(), l.Context.has_value());
      if (l.Context) {
        EXPECT_EQ(r.context().processid(), RawString(l.Context->ProcessID));
        EXPECT_EQ(r.context().nodeid(), l.Context->NodeID);
      }
      ASSERT_EQ(r.messages_size(), static_cast<int>(l.Messages.size()));
      for (int i = 0; i < r.messages_size(); ++i) {
        // Walks the nested messages to show that the time, level and text of each stay together
        // and in list order.
        const LogMessage& m = l.Messages[static_cast<size_t>(i)];
        ExpectTime(r.messages(i).time(), m.Time);
        EXPECT_EQ(r.messages(i).level(), static_cast<int>(m.Level));
        EXPECT_EQ(r.messages(i).text(), m.Text);
      }
    }
    {
      GetSessionTokenRequest t;
      t.ExpiresIn = static_cast<uint32_t>(g.Number(32));
      t.InvalidateToken = g.Text();
      auto r = ParseReference<::tovu::GetSessionTokenRequest>(t);
      EXPECT_EQ(r.expiresin(), t.ExpiresIn);
      EXPECT_EQ(r.invalidatetoken(), t.InvalidateToken);
    }
    {
      LogEntry e;
      e.EnvelopeID = g.Id();
      e.ActorID = g.Id();
      e.ProcessID = g.Id();
      e.NodeID = g.Text();
      e.Message = g.Log();
      auto r = ParseReference<::tovu::LogEntry>(e);
      EXPECT_EQ(r.envelopeid(), RawString(e.EnvelopeID));
      EXPECT_EQ(r.actorid(), RawString(e.ActorID));
      EXPECT_EQ(r.processid(), RawString(e.ProcessID));
      EXPECT_EQ(r.nodeid(), e.NodeID);
      // Message is a plain member, not an optional, and is written always, so the reference must
      // report it as present.
      EXPECT_TRUE(r.has_message());
      ExpectTime(r.message().time(), e.Message.Time);
      EXPECT_EQ(r.message().text(), e.Message.Text);
    }
    {
      EmitterEnvelopeState s;
      s.ProcessID = g.Id();
      if (g.Bool()) s.ProcessCreatedAt = g.Time();
      s.Status = g.Enum<Process_Status>(::tovu::Process_Status_descriptor());
      for (size_t i = g.Count(); i > 0; --i) s.Errors.push_back(g.Log());
      // Left empty on purpose: a response with nothing in it must still arrive as present.
      if (g.Bool()) s.Response.emplace();
      if (g.Bool()) {
        // emplace returns the new object, so the chain creates the envelope, its fragment and the
        // identifier in one go. Position is added in a second step, on the envelope that now
        // exists.
        s.TriggerEnvelope.emplace().Fragment.emplace().ID = g.Id();
        s.TriggerEnvelope->Position.emplace().Start = true;
      }
      auto r = ParseReference<::tovu::EmitterEnvelopeState>(s);
      EXPECT_EQ(r.processid(), RawString(s.ProcessID));
      EXPECT_EQ(r.has_processcreatedat(), s.ProcessCreatedAt.has_value());
      if (s.ProcessCreatedAt) ExpectTime(r.processcreatedat(), *s.ProcessCreatedAt);
      EXPECT_EQ(r.status(), static_cast<int>(s.Status));
      EXPECT_EQ(r.errors_size(), static_cast<int>(s.Errors.size()));
      EXPECT_EQ(r.has_response(), s.Response.has_value());
      // Valid in both cases: for an absent response the accessor returns the default instance,
      // which has no fragment either.
      EXPECT_FALSE(r.response().has_fragment());
      EXPECT_EQ(r.has_triggerenvelope(), s.TriggerEnvelope.has_value());
      if (s.TriggerEnvelope) {
        // Checks two levels of nesting, with the fragment's identifier and the position's flag
        // reached through separate optional records.
        EXPECT_EQ(r.triggerenvelope().fragment().id(), RawString(s.TriggerEnvelope->Fragment->ID));
        EXPECT_TRUE(r.triggerenvelope().position().start());
      }
    }
  }
}

}  // namespace
}  // namespace tovu::api
