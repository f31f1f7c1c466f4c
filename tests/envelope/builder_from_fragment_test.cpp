// Reassembly of envelopes from fragments arriving in any order.
#include "envelope/builder_from_fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "envelope/complete.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"
#include "envelope/limits.h"
#include "support/fragment_rules.h"
#include "support/thread_states.h"
#include "test_util.h"
#include "tools/envelope_validator.h"

namespace tovu::envelope {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::NewID;
using testing::Texts;
using testsupport::EventChecksum;

// The defaults make an entry that leaves its event open. A closing entry gives the number of items
// of the whole event, not of this entry, and the checksum over all of them: index 2 with only "c"
// closes the event "a", "b", "c" with count 3. An event without items is closed by count 0 and a
// checksum that is not zero.
api::Event Entry(const record::UUID& id, const std::string& type, uint64_t index, std::vector<std::string> items = {},
                 uint64_t count = 0, record::Checksum checksum = 0) {
  api::Event e;
  e.ID = id;
  e.Type = type;
  e.Index = index;
  for (const auto& s : items) e.Items.push_back(B(s));
  e.ItemCount = count;
  e.Checksum = checksum;
  return e;
}

// Without ids the fragment does not announce the envelope's events; the tests give the list in
// whichever fragment suits them, not necessarily the first to arrive.
tools::FragmentPtr Fragment(const record::UUID& env, std::vector<api::Event> events, std::vector<record::UUID> ids = {},
                            bool last = false) {
  auto f = std::make_shared<api::Envelope>();
  f->ID = env;
  f->EventIDs = std::move(ids);
  f->Events = std::move(events);
  f->Last = last;
  return f;
}

// Identifier and type go into the checksum beside the items, so even an event without items has
// one of its own.
record::Checksum Sum(const record::UUID& id, const std::string& type, const std::vector<std::string>& items) {
  std::vector<record::Item> its;
  for (const auto& s : items) its.push_back(B(s));
  return EventChecksum(id, type, its);
}

// Takes every message that is there now.
std::vector<MessagePtr> TakeMessages(Envelope& env, base::Error* end = nullptr) {
  std::vector<MessagePtr> out;
  for (;;) {
    // The argument false asks for no waiting, which leaves three outcomes: an error ends the list,
    // a null message means that none is there yet, and anything else is taken. On null, end stays
    // as the caller set it, so it tells an ended list from one that is only empty for now.
    auto m = env.NextMessage(false);
    if (!m) {
      if (end) *end = m.error();
      return out;
    }
    if (!*m) return out;
    out.push_back(*m);
  }
}

// The closing entry comes first and cannot be used until index 1 is there. The second Add then
// releases both, and the items come out in index order, not in order of arrival.
TEST(BuilderFromFragmentTest, OutOfOrderFragmentsOfOneEvent) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewFromFragments(env);
  ASSERT_EQ(r->Add(Fragment(env, {Entry(ev, "t", 2, {"c"}, 3, Sum(ev, "t", {"a", "b", "c"}))})), base::Error());
  EXPECT_TRUE(TakeMessages(*r->Envelope()).empty());  // nothing dispatched yet
  ASSERT_EQ(r->Add(Fragment(env, {Entry(ev, "t", 1, {"a", "b"})}, {ev})), base::Error());
  EXPECT_TRUE(r->Complete());
  EXPECT_TRUE(r->Done().IsClosed());
  base::Error end;
  auto msgs = TakeMessages(*r->Envelope(), &end);
  EXPECT_EQ(end, ErrEOF);
  ASSERT_EQ(msgs.size(), 1u);
  auto chunks = ReadAllChunks(*msgs[0]->ChunkReader());
  ASSERT_TRUE(chunks);
  EXPECT_EQ(Texts(*chunks), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(msgs[0]->Checksum(), Sum(ev, "t", {"a", "b", "c"}));
}

// A fragment is taken as a whole or not at all: A's first entry would be acceptable alone, but
// waits because B's entry beside it is at index 2. Once B's first arrives, B's message is made,
// then the held fragment is released and makes A's.
TEST(BuilderFromFragmentTest, FragmentWaitsForEveryEventItCarries) {
  record::UUID env = NewID(), a = NewID(), b = NewID();
  auto r = NewFromFragments(env);
  // A's first entry beside B's second: held until B's first is accepted.
  ASSERT_EQ(r->Add(Fragment(env, {Entry(a, "ta", 1, {"a1"}), Entry(b, "tb", 2, {"b2"})}, {a, b})), base::Error());
  EXPECT_TRUE(TakeMessages(*r->Envelope()).empty());
  ASSERT_EQ(r->Add(Fragment(env, {Entry(b, "tb", 1, {"b1"})})), base::Error());
  auto msgs = TakeMessages(*r->Envelope());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]->ID(), b);  // B's message was made first
  EXPECT_EQ(msgs[1]->ID(), a);
  auto rb = msgs[0]->ChunkReader();
  EXPECT_EQ(rb->ReadString().value(), "b1");
  EXPECT_EQ(rb->ReadString().value(), "b2");
}

