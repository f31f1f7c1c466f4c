#include "client/legacy_envelope_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "client/busy_backoff.h"
#include "client/errors.h"
#include "client/item_queue.h"
#include "client/send_envelope_func.h"
#include "envelope/errors.h"
#include "envelope/test_util.h"
#include "fragment_recorder.h"
#include "support/patience.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using envelope::testing::NewID;
using testing::CheckFragments;
using testing::ChecksumOf;
using testing::ItemsPerFragment;
using testing::MakeItems;
using testing::Recorder;
using testing::Status;

TEST(LegacyEnvelopeSenderTest, SmallEventGoesOutInOneFinalFragment) {
  Recorder rec;
  record::UUID id = NewID(), ev = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(id, {"greeting"}, {ev}, 1000, rec.Func());
  auto items = MakeItems(3, 5);
  ASSERT_FALSE(cutter->AddItems("greeting", items));
  ASSERT_FALSE(cutter->Close());

  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  const api::Envelope& f = frags[0];
  EXPECT_EQ(f.ID, id);
  EXPECT_EQ(f.EventIDs, std::vector<record::UUID>{ev});
  EXPECT_TRUE(f.Last);
  ASSERT_EQ(f.Events.size(), 1u);
  EXPECT_EQ(f.Events[0].ID, ev);
  EXPECT_EQ(f.Events[0].Type, "greeting");
  EXPECT_EQ(f.Events[0].Index, 1u);
  EXPECT_EQ(f.Events[0].ItemCount, 3u);
  EXPECT_EQ(f.Events[0].Checksum, ChecksumOf(ev, "greeting", items));
  // The fragment carries the caller's buffers themselves.
  ASSERT_EQ(f.Events[0].Items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(f.Events[0].Items[i].SharesWith(items[i]));
  EXPECT_TRUE(CheckFragments(frags, 1000, 1000).Ok()) << CheckFragments(frags, 1000, 1000).Faults();
}

TEST(LegacyEnvelopeSenderTest, EmptyItemsBeyondTheItemLimitAreAllSentBeforeTheEnd) {
  // Empty items weigh no bytes; the last fragment must still wait for them.
  for (size_t n : {3u, 5u, 7u}) {
    Recorder rec;
    record::UUID ev = NewID();
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {ev}, 1 << 20, rec.Func());
    cutter->SetMaxItems(2);
    auto items = MakeItems(n, 0);
    ASSERT_FALSE(cutter->AddEventItems(ev, items));
    ASSERT_FALSE(cutter->Close());
    auto frags = rec.Fragments();
    size_t total = 0;
    for (size_t k : ItemsPerFragment(frags)) total += k;
    EXPECT_EQ(total, n);
    auto check = CheckFragments(frags, 1 << 20, 2);
    EXPECT_TRUE(check.Ok()) << check.Faults();
  }
}

TEST(LegacyEnvelopeSenderTest, ItemLimitCutsDuringTheAdd) {
  Recorder rec;
  record::UUID ev = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {ev}, 1 << 20, rec.Func());
  cutter->SetMaxItems(2);
  auto items = MakeItems(5, 8);
  ASSERT_FALSE(cutter->AddEventItems(ev, items));
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_EQ(frags[0].Events[0].Index, 1u);
  EXPECT_EQ(frags[1].Events[0].Index, 2u);
  EXPECT_EQ(ItemsPerFragment(frags), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(frags[0].Events[0].ItemCount, 0u);

  ASSERT_FALSE(cutter->Close());
  frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 3u);
  const api::Event& last = frags[2].Events.at(0);
  EXPECT_EQ(last.Index, 3u);
  EXPECT_EQ(last.Items.size(), 1u);
  EXPECT_EQ(last.ItemCount, 5u);
  EXPECT_EQ(last.Checksum, ChecksumOf(ev, "t", items));
  EXPECT_TRUE(CheckFragments(frags, 1 << 20, 2).Ok()) << CheckFragments(frags, 1 << 20, 2).Faults();
}

TEST(LegacyEnvelopeSenderTest, ReachingALimitExactlyDoesNotCut) {
  struct Case {
    int64_t max_size, max_items;
    int items;
    size_t size;
  };
  const Case cases[] = {
      {1000, 4, 4, 10},  // exactly max_items items
      {40, 100, 4, 10},  // exactly max_size bytes
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, c.max_size, rec.Func());
    cutter->SetMaxItems(c.max_items);
    ASSERT_FALSE(cutter->AddItems("t", MakeItems(c.items, c.size)));
    EXPECT_EQ(rec.Calls(), 0);
    // One item more crosses it.
    ASSERT_FALSE(cutter->AddItems("t", MakeItems(1, c.size)));
    EXPECT_EQ(rec.Calls(), 1);
  }
}

