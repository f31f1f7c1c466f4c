// The envelope receiver over fragments given to it or fed by another task.
#include "client/envelope_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "base/task.h"
#include "client/errors.h"
#include "envelope/errors.h"
#include "envelope/test_util.h"
#include "support/fragment_rules.h"
#include "support/thread_states.h"
#include "tools/envelope_validator.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using api::EnvelopeAck_ReceptionStatus;
using envelope::testing::NewID;

// Turns items into strings so that tests can compare them with plain literals.
std::vector<std::string> Texts(const std::vector<record::Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.ToString());
  return out;
}

// Builds one event's share of a fragment. The index gives its place among that event's pieces,
// starting at 1 in these tests. With end set, the piece also closes the event, and all must then
// list every item of the event from its first piece on, not just the items carried here. Without
// end, count and checksum keep their defaults.
api::Event Entry(const record::UUID& id, const std::string& type, uint64_t index, std::vector<std::string> items = {},
                 bool end = false, std::vector<std::string> all = {}) {
  api::Event e;
  e.ID = id;
  e.Type = type;
  e.Index = index;
  for (const auto& s : items) e.Items.push_back(base::Bytes::FromString(s));
  if (end) {
    std::vector<record::Item> its;
    for (const auto& s : all) its.push_back(base::Bytes::FromString(s));
    // Count and checksum cover the whole event: a closing piece with items {"c"} and all {"a",
    // "b", "c"} carries one item but states a count of 3.
    e.ItemCount = its.size();
    e.Checksum = testsupport::EventChecksum(id, type, its);
  }
  return e;
}

// Wraps event pieces into one envelope fragment. The ids announce the envelope's event list and
// may be left empty, so a test can send items before, with or after the list. Set last on the
// fragment that ends the envelope.
api::Envelope Frag(const record::UUID& env, std::vector<api::Event> events, std::vector<record::UUID> ids = {},
                   bool last = false) {
  api::Envelope f;
  f.ID = env;
  f.EventIDs = std::move(ids);
  f.Events = std::move(events);
  f.Last = last;
  return f;
}

TEST(EnvelopeReceiverTest, OneFragmentEnvelope) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  EXPECT_EQ(r->ID, env);
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::RECEIVING);
  // A single fragment brings the event list, all items, the event's end and the last mark, so the
  // receiver accepts the envelope inside this call, before Finalize is called. A default
  // base::Error means success.
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "greeting", 1, {"a", "b"}, true, {"a", "b"})}, {ev}, true)),
            base::Error());
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_EQ(r->EventTypes(), std::vector<std::string>{"greeting"});
  EXPECT_TRUE(r->Done().IsClosed());
  // Finalizing an envelope that is already accepted succeeds and leaves it readable through
  // Complete.
  EXPECT_EQ(r->Finalize(), base::Error());
  auto whole = r->Complete(1s);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->ID, env);
  EXPECT_TRUE(whole->Last);
  EXPECT_EQ(whole->EventIDs, std::vector<record::UUID>{ev});
  ASSERT_EQ(whole->Events.size(), 1u);
  const api::Event& got = whole->Events[0];
  EXPECT_EQ(got.Type, "greeting");
  EXPECT_EQ(got.Index, 1u);
  EXPECT_EQ(got.ItemCount, 2u);
  EXPECT_EQ(Texts(got.Items), (std::vector<std::string>{"a", "b"}));
  // The expected checksum is recomputed from the items that came out, which ties the reported
  // value to the delivered content.
  EXPECT_EQ(got.Checksum, testsupport::EventChecksum(ev, "greeting", got.Items));
}

TEST(EnvelopeReceiverTest, OutOfOrderAndIncomplete) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  // Index 2 arrives before index 1, and the event list is still unknown, so the receiver has to
  // hold the item back.
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 2, {"b"})})), base::Error());
  EXPECT_TRUE(r->PartialEvents().empty());  // nothing released yet
  EXPECT_TRUE(r->EventTypes().empty());
  // This fragment fills the gap at index 1 and announces the event, which makes the type visible.
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a"})}, {ev})), base::Error());
  EXPECT_EQ(r->PartialEvents().size(), 1u);
  EXPECT_EQ(r->EventTypes(), std::vector<std::string>{"t"});
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::RECEIVING);
  // No closing piece and no last fragment came, so Finalize fails and moves the status to ERROR.
  // The second Finalize then returns ErrWrongStatus, yet the first error is the one that stays:
  // Complete still reports ErrIncompleteEnvelope.
  EXPECT_EQ(r->Finalize(), ErrIncompleteEnvelope);
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ERROR);
  EXPECT_EQ(r->LastError(), ErrIncompleteEnvelope);
  EXPECT_EQ(r->Finalize(), ErrWrongStatus);
  auto whole = r->Complete(1s);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), ErrIncompleteEnvelope);
}