// Fragments that wait for their turn hold at most MaxWaitingFragmentBytes
// (as it was when the reassembly was made): a stream of fragments whose
// turn never comes fails the reassembly at the one that would pass it, with
// an error that says so, which consumers get and every later Add returns;
// up to there the reassembly held no more than that. Repeats of the first
// fragment, already taken, are not held at all, however many come.
TEST(BuilderFromFragmentTest, WaitingFragmentsAreHeldWithinABound) {
  // The bound is a global that other tests use too. It is lowered to 1048576 bytes just while the
  // reassembly is made and put back at once.
  const int64_t saved = MaxWaitingFragmentBytes;
  MaxWaitingFragmentBytes = 1 << 20;
  record::UUID env = NewID(), ev = NewID();
  auto r = NewFromFragments(env);
  MaxWaitingFragmentBytes = saved;
  // Two events announced, one ever seen: the envelope never completes.
  auto first = Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev, NewID()});
  for (int i = 0; i < 500; ++i) ASSERT_EQ(r->Add(first), base::Error());
  EXPECT_EQ(r->Sorter().HeldBytes(), 0);
  const std::string item(16 << 10, 'x');
  base::Error err;
  int kept = 0;
  // Starting at index 3 leaves 2 missing, so none of these fragments gets its turn and each one
  // adds to what is held.
  for (uint64_t index = 3; !err && index < 1000; ++index) {
    err = r->Add(Fragment(env, {Entry(ev, "t", index, {item})}));
    if (err) break;
    kept++;
    ASSERT_LE(r->Sorter().HeldBytes(), 1 << 20);
  }
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Fragments waiting for their turn would hold more than 1048576 bytes");
  EXPECT_GE(kept, 60);  // 64 of 16 KiB, less what each takes besides its item
  // The failure lets go of everything that was held, so a failed reassembly does not keep the
  // memory until it is destroyed.
  EXPECT_EQ(r->Sorter().HeldBytes(), 0);
  EXPECT_TRUE(r->Done().IsClosed());
  EXPECT_FALSE(r->Complete());
  base::Error end;
  TakeMessages(*r->Envelope(), &end);
  EXPECT_EQ(end.Message(), err.Message());
  // The one fragment that would have been next changes nothing now.
  EXPECT_EQ(r->Add(Fragment(env, {Entry(ev, "t", 2, {"b"})})).Message(), err.Message());
  EXPECT_EQ(r->Sorter().HeldBytes(), 0);
}