TEST(LegacyEnvelopeSenderTest, LaterEventUsesTheBudgetAnEarlierOneCannot) {
  Recorder rec;
  record::UUID a = NewID(), b = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"a", "b"}, {a, b}, 10, rec.Func());
  ASSERT_FALSE(cutter->AddEventItems(b, MakeItems(1, 3)));
  ASSERT_FALSE(cutter->AddEventItems(a, MakeItems(1, 6)));
  ASSERT_FALSE(cutter->AddEventItems(a, MakeItems(1, 5)));  // 14 bytes queued: cut
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  ASSERT_EQ(frags[0].Events.size(), 2u);
  EXPECT_EQ(frags[0].Events[0].Items.size(), 1u);  // a's 6 bytes; its 5 bytes do not fit after them
  EXPECT_EQ(frags[0].Events[0].Items[0].size(), 6u);
  EXPECT_EQ(frags[0].Events[1].Items.size(), 1u);  // b's 3 bytes do
  ASSERT_FALSE(cutter->Close());
  EXPECT_TRUE(CheckFragments(rec.Fragments(), 10, 1000).Ok()) << CheckFragments(rec.Fragments(), 10, 1000).Faults();
}

TEST(LegacyEnvelopeSenderTest, EventsWithoutItems) {
  // Closed after a first cut: an opening entry, then an ending one.
  {
    Recorder rec;
    record::UUID ev = NewID();
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"empty"}, {ev}, 100, rec.Func());
    cutter->Flush();
    ASSERT_FALSE(cutter->CloseEvent(ev, 0));
    ASSERT_FALSE(cutter->Close());
    auto frags = rec.Fragments();
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].Events.at(0).Index, 1u);
    EXPECT_EQ(frags[0].Events.at(0).Checksum, record::Checksum(0));
    EXPECT_EQ(frags[1].Events.at(0).Index, 2u);
    EXPECT_EQ(frags[1].Events.at(0).ItemCount, 0u);
    EXPECT_EQ(frags[1].Events.at(0).Checksum, ChecksumOf(ev, "empty", {}));
    EXPECT_TRUE(CheckFragments(frags, 100, 1000).Ok()) << CheckFragments(frags, 100, 1000).Faults();
  }
  // Closed before any cut: one entry that opens and ends it.
  {
    Recorder rec;
    record::UUID ev = NewID();
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"empty"}, {ev}, 100, rec.Func());
    ASSERT_FALSE(cutter->CloseEvent(ev, 0));
    ASSERT_FALSE(cutter->Close());
    auto frags = rec.Fragments();
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].Events.at(0).Index, 1u);
    EXPECT_EQ(frags[0].Events.at(0).Checksum, ChecksumOf(ev, "empty", {}));
  }
}

TEST(LegacyEnvelopeSenderTest, ItemOfTheByteLimitFitsOneByteMoreNever) {
  {
    Recorder rec;
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 768000, rec.Func());
    ASSERT_FALSE(cutter->AddItems("t", MakeItems(1, 768000)));
    ASSERT_FALSE(cutter->Close());
    auto frags = rec.Fragments();
    EXPECT_EQ(ItemsPerFragment(frags), std::vector<size_t>{1});
  }
  {
    Recorder rec;
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 768000, rec.Func());
    base::Error err = cutter->AddItems("t", MakeItems(1, 768001));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "nextFragment produced an empty envelope but queuesize (768001) is not zero");
    EXPECT_EQ(rec.Calls(), 0);
    // The item stays queued, so Close fails the same way and sends nothing.
    err = cutter->Close();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "nextFragment produced an empty envelope but queuesize (768001) is not zero");
    EXPECT_EQ(rec.Calls(), 0);
  }
}

TEST(LegacyEnvelopeSenderTest, FragmentCountsFollowTheLimits) {
  struct Case {
    int items;
    size_t size;
    int64_t max_size;
    std::vector<size_t> per_fragment;
  };
  const Case cases[] = {
      {1, 10, 768000, {1}},
      {1000, 10, 768000, {1000}},
      {1001, 10, 768000, {1000, 1}},
      {2001, 10, 768000, {1000, 1000, 1}},
      {31, 51200, 768000, {15, 15, 1}},                // an output an actor opens
      {31, 51200, 256000, {5, 5, 5, 5, 5, 5, 1}},      // a whole-envelope send
      {31, 51200, 786432, {15, 15, 1}},                // an emission
  };
  for (bool one_call : {true, false}) {
    for (const auto& c : cases) {
      Recorder rec;
      auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, c.max_size, rec.Func());
      cutter->SetMaxItems(1000);
      auto items = MakeItems(c.items, c.size);
      if (one_call) {
        ASSERT_FALSE(cutter->AddItems("t", items));
      } else {
        for (const auto& item : items) ASSERT_FALSE(cutter->AddItems("t", {item}));
      }
      ASSERT_FALSE(cutter->Close());
      auto frags = rec.Fragments();
      EXPECT_EQ(ItemsPerFragment(frags), c.per_fragment) << c.items << " items of " << c.size;
      auto check = CheckFragments(frags, c.max_size, 1000);
      EXPECT_TRUE(check.Ok()) << check.Faults();
    }
  }
}