TEST(EnvelopeReceiverTest, NextEventItemsTakesWhatIsThereAndCounts) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a", "b"})}, {ev})), base::Error());
  // The limit of 10 is an upper bound: two items are there, so two are returned at once.
  auto items = r->NextEventItems(ev, 10);
  ASSERT_TRUE(items);
  EXPECT_EQ(Texts(*items), (std::vector<std::string>{"a", "b"}));
  items = r->NextEventItems(ev, 10);  // nothing there: no wait
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  // The closing piece carries only "c", but its count and checksum cover all three items,
  // including the two already read.
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 2, {"c"}, true, {"a", "b", "c"})}, {}, true)), base::Error());
  // Reading by type goes on where reading by event ID stopped, so the next item is "c" and not
  // "a".
  items = r->NextItems("t", 1);
  ASSERT_TRUE(items);
  EXPECT_EQ(Texts(*items), std::vector<std::string>{"c"});
  EXPECT_EQ(r->Events()[0].ItemCount, 0u);  // the end was not read yet
  // The previous read stopped at its limit of 1, just before the event's end. This one finds no
  // more items but takes in the end, and only then do Events() show the count of 3 and the
  // checksum.
  items = r->NextItems("t", 1);
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
  auto events = r->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ItemCount, 3u);
  EXPECT_EQ(events[0].Checksum, testsupport::EventChecksum(ev, "t", {base::Bytes::FromString("a"),
                                                                     base::Bytes::FromString("b"),
                                                                     base::Bytes::FromString("c")}));
}

TEST(EnvelopeReceiverTest, UnknownEventsAreErrorsNotAborts) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a"})})), base::Error());  // list not announced yet
  // Until the event list arrives, a missing type cannot be told from one still to come, so lookups
  // by type give ErrEventTypesNotKnown, even for "t", whose item is already here.
  EXPECT_EQ(r->NextItems("t", 1).error(), ErrEventTypesNotKnown);
  EXPECT_EQ(r->GetItemChan("t").error(), ErrEventTypesNotKnown);
  // The list may come in a fragment without any items. From here on an unknown type is a definite
  // error that names it.
  ASSERT_EQ(r->AddFragment(Frag(env, {}, {ev})), base::Error());
  EXPECT_EQ(r->NextItems("nope", 1).error().Message(), "No such event type in the envelope: nope");
  EXPECT_EQ(r->GetItemChan("nope").error().Message(), "No such event type in the envelope: nope");
  EXPECT_EQ(r->NextEventItems(record::UUID(), 1).error().Message(),
            "No reader for event: 00000000-0000-0000-0000-000000000000");
  // The failed lookups consumed nothing: the item that came before the list can still be read.
  EXPECT_EQ(r->NextItems("t", 5).value().size(), 1u);
}

TEST(EnvelopeReceiverTest, SameTypeTwiceReadsTheLaterEvent) {
  record::UUID env = NewID(), first = NewID(), second = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  ASSERT_EQ(r->AddFragment(Frag(env,
                                {Entry(first, "dup", 1, {"1"}, true, {"1"}),
                                 Entry(second, "dup", 1, {"2a", "2b"}, true, {"2a", "2b"})},
                                {first, second}, true)),
            base::Error());
  EXPECT_EQ(r->EventTypes(), (std::vector<std::string>{"dup", "dup"}));
  // Two events share the type "dup", and lookup by type picks the later one. The channel closes
  // after that event's last item, which ends the Recv loop.
  auto ch = r->GetItemChan("dup");
  ASSERT_TRUE(ch);
  std::vector<std::string> got;
  while (auto item = ch->Recv()) got.push_back(item->ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"2a", "2b"}));
  // The earlier event is reachable by its ID, and reading the other one left its items untouched.
  EXPECT_EQ(Texts(r->NextEventItems(first, 5).value()), std::vector<std::string>{"1"});
}