TEST(BuilderFromFragmentTest, RepeatedAndEmptyFragments) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewFromFragments(env);
  auto first = Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev});
  ASSERT_EQ(r->Add(first), base::Error());
  ASSERT_EQ(r->Add(first), base::Error());  // already accepted: stays queued, changes nothing
  EXPECT_EQ(r->Sorter().Queued(), 1u);
  ASSERT_EQ(r->Add(Fragment(env, {})), base::Error());  // released at once
  // Closes the event without adding to it: the count of 1 and the checksum refer to the "a" taken
  // before. This also shows that the repeated first fragment did not add its item twice.
  ASSERT_EQ(r->Add(Fragment(env, {Entry(ev, "t", 2, {}, 1, Sum(ev, "t", {"a"}))})), base::Error());
  EXPECT_TRUE(r->Complete());
  ASSERT_EQ(r->Add(Fragment(env, {})), base::Error());  // after completion: nothing changes
  EXPECT_TRUE(r->Complete());
  auto msgs = TakeMessages(*r->Envelope());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Texts(ReadAllChunks(*msgs[0]->ChunkReader()).value()), std::vector<std::string>{"a"});
}

// The message list and the content end separately. Once both announced events have been seen with
// their types, no further message can come, so the list gives ErrEOF while Complete and Done still
// wait for the closing entries.
TEST(BuilderFromFragmentTest, ListClosesOnceTypesAreKnownThoughItemsAreMissing) {
  record::UUID env = NewID(), a = NewID(), b = NewID();
  auto r = NewFromFragments(env);
  ASSERT_EQ(r->Add(Fragment(env, {Entry(a, "ta", 1, {"x"}), Entry(b, "tb", 1)}, {a, b})), base::Error());
  base::Error end;
  auto msgs = TakeMessages(*r->Envelope(), &end);
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_EQ(end, ErrEOF);  // the list is final, items still arriving
  EXPECT_FALSE(r->Complete());
  EXPECT_FALSE(r->Done().IsClosed());
  ASSERT_EQ(r->Add(Fragment(env, {Entry(a, "ta", 2, {}, 1, Sum(a, "ta", {"x"})), Entry(b, "tb", 2, {}, 0, Sum(b, "tb", {}))},
                            {}, true)),
            base::Error());
  EXPECT_TRUE(r->Complete());
  EXPECT_TRUE(r->Done().IsClosed());
  EXPECT_EQ(ReadAllChunks(*msgs[1]->ChunkReader()).value().size(), 0u);  // ended without items
}

// Last with no events announced is enough to complete an envelope; both the message list and the
// whole record are then empty.
TEST(BuilderFromFragmentTest, EnvelopeWithoutEvents) {
  record::UUID env = NewID();
  auto r = NewFromFragments(env);
  ASSERT_EQ(r->Add(Fragment(env, {}, {}, true)), base::Error());
  EXPECT_TRUE(r->Complete());
  EXPECT_TRUE(r->Done().IsClosed());
  base::Error end;
  EXPECT_TRUE(TakeMessages(*r->Envelope(), &end).empty());
  EXPECT_EQ(end, ErrEOF);
  auto whole = Complete(*r->Envelope(), 1s);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Events.empty());
}