TEST(LegacyEnvelopeSenderTest, NoItemLimitCutsOnAnyItem) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 25, rec.Func());
  cutter->SetMaxItems(0);
  ASSERT_FALSE(cutter->AddItems("t", MakeItems(7, 10)));
  // Each cut takes what fits in 25 bytes, until nothing is queued.
  EXPECT_EQ(ItemsPerFragment(rec.Fragments()), (std::vector<size_t>{2, 2, 2, 1}));
  ASSERT_FALSE(cutter->Close());
}

TEST(LegacyEnvelopeSenderTest, FinalStatusOtherThanAccepted) {
  Recorder rec;
  rec.SetReply([](const base::ContextPtr&, const api::Envelope* f, int call) -> base::Result<Status> {
    if (call == 0) return Status::RECEIVING;  // the first final fragment is not accepted
    return f->Last ? Status::ACCEPTED : Status::RECEIVING;
  });
  record::UUID id = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(id, {"t"}, {NewID()}, 100, rec.Func());
  ASSERT_FALSE(cutter->AddItems("t", MakeItems(2, 3)));
  base::Error err = cutter->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy sender expects final status to be 'ACCEPTED', got 'RECEIVING'");
  // Again: one more fragment marked last, holding only the ID.
  ASSERT_FALSE(cutter->Close());
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 2u);
  EXPECT_TRUE(frags[1].Last);
  EXPECT_EQ(frags[1].ID, id);
  EXPECT_TRUE(frags[1].Events.empty());
  EXPECT_TRUE(frags[1].EventIDs.empty());
  // Accepted: nothing more can be flushed.
  err = cutter->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid state, cannot flush");
  EXPECT_EQ(rec.Calls(), 2);
}

TEST(LegacyEnvelopeSenderTest, CloseEventComparesAGivenChecksum) {
  Recorder rec;
  record::UUID ev = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {ev}, 100, rec.Func());
  auto items = MakeItems(2, 3);
  ASSERT_FALSE(cutter->AddEventItems(ev, items));
  record::Checksum right = ChecksumOf(ev, "t", items);
  EXPECT_EQ(cutter->CloseEvent(ev, record::Checksum(right.Value() + 1)), envelope::ErrCheckum);
  // Still open: a further item is accepted and counted.
  auto more = MakeItems(1, 3);
  ASSERT_FALSE(cutter->AddEventItems(ev, more));
  items.push_back(more[0]);
  EXPECT_FALSE(cutter->CloseEvent(ev, ChecksumOf(ev, "t", items)));
  ASSERT_FALSE(cutter->Close());
  auto frags = rec.Fragments();
  EXPECT_EQ(frags.back().Events.at(0).ItemCount, 3u);
}

TEST(LegacyEnvelopeSenderTest, CloseEventWithoutChecksumOnlyCloses) {
  Recorder rec;
  record::UUID a = NewID(), b = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"a", "b"}, {a, b}, 100, rec.Func());
  ASSERT_FALSE(cutter->AddEventItems(a, MakeItems(1, 3)));
  ASSERT_FALSE(cutter->CloseEvent(a, 0));
  cutter->Flush();
  // a ended in the flushed fragment; b was opened there and is still open.
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  ASSERT_EQ(frags[0].Events.size(), 2u);
  EXPECT_EQ(frags[0].Events[0].ItemCount, 1u);
  EXPECT_EQ(frags[0].Events[1].Checksum, record::Checksum(0));
  ASSERT_FALSE(cutter->Close());
  EXPECT_TRUE(CheckFragments(rec.Fragments(), 100, 1000).Ok());
}

TEST(LegacyEnvelopeSenderTest, ByTypeItemsGoToTheFirstEventOfTheTypeAndByIDToTheirOwn) {
  Recorder rec;
  record::UUID first = NewID(), second = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t", "t"}, {first, second}, 1000, rec.Func());
  auto one = MakeItems(2, 4, 'a');
  auto two = MakeItems(3, 4, 'b');
  auto more = MakeItems(1, 4, 'c');
  ASSERT_FALSE(cutter->AddItems("t", one));
  ASSERT_FALSE(cutter->AddEventItems(second, two));
  ASSERT_FALSE(cutter->AddItems("t", more));
  ASSERT_FALSE(cutter->Close());
  auto check = CheckFragments(rec.Fragments(), 1000, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  auto first_items = one;
  first_items.insert(first_items.end(), more.begin(), more.end());
  EXPECT_EQ(check.events[first].items, first_items);
  EXPECT_EQ(check.events[second].items, two);
}

TEST(LegacyEnvelopeSenderTest, DeclaringAfterFreezeFails) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {}, {}, 100, rec.Func());
  ASSERT_FALSE(cutter->AddEventWithID(NewID(), "t"));
  cutter->FreezeEventList();
  EXPECT_EQ(cutter->AddEventWithID(NewID(), "u"), ErrEventListFrozen);
  // Built with types, the list is frozen at once.
  auto frozen = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {}, 100, rec.Func());
  EXPECT_EQ(frozen->AddEvent("u").error(), ErrEventListFrozen);
}