TEST(EnvelopeReceiverTest, ItemChannelFollowsArrivingItems) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"0"})}, {ev})), base::Error());
  auto ch = r->GetItemChan("t");
  ASSERT_TRUE(ch);
  // The feeder appends to this list while it runs, so this thread may read it only after Join.
  std::vector<std::string> all = {"0"};
  base::Task feeder([&] {
    for (int i = 1; i <= 50; ++i) {
      std::string s = std::to_string(i);
      all.push_back(s);
      bool end = i == 50;
      // Item "0" took index 1, so item i goes to index i + 1. The last round, i = 50, sends index
      // 51 and closes the event with all 51 items.
      r->AddFragment(Frag(env, {Entry(ev, "t", i + 1, {s}, end, end ? all : std::vector<std::string>{})}, {}, end));
    }
  });
  std::vector<std::string> got;
  while (auto item = ch->Recv()) got.push_back(item->ToString());
  // The channel can close before the feeder's last AddFragment has returned, so both the list and
  // the status are checked only after the join.
  feeder.Join();
  EXPECT_EQ(got, all);
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ACCEPTED);
}

TEST(EnvelopeReceiverTest, DestroyingTheReceiverEndsItsItemTasks) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a", "b"})}, {ev})), base::Error());
  auto undrained = r->GetItemChan("t");  // nobody takes its items
  ASSERT_TRUE(undrained);
  auto waiting = r->GetItemChan("t");    // would wait for items that never come
  ASSERT_TRUE(waiting);
  // The channels outlive the receiver here. The checks below do not wait, so they hold only if
  // destruction has already stopped both the task stuck on sending and the one waiting for input.
  r.reset();  // returns once every task has ended
  EXPECT_TRUE(undrained->IsClosed());
  EXPECT_TRUE(waiting->IsClosed());
}

TEST(EnvelopeReceiverTest, CompleteFailures) {
  record::UUID env = NewID(), ev = NewID();
  {
    auto r = NewEnvelopeReceiverSimple(env);
    // A timeout is not final: the receiver stays usable, and the error set next still takes
    // effect.
    EXPECT_EQ(r->Complete(10ms).error(), ErrTimeout);
    base::Error given = base::Error::New("given");
    r->SetError(given);
    EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ERROR);
    EXPECT_EQ(r->Complete(1s).error(), given);
    EXPECT_EQ(r->LastError(), given);
  }
  {
    auto r = NewEnvelopeReceiverSimple(env);
    ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a"})}, {ev})), base::Error());
    // Cancel closes Done but leaves the status at RECEIVING, so a closed Done alone does not mean
    // the envelope was accepted. Complete reports the cancellation as its error.
    r->Cancel();
    EXPECT_TRUE(r->Done().IsClosed());
    EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::RECEIVING);
    auto whole = r->Complete(1s);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Message(), "EnvelopeReceiver Cancel");
  }
  {
    auto r = NewEnvelopeReceiverSimple(env);
    ASSERT_EQ(r->AddFragment(Frag(env, {Entry(ev, "t", 1, {"a"}, true, {"a"})}, {ev}, true)), base::Error());
    r->Cancel();  // after completion: changes nothing
    auto whole = r->Complete(1s);
    ASSERT_TRUE(whole) << whole.error().Message();
    EXPECT_EQ(Texts(whole->Events[0].Items), std::vector<std::string>{"a"});
  }
  {
    auto r = NewEnvelopeReceiverSimple(env);
    // The fragment carries another envelope's ID. AddFragment returns the error directly, and the
    // receiver also keeps it, so a later Complete fails the same way.
    base::Error err = r->AddFragment(Frag(NewID(), {Entry(ev, "t", 1, {"a"})}, {ev}));
    EXPECT_EQ(err, tools::ErrWrongEnvelope);
    EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ERROR);
    EXPECT_EQ(r->Complete(1s).error(), tools::ErrWrongEnvelope);
  }
}