TEST(BuilderFromFragmentTest, FailuresCancelTheReassembly) {
  record::UUID env = NewID(), ev = NewID(), other = NewID();
  struct Case {
    const char* name;
    std::vector<tools::FragmentPtr> fragments;
    std::string error;
  };
  // Each list of fragments fails at its last one. In the second case 1 item is taken and 2 more
  // follow an announced count of 2, hence "got 3". In the last case the single announced event
  // closes the list, so a second event finds the envelope closed.
  const Case cases[] = {
      {"another envelope than the one asked for",
       {Fragment(other, {Entry(ev, "t", 1, {"a"})}, {ev})},
       "Wrong envelope"},
      {"items past the announced count",
       {Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev}), Fragment(env, {Entry(ev, "t", 2, {"b", "c"}, 2, 1)})},
       "Inconsistent ItemCount at index 2. Previously had 2, got 3"},
      {"checksum that does not match at completion",
       {Fragment(env, {Entry(ev, "t", 1, {"a"}, 1, 0xabc)}, {ev})},
       "Checksum error. Expected 0xabc, got 0x" + base::Sprintf("%x", Sum(ev, "t", {"a"}).Value())},
      {"event without items announcing a wrong checksum",
       {Fragment(env, {Entry(ev, "t", 1, {}, 0, 0xabc)}, {ev})},
       "Checksum error. Expected 0xabc, got 0x" + base::Sprintf("%x", Sum(ev, "t", {}).Value())},
      {"more events than announced",
       {Fragment(env, {Entry(ev, "t", 1, {"a"}, 1, Sum(ev, "t", {"a"})), Entry(other, "u", 1, {"b"})}, {ev})},
       "Expecting 1 events, got 2"},
      {"event first seen after the list was closed",
       {Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev}), Fragment(env, {Entry(other, "u", 1, {"b"})})},
       "Envelope is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewFromFragments(env);
    base::Error err;
    for (const auto& f : c.fragments) {
      err = r->Add(f);
      // Keeps the first error; a further Add would overwrite it.
      if (err) break;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(r->Done().IsClosed());
    EXPECT_FALSE(r->Complete());
    // Every later Add gives a failure again; readers get the error.
    EXPECT_TRUE(r->Add(Fragment(env, {})));
    // Messages handed out before or despite the failure must not look complete: reading them to
    // the end has to give an error, not a short list of items.
    for (const auto& m : TakeMessages(*r->Envelope())) {
      auto chunks = ReadAllChunks(*m->ChunkReader());
      EXPECT_FALSE(chunks);
    }
  }
}

// The identifier is checked when a fragment's turn comes, not on arrival. The stray one at index 2
// is therefore accepted for waiting, and its error comes back from the Add of the valid index 1
// that releases it. From then on every fragment gets that error.
TEST(BuilderFromFragmentTest, WrongEnvelopeWaitsUntilItsTurn) {
  record::UUID env = NewID(), other = NewID(), ev = NewID();
  auto r = NewFromFragments(env);
  ASSERT_EQ(r->Add(Fragment(other, {Entry(ev, "t", 2, {"b"})})), base::Error());  // not next: waits
  base::Error err = r->Add(Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev}));
  EXPECT_EQ(err, tools::ErrWrongEnvelope);
  EXPECT_EQ(r->Add(Fragment(env, {})), tools::ErrWrongEnvelope);
}

// A reassembly made with a zero identifier adopts the first one that is not zero and from then on
// refuses others, just as if it had been given at the start.
TEST(BuilderFromFragmentTest, UnknownEnvelopeTakesTheFirstIdentifierValidated) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewFromFragments(record::UUID());
  ASSERT_EQ(r->Add(Fragment(record::UUID(), {})), base::Error());  // zero stays zero
  EXPECT_TRUE(r->Sorter().EnvelopeID().IsZero());
  ASSERT_EQ(r->Add(Fragment(env, {Entry(ev, "t", 1, {"a"})}, {ev})), base::Error());
  EXPECT_EQ(r->Sorter().EnvelopeID(), env);
  EXPECT_EQ(r->Add(Fragment(NewID(), {})), tools::ErrWrongEnvelope);
}

TEST(BuilderFromFragmentTest, CancelWakesConsumersAndSparesCompleteMessages) {
  record::UUID env = NewID(), a = NewID(), b = NewID();
  auto r = NewFromFragments(env);
  // Event a is closed in this fragment and b is left open, which gives the cancellation one
  // message to spare and one to break off.
  ASSERT_EQ(r->Add(Fragment(env, {Entry(a, "ta", 1, {"x"}, 1, Sum(a, "ta", {"x"})), Entry(b, "tb", 1, {"y"})}, {a, b})),
            base::Error());
  auto msgs = TakeMessages(*r->Envelope());
  ASSERT_EQ(msgs.size(), 2u);
  base::Error got;
  testsupport::ThreadMark read_y;
  base::Task consumer([&] {
    auto rb = msgs[1]->ChunkReader();
    rb->ReadBytes();  // "y"
    read_y.Here();
    // Blocks, because b has no second item and no closing entry; the cancellation has to end this
    // read with its error.
    auto next = rb->ReadBytes();
    got = next ? base::Error() : next.error();
  });
  // Cancelling before the consumer sleeps in its second read would test a read that fails at once,
  // not one that is woken.
  EXPECT_TRUE(read_y.WaitAsleep());
  base::Error stop = base::Error::New("stop");
  r->Cancel(stop);
  consumer.Join();
  // Read after Join, so the consumer's write to got is finished.
  EXPECT_EQ(got, stop);
  EXPECT_TRUE(r->Done().IsClosed());
  EXPECT_EQ(Texts(ReadAllChunks(*msgs[0]->ChunkReader()).value()), std::vector<std::string>{"x"});
}