TEST(LegacyEnvelopeSenderTest, ListFrozenLateGoesOutOnceInTheNextCut) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {}, {}, 100, rec.Func());
  record::UUID a = NewID(), b = NewID();
  ASSERT_FALSE(cutter->AddEventWithID(a, "a"));
  cutter->Flush();  // a opened, no list yet
  ASSERT_FALSE(cutter->AddEventWithID(b, "b"));
  cutter->FreezeEventList();
  cutter->Flush();  // b opened, the list goes out
  ASSERT_FALSE(cutter->Close());
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_TRUE(frags[0].EventIDs.empty());
  EXPECT_EQ(frags[1].EventIDs, (std::vector<record::UUID>{a, b}));
  EXPECT_TRUE(frags[2].EventIDs.empty());
  EXPECT_TRUE(CheckFragments(frags, 100, 1000).Ok()) << CheckFragments(frags, 100, 1000).Faults();
}

TEST(LegacyEnvelopeSenderTest, KeepAliveSendsWhenNothingElseWas) {
  Recorder rec;
  record::UUID id = NewID();
  auto cutter = NewLegacyEnvelopeSenderWithIDs(id, {"t"}, {NewID()}, 100, rec.Func());
  cutter->SetMaxDelay(5ms);
  ASSERT_TRUE(rec.WaitForCalls(3));
  auto frags = rec.Fragments();
  // The first one opens the event and carries the list; later ones only the ID.
  EXPECT_EQ(frags[0].Events.size(), 1u);
  EXPECT_FALSE(frags[0].EventIDs.empty());
  for (size_t i = 1; i < frags.size(); ++i) {
    EXPECT_EQ(frags[i].ID, id);
    EXPECT_TRUE(frags[i].Events.empty());
    EXPECT_TRUE(frags[i].EventIDs.empty());
    EXPECT_FALSE(frags[i].Last);
  }
  // Queued items go out with the next keep-alive.
  ASSERT_FALSE(cutter->AddItems("t", MakeItems(2, 3)));
  ASSERT_TRUE(testsupport::Eventually([&] {
    size_t carried = 0;
    for (const auto& f : rec.Fragments()) {
      for (const auto& e : f.Events) carried += e.Items.size();
    }
    return carried == 2;
  }));
  ASSERT_FALSE(cutter->Close());
  int after_close = rec.Calls();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rec.Calls(), after_close);  // Close ended the keep-alive
  auto check = CheckFragments(rec.Fragments(), 100, 1000);
  EXPECT_TRUE(check.Ok()) << check.Faults();
}

TEST(LegacyEnvelopeSenderTest, KeepAliveEndsWithDelayZero) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 100, rec.Func());
  cutter->SetMaxDelay(2ms);
  ASSERT_TRUE(rec.WaitForCalls(2));
  cutter->SetMaxDelay(base::Duration::zero());
  int calls = rec.Calls();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Calls(), calls);
}

TEST(LegacyEnvelopeSenderTest, SendsPostponeTheKeepAlive) {
  constexpr auto kDelay = 100ms;
  struct Call {
    base::TimePoint at;
    bool keepalive;         // made on a thread of the cutter's, not by a Flush of this test
    base::TimePoint quiet;  // of a Flush's send: taken before that Flush
  };
  std::mutex mu;
  std::vector<Call> calls;
  // The point from which the envelope is quiet once the current Flush has
  // sent: taken before the arming and before each Flush, so never later than
  // the cutter's own.
  base::TimePoint quiet = base::Clock::now();
  const base::TimePoint armed = quiet;
  const std::thread::id test_thread = std::this_thread::get_id();
  Recorder rec;
  rec.SetReply([&](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({base::Clock::now(), std::this_thread::get_id() != test_thread, quiet});
    return Status::RECEIVING;
  });
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 100, rec.Func());
  cutter->SetMaxDelay(kDelay);
  base::TimePoint last_flush;
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(kDelay / 3);
    {
      std::lock_guard<std::mutex> lock(mu);
      quiet = last_flush = base::Clock::now();
    }
    cutter->Flush();
  }
  auto has_keepalive = [&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const Call& c : calls) {
      if (c.keepalive && c.at > last_flush) return true;
    }
    return false;
  };
  // Quiet now: the keep-alive comes back on its own.
  for (int i = 0; i < 500 && !has_keepalive(); ++i) std::this_thread::sleep_for(10ms);
  cutter->SetMaxDelay(base::Duration::zero());
  ASSERT_TRUE(has_keepalive());
  std::lock_guard<std::mutex> lock(mu);
  for (const Call& k : calls) {
    if (!k.keepalive) continue;
    // Quiet since the arming or the last send of the test that started
    // before this keep-alive (a keep-alive may go out between a Flush's
    // quiet point and its send: then that send does not count).
    base::TimePoint since = armed;
    for (const Call& c : calls) {
      if (!c.keepalive && c.at < k.at && c.quiet > since) since = c.quiet;
    }
    EXPECT_GE(k.at - since, kDelay) << "a keep-alive went out less than the delay after a send";
  }
}