TEST(EnvelopeReceiverTest, EnvelopeWithoutEvents) {
  record::UUID env = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  // A last fragment with no event IDs makes a complete, empty envelope. The list then counts as
  // known, so a lookup by type gives the error naming the type instead of ErrEventTypesNotKnown.
  ASSERT_EQ(r->AddFragment(Frag(env, {}, {}, true)), base::Error());
  EXPECT_EQ(r->Status(), EnvelopeAck_ReceptionStatus::ACCEPTED);
  EXPECT_TRUE(r->Done().IsClosed());
  EXPECT_TRUE(r->Events().empty());
  EXPECT_EQ(r->NextItems("t", 1).error().Message(), "No such event type in the envelope: t");
  auto whole = r->Complete(1s);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->Events.empty());
  EXPECT_TRUE(whole->Last);
}

TEST(EnvelopeReceiverTest, WaitEventTypes) {
  record::UUID env = NewID(), ev = NewID();
  auto r = NewEnvelopeReceiverSimple(env);
  // With no event list yet, running out of time yields an empty result rather than an error.
  EXPECT_TRUE(r->WaitEventTypes(0s).empty());
  EXPECT_TRUE(r->WaitEventTypes(10ms).empty());
  testsupport::ThreadMark waiting;
  // The mark is set on this thread before the feeder starts, as the feeder uses it to see when
  // this thread sleeps.
  waiting.Here();
  base::Task feeder([&] {
    // Holding the fragment back until the main thread sleeps makes the test cover waking a waiting
    // caller, not just finding types already present.
    EXPECT_TRUE(waiting.WaitAsleep());
    r->AddFragment(Frag(env, {Entry(ev, "late", 1, {"a"})}, {ev}));
  });
  // The 60s is only a ceiling; the arriving event list ends the wait.
  EXPECT_EQ(r->WaitEventTypes(60s), std::vector<std::string>{"late"});
  feeder.Join();
}

// A receiver over a reassembly that another task feeds (as an input read by
// an actor): it learns the messages that arrive after it was made.
TEST(EnvelopeReceiverTest, ReceiverOverAnExternallyFedReassembly) {
  // Fixed seeds keep the envelope, the cuts and the shuffled order repeatable from run to run.
  std::mt19937_64 rng(99);
  api::Envelope whole = testsupport::RandomWholeEnvelope(rng, {.max_events = 6, .max_items = 30, .max_item_size = 300});
  testsupport::CutOptions co;
  co.limits = {900, 3};
  co.seed = 5;
  auto fragments = testsupport::CutIntoFragments(whole, co).value();
  std::shuffle(fragments.begin(), fragments.end(), rng);

  auto builder = envelope::NewFromFragments(whole.ID);
  // The receiver is made while the builder is still empty. Fragments later go to the builder
  // directly, not through AddFragment, so the receiver has to notice them by itself.
  auto r = NewEnvelopeReceiverFromBuilder("input", builder);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Input, "input");
  // Each fragment comes while the receiver waits.
  testsupport::ThreadMark waiting;
  waiting.Here();
  base::Task feeder([&] {
    for (const auto& f : fragments) {
      EXPECT_TRUE(waiting.WaitAsleep());
      builder->Add(std::make_shared<api::Envelope>(f));
    }
  });
  std::vector<std::string> types = (*r)->WaitEventTypes(60s);
  // WaitEventTypes can return while fragments are still outstanding; the feeder delivers the rest
  // while this call waits.
  auto got = (*r)->Complete(60s);
  feeder.Join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*r)->Status(), EnvelopeAck_ReceptionStatus::ACCEPTED);
  ASSERT_EQ(got->Events.size(), whole.Events.size());
  // There is one entry per event, so types that repeat still count separately.
  EXPECT_EQ(types.size(), whole.Events.size());
  for (const auto& want : whole.Events) {
    // Events are matched by ID, so the test does not depend on their order in the result.
    auto it = std::find_if(got->Events.begin(), got->Events.end(), [&](const api::Event& e) { return e.ID == want.ID; });
    ASSERT_NE(it, got->Events.end());
    EXPECT_EQ(it->Items, want.Items);
    EXPECT_EQ(it->Checksum, want.Checksum);
  }
}

}  // namespace
}  // namespace tovu