// Random envelopes cut into fragments by the fragment rules, shuffled and
// fed back, come out the same: events, items, order and checksums.
TEST(BuilderFromFragmentTest, RandomEnvelopesSurviveAnyOrder) {
  // The fixed seed makes every run cut and shuffle the same envelopes, so a failing round, named
  // by the trace, can be repeated.
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    testsupport::RandomEnvelopeOptions ro;
    // The options follow the round number with different periods, so small and large envelopes
    // meet many kinds of cut. Events, for instance, go from at most 1 to at most 7, and the first
    // limit from 4000 to 4000 + 59 * 97 = 9723.
    ro.max_events = 1 + round % 7;
    ro.max_items = round % 3 == 0 ? 5 : 60;
    ro.max_item_size = round % 2 == 0 ? 40 : 4000;
    api::Envelope whole = testsupport::RandomWholeEnvelope(rng, ro);
    testsupport::CutOptions co;
    co.limits = {static_cast<int64_t>(4000 + round * 97), static_cast<int64_t>(1 + round % 9)};
    co.event_list_first = round % 4 != 3;
    co.seed = round % 5 == 0 ? 0 : rng();
    co.keepalive_every = round % 6 == 1 ? 7 : 0;
    auto fragments = testsupport::CutIntoFragments(whole, co);
    ASSERT_TRUE(fragments) << fragments.error().Message();
    // Checked before the shuffle, as the rules are about the stream in its order; a failure here
    // points to the cutting and not to the reassembly.
    ASSERT_EQ(testsupport::CheckFragmentStream(*fragments, co.limits).Message(), "");
    std::shuffle(fragments->begin(), fragments->end(), rng);

    auto r = NewFromFragments(round % 2 == 0 ? whole.ID : record::UUID());
    // A consumer reads while the fragments arrive.
    base::Result<api::Envelope> got = base::Fail(base::Error::New("not run"));
    base::Task consumer([&] { got = Complete(*r->Envelope(), 20s); });
    for (const auto& f : *fragments) {
      // Arriving out of turn is not an error, so each Add must succeed whatever the order.
      ASSERT_EQ(r->Add(std::make_shared<api::Envelope>(f)), base::Error());
    }
    // Ends the consumer before its result is read. Its own limit of 20 seconds keeps the test from
    // hanging if the envelope stays incomplete.
    consumer.Join();
    EXPECT_TRUE(r->Complete());
    ASSERT_TRUE(got) << got.error().Message();
    // The record is named by the reassembly's identifier, zero when it was
    // not given.
    EXPECT_EQ(got->ID, round % 2 == 0 ? whole.ID : record::UUID());
    // Messages come in the order their first fragment was released; compare
    // by identifier.
    ASSERT_EQ(got->Events.size(), whole.Events.size());
    for (const auto& want : whole.Events) {
      auto it = std::find_if(got->Events.begin(), got->Events.end(), [&](const api::Event& e) { return e.ID == want.ID; });
      ASSERT_NE(it, got->Events.end());
      EXPECT_EQ(it->Type, want.Type);
      EXPECT_EQ(it->ItemCount, want.Items.size());
      EXPECT_EQ(it->Checksum, want.Checksum);
      EXPECT_EQ(it->Items, want.Items);
    }
  }
}

}  // namespace
}  // namespace tovu::envelope