TEST(LegacyEnvelopeSenderTest, AKeepAliveDueDuringALongSendWaitsForItAndFollowsIt) {
  // The test's Flush sends for three delays while the keep-alive falls due:
  // no second send may start meanwhile, and the keep-alive comes after the
  // long send, a delay after it started, on a thread of the cutter's.
  constexpr auto kDelay = 50ms;
  std::mutex mu;
  int in_flight = 0;
  int overlaps = 0;
  std::vector<std::pair<base::TimePoint, bool>> calls;  // when, on the test's thread
  const std::thread::id test_thread = std::this_thread::get_id();
  Recorder rec;
  rec.SetReply([&](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    const bool mine = std::this_thread::get_id() == test_thread;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (in_flight++ > 0) ++overlaps;
      calls.emplace_back(base::Clock::now(), mine);
    }
    if (mine) std::this_thread::sleep_for(3 * kDelay);
    std::lock_guard<std::mutex> lock(mu);
    --in_flight;
    return Status::RECEIVING;
  });
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 100, rec.Func());
  cutter->SetMaxDelay(kDelay);
  const base::TimePoint long_send = base::Clock::now();
  cutter->Flush();
  auto keepalive_after = [&] {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [at, mine] : calls) {
      if (!mine && at > long_send) return true;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !keepalive_after(); ++i) std::this_thread::sleep_for(10ms);
  cutter->SetMaxDelay(base::Duration::zero());
  ASSERT_TRUE(keepalive_after());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(overlaps, 0);
  for (const auto& [at, mine] : calls) {
    if (!mine && at > long_send) {
      EXPECT_GE(at - long_send, kDelay);
    }
  }
}

TEST(LegacyEnvelopeSenderTest, FailedKeepAliveSendSurfacesAtClose) {
  Recorder rec;
  const base::Error lost = base::Error::New("connection lost");
  rec.SetReply([&](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return base::Fail(lost);
  });
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 100, rec.Func());
  cutter->SetMaxDelay(2ms);
  ASSERT_TRUE(rec.WaitForCalls(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Calls(), 1);  // nothing more is flushed once the state is ERROR
  base::Error err = cutter->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid state, cannot flush");
}

TEST(LegacyEnvelopeSenderTest, NothingIsSentAfterCancel) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, rec.Func());
  cutter->SetMaxDelay(2ms);
  cutter->Cancel();
  int calls = rec.Calls();
  EXPECT_FALSE(cutter->AddItems("t", MakeItems(5, 5)));  // over the byte limit
  cutter->Flush();
  base::Error err = cutter->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid state, cannot flush");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Calls(), calls);
}

TEST(LegacyEnvelopeSenderTest, NothingIsSentAfterTheBusRefused) {
  struct Case {
    const char* name;
    bool as_error;  // a refusal error, or a plain ERROR status
  };
  for (const Case& c : {Case{"error", true}, Case{"status", false}}) {
    Recorder rec;
    rec.SetReply([&](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
      if (c.as_error) return base::Fail(NewEnvelopeRefusal("no room for it"));
      return Status::ERROR;
    });
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, rec.Func());
    base::Error err = cutter->AddItems("t", MakeItems(3, 5));  // over the limit: one cut, refused
    if (c.as_error) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "no room for it");
    }
    EXPECT_EQ(rec.Calls(), 1) << c.name;
    // After a refusal the later operations return it; after a bare ERROR
    // status there is no reason to give.
    base::Error later = cutter->AddItems("t", MakeItems(5, 5));
    if (c.as_error) {
      ASSERT_TRUE(later) << c.name;
      EXPECT_EQ(later.Message(), "no room for it");
    } else {
      EXPECT_FALSE(later) << c.name;
    }
    cutter->Flush();
    err = cutter->Close();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.as_error ? "no room for it" : "invalid state, cannot flush");
    EXPECT_TRUE(IsEnvelopeRefusal(err) == c.as_error) << c.name;
    EXPECT_EQ(rec.Calls(), 1) << c.name;
  }
}

TEST(LegacyEnvelopeSenderTest, TransportFailureInACutIsReturnedAndLosesTheFragment) {
  Recorder rec;
  const base::Error lost = base::Error::New("connection lost");
  rec.SetReply([&](const base::ContextPtr&, const api::Envelope* f, int call) -> base::Result<Status> {
    if (call == 0) return base::Fail(lost);
    return f && f->Last ? Status::ACCEPTED : Status::RECEIVING;
  });
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, rec.Func());
  EXPECT_EQ(cutter->AddItems("t", MakeItems(3, 5)), lost);
  EXPECT_EQ(rec.Calls(), 1);
}

const base::Error kAlwaysBusyError = base::Error::New("server too busy");

// A send that waits out a broker that is always busy.
SendEnvelopeFunc AlwaysBusy(std::atomic<int>* calls) {
  return [calls](const base::ContextPtr& ctx, const api::Envelope*) {
    return RetryWhileBusy<Status>(
        ctx,
        [calls]() -> base::Result<Status> {
          ++*calls;
          return base::Fail(kAlwaysBusyError);
        },
        [](const base::Error& err) { return err == kAlwaysBusyError; });
  };
}

TEST(LegacyEnvelopeSenderTest, CancelEndsASendWaitingOnABusyBroker) {
  std::atomic<int> calls{0};
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, AlwaysBusy(&calls));
  base::Error add_err;
  base::Task adder([&] { add_err = cutter->AddItems("t", MakeItems(3, 5)); });
  EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));  // in the back-off, holding the lock
  cutter->Cancel();
  adder.Join();
  EXPECT_EQ(add_err, base::ErrCanceled);
  int made = calls.load();
  EXPECT_LT(made, 10);
  cutter->Flush();
  EXPECT_EQ(calls.load(), made);
}

TEST(LegacyEnvelopeSenderTest, CancelEndsAKeepAliveWaitingOnABusyBroker) {
  std::atomic<int> calls{0};
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, AlwaysBusy(&calls));
  cutter->SetMaxDelay(1ms);
  ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));  // the keep-alive is in the back-off
  cutter->Cancel();  // must neither wait out the back-off nor join the timer under the lock
  int made = calls.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), made);
}

TEST(LegacyEnvelopeSenderTest, DestroyingEndsABusyKeepAlive) {
  std::atomic<int> calls{0};
  {
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 10, AlwaysBusy(&calls));
    cutter->SetMaxDelay(1ms);
    ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 1; }));
  }
  EXPECT_LT(calls.load(), 10);
}

TEST(LegacyEnvelopeSenderTest, ConcurrentProducersAndKeepAliveKeepTheRules) {
  Recorder rec;
  constexpr int kEvents = 4, kItems = 300;
  std::vector<record::UUID> ids;
  std::vector<std::string> types;
  for (int i = 0; i < kEvents; ++i) {
    ids.push_back(NewID());
    types.push_back(base::Sprintf("t%d", i));
  }
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), types, ids, 700, rec.Func());
  cutter->SetMaxItems(16);
  cutter->SetMaxDelay(1ms);
  std::vector<std::vector<record::Item>> sent(kEvents);
  {
    base::TaskGroup producers;
    for (int i = 0; i < kEvents; ++i) {
      sent[static_cast<size_t>(i)] = MakeItems(kItems, static_cast<size_t>(5 + i), static_cast<char>('a' + i));
      producers.Start([&, i] {
        for (const auto& item : sent[static_cast<size_t>(i)]) {
          ASSERT_FALSE(cutter->AddEventItems(ids[static_cast<size_t>(i)], {item}));
        }
        ASSERT_FALSE(cutter->CloseEvent(ids[static_cast<size_t>(i)], 0));
      });
    }
  }
  ASSERT_FALSE(cutter->Close());
  auto check = CheckFragments(rec.Fragments(), 700, 16);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  for (int i = 0; i < kEvents; ++i) {
    EXPECT_EQ(check.events[ids[static_cast<size_t>(i)]].items, sent[static_cast<size_t>(i)]);
  }
}

// ---- The bound on a fragment's encoded size ----

// An envelope to cut: events of `items` items each, of sizes drawn in
// [min_item, max_item], types of type_length characters.
struct Shape {
  const char* name;
  int events;
  int items;
  size_t min_item, max_item;
  size_t type_length;
  int64_t max_size;   // item bytes of a fragment
  int64_t max_items;  // per entry
  // The list frozen when the cutter is made (an output an actor opens);
  // otherwise each event is declared, filled and closed in turn and the
  // list is frozen at Close, as the send pump does it.
  bool list_first;
};

struct Cut {
  std::vector<record::UUID> ids;
  std::vector<std::vector<record::Item>> items;  // per event
  std::vector<api::Envelope> fragments;
  int sent_before_close = 0;
};

// Cuts the shape with the bound (0: none); every step must succeed.
void CutShape(const Shape& s, int64_t bound, Cut* out) {
  std::mt19937_64 rng(std::hash<std::string>()(s.name));
  std::vector<std::string> types;
  for (int e = 0; e < s.events; ++e) {
    out->ids.push_back(NewID());
    std::string type = base::Sprintf("t%d.", e);
    type.resize(std::max(type.size(), s.type_length), 'y');
    types.push_back(std::move(type));
    std::vector<record::Item> items;
    for (int i = 0; i < s.items; ++i) {
      items.push_back(base::Bytes::FromString(
          std::string(s.min_item + rng() % (s.max_item - s.min_item + 1), static_cast<char>('a' + e % 26))));
    }
    out->items.push_back(std::move(items));
  }
  Recorder rec;
  auto cutter = s.list_first ? NewLegacyEnvelopeSenderWithIDs(NewID(), types, out->ids, s.max_size, rec.Func())
                             : NewLegacyEnvelopeSenderWithIDs(NewID(), {}, {}, s.max_size, rec.Func());
  cutter->SetMaxItems(s.max_items);
  if (bound > 0) cutter->SetFragmentBound([bound] { return bound; });
  for (int e = 0; e < s.events; ++e) {
    if (!s.list_first) {
      ASSERT_FALSE(cutter->AddEventWithID(out->ids[e], types[e]));
    }
    for (const record::Item& item : out->items[e]) ASSERT_FALSE(cutter->AddEventItems(out->ids[e], {item}));
    ASSERT_FALSE(cutter->CloseEvent(out->ids[e], 0));
  }
  out->sent_before_close = rec.Calls();
  ASSERT_FALSE(cutter->Close());
  out->fragments = rec.Fragments();
}

// No fragment's encoding passes the bound, entries and event list included,
// and the stream still follows every rule and carries every item of every
// event in order; the fragments are filled close to the bound, not cut
// needlessly small; and the cutter sends while the events come, not all at
// the end. Among the shapes, the one that passed a server's 1 MiB payload
// by its entries alone, items far below the byte limit of a fragment.
TEST(LegacyEnvelopeSenderTest, BoundedFragmentsFitTheirBoundWhateverTheirEntries) {
  const int64_t server_bound = FragmentBoundWithin(1 << 20, nullptr, "default");
  const struct {
    Shape shape;
    int64_t bound;
  } cases[] = {
      {{"20000 events of one small item, list at the end", 20000, 1, 1, 12, 20, 786432, 1000, false}, server_bound},
      {{"20001 events of one small item, list first", 20001, 1, 1, 12, 20, 768000, 1000, true}, server_bound},
      {{"one event of many one-byte items", 1, 200000, 1, 1, 4, 768000, 1 << 20, false}, 64 << 10},
      {{"events of items of every size", 12, 200, 0, 3000, 8, 768000, 1 << 20, true}, 16 << 10},
      {{"long types", 50, 3, 0, 200, 2000, 768000, 1 << 20, false}, 8 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape.name);
    Cut cut;
    ASSERT_NO_FATAL_FAILURE(CutShape(c.shape, c.bound, &cut));
    int64_t total = 0;
    for (const api::Envelope& f : cut.fragments) {
      const int64_t size = f.Size();
      ASSERT_LE(size, c.bound);
      total += size;
    }
    auto check = CheckFragments(cut.fragments, c.shape.max_size, c.shape.max_items, true, c.bound);
    ASSERT_TRUE(check.Ok()) << check.Faults();
    ASSERT_EQ(check.event_ids, cut.ids);
    for (size_t e = 0; e < cut.ids.size(); ++e) EXPECT_EQ(check.events[cut.ids[e]].items, cut.items[e]) << e;
    // What a fragment may leave unused: less than one item with its entry.
    const int64_t slack = ItemQueue::WireSize(c.shape.max_item) + static_cast<int64_t>(c.shape.type_length) + 64;
    EXPECT_LE(static_cast<int64_t>(cut.fragments.size()), total / (c.bound - slack) + 2) << total;
    EXPECT_GT(cut.fragments.size(), 1u);
    EXPECT_GT(cut.sent_before_close, 0);
  }
}

// Where the fragments stay within the bound anyway, the bound changes
// nothing: the same fragments, byte for byte, as without it.
TEST(LegacyEnvelopeSenderTest, ABoundNeverReachedChangesNoFragment) {
  const int64_t server_bound = FragmentBoundWithin(1 << 20, nullptr, "default");
  const Shape shapes[] = {
      {"item limit", 1, 2001, 768, 768, 4, 768000, 1000, true},
      {"byte limit of an output", 1, 31, 51200, 51200, 4, 768000, 1000, true},
      {"whole-envelope send of several events", 10, 300, 256, 256, 12, 256000, 1000, false},
      {"events without items and empty items", 6, 3, 0, 0, 5, 100, 2, false},
      {"items of every size", 5, 400, 0, 20000, 8, 786432, 1000, true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    Cut bounded, plain;
    ASSERT_NO_FATAL_FAILURE(CutShape(s, server_bound, &bounded));
    ASSERT_NO_FATAL_FAILURE(CutShape(s, 0, &plain));
    ASSERT_EQ(bounded.fragments.size(), plain.fragments.size());
    for (size_t i = 0; i < plain.fragments.size(); ++i) {
      // The same envelope but for the identifiers, which each cut draws anew.
      api::Envelope a = bounded.fragments[i], b = plain.fragments[i];
      a.ID = b.ID = record::UUID();
      for (api::Event& e : a.Events) e.ID = record::UUID(), e.Checksum = record::Checksum(0);
      for (api::Event& e : b.Events) e.ID = record::UUID(), e.Checksum = record::Checksum(0);
      a.EventIDs.assign(a.EventIDs.size(), record::UUID());
      b.EventIDs.assign(b.EventIDs.size(), record::UUID());
      EXPECT_EQ(a.Marshal()->str(), b.Marshal()->str()) << "fragment " << i;
    }
  }
}

// What can never go out within the bound fails the cut with an error that
// says so, and goes out broken never: an event list longer than a fragment,
// an item longer than a fragment though within the item bytes, an entry
// (its type) longer than a fragment.
TEST(LegacyEnvelopeSenderTest, WhatCannotFitTheBoundFailsTheCut) {
  const struct {
    const char* name;
    int events;
    size_t item, type;
    const char* error;
    int sent;  // fragments sent before the failure
  } cases[] = {
      {"event list", 100, 10, 1, "nextFragment cannot cut a fragment of at most 1000 bytes: the event list of 100 "
                                 "events alone takes 1820", 0},
      {"item", 1, 2000, 1, "nextFragment cannot cut an item of 2000 bytes into a fragment of at most 1000 bytes", 0},
      {"entry", 1, 0, 2000, "nextFragment cannot fit what is left of the envelope into a fragment of at most 1000 "
                            "bytes", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::vector<record::UUID> ids;
    std::vector<std::string> types;
    for (int e = 0; e < c.events; ++e) {
      ids.push_back(NewID());
      types.push_back(std::string(c.type, 't'));
    }
    auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), types, ids, 768000, rec.Func());
    cutter->SetFragmentBound([] { return int64_t{1000}; });
    base::Error add = cutter->AddEventItems(ids[0], MakeItems(1, c.item));
    base::Error close = cutter->Close();
    ASSERT_TRUE(close);
    EXPECT_EQ(close.Message(), c.error);
    if (add) {
      EXPECT_EQ(add.Message(), c.error);
    }
    EXPECT_EQ(rec.Calls(), c.sent);
    // Nothing more goes out: a second Close fails the same way.
    ASSERT_TRUE(cutter->Close());
    EXPECT_EQ(cutter->Close().Message(), c.error);
    EXPECT_EQ(rec.Calls(), c.sent);
    for (const api::Envelope& f : rec.Fragments()) EXPECT_LE(f.Size(), 1000);
  }
}

// The bound is asked at every cut: a lower one holds from the next cut on,
// and an unknown one (0) keeps the last one known.
TEST(LegacyEnvelopeSenderTest, TheBoundIsAskedAtEveryCut) {
  Recorder rec;
  record::UUID ev = NewID();
  std::atomic<int64_t> bound{4096};
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {ev}, 768000, rec.Func());
  cutter->SetFragmentBound([&bound] { return bound.load(); });
  std::vector<record::Item> all;
  std::vector<size_t> sent_at;  // fragments sent after each phase
  for (int64_t next : {int64_t{1024}, int64_t{0}, int64_t{0}}) {
    auto items = MakeItems(100, 100);
    all.insert(all.end(), items.begin(), items.end());
    for (const auto& item : items) ASSERT_FALSE(cutter->AddEventItems(ev, {item}));
    sent_at.push_back(rec.Fragments().size());
    bound = next;
  }
  ASSERT_FALSE(cutter->Close());
  auto frags = rec.Fragments();
  int64_t largest_first = 0;
  for (size_t i = 0; i < frags.size(); ++i) {
    const int64_t size = frags[i].Size();
    if (i < sent_at[0]) {
      EXPECT_LE(size, 4096);
      largest_first = std::max(largest_first, size);
    } else {
      EXPECT_LE(size, 1024) << i;
    }
  }
  EXPECT_GT(largest_first, 1024);
  auto check = CheckFragments(frags, 768000, 1000, true, 4096);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  EXPECT_EQ(check.events[ev].items, all);
}

TEST(LegacyEnvelopeSenderDeathTest, UndeclaredTypeOrIDAborts) {
  Recorder rec;
  auto cutter = NewLegacyEnvelopeSenderWithIDs(NewID(), {"t"}, {NewID()}, 100, rec.Func());
  EXPECT_DEATH(cutter->AddItems("other", {}), "Invalid eventType");
  EXPECT_DEATH(cutter->AddEventItems(NewID(), {}), "Invalid event id");
  EXPECT_DEATH(cutter->CloseEvent(NewID(), 0), "Invalid event id");
}

}  // namespace
}  // namespace tovu
