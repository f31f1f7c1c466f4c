/*
 * Drives the sender made by NewEnvelopeSender through a send function that the test supplies, then
 * judges it by what reached that function. Events are declared in the constructor or by AddEvent,
 * filled by type or by ID, and ended by CloseEvent or Close, while sending goes on in the
 * background; results are therefore read after Close or after a bounded wait. CheckFragments
 * rebuilds each event's items from the captured fragments and applies the stream rules. An error
 * value tests true when it holds an error, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "client/envelope_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "client/busy_backoff.h"
#include "client/errors.h"
#include "envelope/errors.h"
#include "fragment_recorder.h"
#include "support/patience.h"
#include "support/proc_stats.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using testing::CheckFragments;
using testing::HasLast;
using testing::ItemsPerFragment;
using testing::MakeItems;
using testing::Recorder;
using testing::Status;

TEST(EnvelopeSenderTest, OutputWithoutItemsIsClosedByOneRequest) {
  Recorder rec;
  auto out = NewEnvelopeSender({"a", "b"}, record::EnvelopeMaxSize, rec.Func());
  out->FreezeEventList();
  ASSERT_FALSE(out->Close());
  // One call that is also one close request means the sender passed a null envelope. The recorder
  // answers that with RECEIVING, which Close takes as success.
  EXPECT_EQ(rec.Calls(), 1);
  EXPECT_EQ(rec.CloseRequests(), 1);
  EXPECT_TRUE(rec.Fragments().empty());
}

TEST(EnvelopeSenderTest, FailedCloseRequestIsReturnedAndKept) {
  Recorder rec;
  const base::Error offline = base::Error::New("nats: connection closed");
  rec.SetReply([&](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return base::Fail(offline);
  });
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, rec.Func());
  EXPECT_EQ(out->Close(), offline);
  // The second Close must return the stored result. Asking again would raise the call count to 2.
  EXPECT_EQ(out->Close(), offline);
  EXPECT_EQ(rec.Calls(), 1);
}

TEST(EnvelopeSenderTest, ItemsOfOneEventGoOutUnderItsID) {
  Recorder rec;
  auto out = NewEnvelopeSender({"a"}, record::EnvelopeMaxSize, rec.Func());
  out->FreezeEventList();
  auto items = MakeItems(3, 6);
  ASSERT_FALSE(out->AddItems("a", items));
  ASSERT_FALSE(out->Close());
  auto check = CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  ASSERT_EQ(check.event_ids.size(), 1u);
  EXPECT_EQ(check.events[check.event_ids[0]].items, items);
  // The item must still refer to the caller's buffer after passing through sender and recorder;
  // equal contents alone would not show that nothing was copied.
  EXPECT_TRUE(check.events[check.event_ids[0]].items[1].SharesWith(items[1]));
  EXPECT_EQ(rec.Fragments()[0].ID, out->GetID());
  // Once items were sent, the fragment marked last ends the envelope, so no null request may
  // follow it.
  EXPECT_EQ(rec.CloseRequests(), 0);
}

TEST(EnvelopeSenderTest, FirstAddItemsStartsTheSendEvenWithoutItems) {
  Recorder rec;
  auto out = NewEnvelopeSender({"a", "b"}, record::EnvelopeMaxSize, rec.Func());
  out->FreezeEventList();
  // An empty list still counts as the first write. Close must then finish with fragments that
  // declare both events, including "b", which was never written to, and not with the null request.
  ASSERT_FALSE(out->AddItems("a", {}));
  ASSERT_FALSE(out->Close());
  EXPECT_EQ(rec.CloseRequests(), 0);
  auto check = CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  EXPECT_EQ(check.event_ids.size(), 2u);
}

TEST(EnvelopeSenderTest, EventsOfOneTypeKeepTheirOwnItemsWhenAddedByID) {
  Recorder rec;
  auto out = NewEnvelopeSender({"t", "u", "t"}, record::EnvelopeMaxSize, rec.Func());
  out->FreezeEventList();
  auto ids = out->EventIDs();
  ASSERT_EQ(ids.size(), 3u);
  // The fill letter keeps the events apart: MakeItems overwrites the first four characters with
  // the item's index, so the first items here are "0000a", "0000b", "0000c" and "0000d".
  auto first = MakeItems(2, 5, 'a');
  auto middle = MakeItems(1, 5, 'b');
  auto last = MakeItems(3, 5, 'c');
  auto more = MakeItems(1, 5, 'd');
  ASSERT_FALSE(out->AddEventItems(ids[0], first));
  ASSERT_FALSE(out->AddItems("u", middle));
  ASSERT_FALSE(out->AddEventItems(ids[2], last));
  ASSERT_FALSE(out->AddItems("t", more));  // by type: the first event of the type
  ASSERT_FALSE(out->Close());
  auto check = CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  ASSERT_EQ(check.event_ids, ids);
  // "t" names two events, and a write by type goes to the first. That event must carry its 2 items
  // followed by the 1 added later, while the third event keeps just its own 3.
  auto first_items = first;
  first_items.insert(first_items.end(), more.begin(), more.end());
  EXPECT_EQ(check.events[ids[0]].items, first_items);
  EXPECT_EQ(check.events[ids[1]].items, middle);
  EXPECT_EQ(check.events[ids[2]].items, last);
}

TEST(EnvelopeSenderTest, AddingToAClosedEventFails) {
  Recorder rec;
  auto out = NewEnvelopeSender({}, record::EnvelopeMaxSize, rec.Func());
  auto id = out->AddEvent("a");
  ASSERT_TRUE(id);
  ASSERT_FALSE(out->AddEventItems(*id, MakeItems(1, 3)));
  ASSERT_FALSE(out->CloseEvent(*id, 0));
  // The failed write must leave no trace: the check at the end still finds the single item added
  // before CloseEvent.
  EXPECT_EQ(out->AddEventItems(*id, MakeItems(1, 3)), envelope::ErrClosedMessage);
  out->FreezeEventList();
  EXPECT_EQ(out->AddEvent("b").error(), envelope::ErrClosedEnvelope);
  ASSERT_FALSE(out->Close());
  auto check = CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  EXPECT_EQ(check.events[*id].items.size(), 1u);
}

TEST(EnvelopeSenderTest, ClosingTheLastEventSendsTheFinalFragment) {
  Recorder rec;
  auto out = NewEnvelopeSender({}, record::EnvelopeMaxSize, rec.Func());
  auto id = out->AddEvent("a");
  ASSERT_TRUE(id);
  out->FreezeEventList();
  ASSERT_FALSE(out->AddEventItems(*id, MakeItems(2, 3)));
  ASSERT_FALSE(out->CloseEvent(*id, 0));
  // Close has not been called yet, so the last fragment can only come from ending the sole event
  // of a frozen list. It is sent in the background, hence the polling.
  ASSERT_TRUE(testsupport::Eventually([&] { return HasLast(rec.Fragments()); }));
  ASSERT_FALSE(out->Close());
  EXPECT_TRUE(CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000).Ok());
}

TEST(EnvelopeSenderTest, FragmentCountsAsTheEmitCommandSendsThem) {
  struct Case {
    int items;
    size_t size;
    std::vector<size_t> per_fragment;  // empty: Close fails
  };
  // Small items meet the limit of 1000 items: 2001 of 10 bytes are only 20010 bytes, yet need
  // three fragments. Large ones meet the byte limit: 15 * 51200 = 768000 fills a fragment, so 31
  // items split into 15, 15 and 1.
  const Case cases[] = {
      {1, 10, {1}},
      {1000, 10, {1000}},
      {1001, 10, {1000, 1}},
      {2001, 10, {1000, 1000, 1}},
      {31, 51200, {15, 15, 1}},
      {1, 768000, {1}},  // exactly the byte limit
      {1, 768001, {}},   // one byte more: can never be sent
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto out = NewEnvelopeSender({"t"}, record::EnvelopeMaxSize, rec.Func());
    out->SetMaxDelay(EnvelopeSenderDefaultDelay);
    out->FreezeEventList();
    // Even the item that can never be sent is accepted here; its error comes out at Close.
    ASSERT_FALSE(out->AddItems("t", MakeItems(c.items, c.size)));
    base::Error err = out->Close();
    auto frags = rec.Fragments();
    if (c.per_fragment.empty()) {
      ASSERT_TRUE(err);
      // The text holds the queued byte count of the one failing case, so another failing case of a
      // different size would need its own expected message.
      EXPECT_EQ(err.Message(), "nextFragment produced an empty envelope but queuesize (768001) is not zero");
      EXPECT_FALSE(HasLast(frags));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ItemsPerFragment(frags), c.per_fragment) << c.items << " items of " << c.size;
    auto check = CheckFragments(rec.Fragments(), record::EnvelopeMaxSize, 1000);
    EXPECT_TRUE(check.Ok()) << check.Faults();
  }
}

TEST(EnvelopeSenderTest, RefusalIsReturnedByClose) {
  Recorder rec;
  rec.SetReply([](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return base::Fail(NewEnvelopeRefusal("unknown output"));
  });
  // The 50 writes add up to 500 bytes against a limit of 100, so a fragment is due, and can be
  // refused, while the loop is still writing.
  auto out = NewEnvelopeSender({"t"}, 100, rec.Func());
  out->FreezeEventList();
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(out->AddItems("t", MakeItems(1, 10)));  // writes keep succeeding
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown output");
  // A refusal is final: the bytes still queued must not lead to a second send.
  EXPECT_EQ(rec.Calls(), 1);
}

TEST(EnvelopeSenderTest, CancelEndsABusySendAndCloseReturnsItsResult) {
  std::atomic<int> calls{0};
  const base::Error busy = base::Error::New("busy");
  // The lambda holds calls and busy by reference. Both are declared before the sender, so they are
  // destroyed after it and outlive its sends.
  SendEnvelopeFunc send = [&](const base::ContextPtr& ctx, const api::Envelope*) {
    return RetryWhileBusy<Status>(
        ctx,
        [&]() -> base::Result<Status> {
          ++calls;
          return base::Fail(busy);
        },
        [&](const base::Error& err) { return err == busy; });
  };
  auto out = NewEnvelopeSender({"t"}, 100, send);
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("t", MakeItems(20, 10)));  // over the limit: the pump sends, busy
  // A second attempt proves that the send is inside the retry loop, so Cancel has to break a wait
  // and not merely prevent a first send.
  ASSERT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));
  out->Cancel();
  // Read after Cancel returns: from then on no attempt may be made, which the sleep and the second
  // reading below confirm.
  int made = calls.load();
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(out->Close(), err);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), made);
  // A loop retrying without pauses would pass ten attempts quickly; a low count shows that it
  // waited between them.
  EXPECT_LT(made, 10);
}

TEST(EnvelopeSenderTest, CancelEndsABusyCloseRequest) {
  std::atomic<int> calls{0};
  const base::Error busy = base::Error::New("busy");
  SendEnvelopeFunc send = [&](const base::ContextPtr& ctx, const api::Envelope*) {
    return RetryWhileBusy<Status>(
        ctx,
        [&]() -> base::Result<Status> {
          ++calls;
          return base::Fail(busy);
        },
        [&](const base::Error& err) { return err == busy; });
  };
  auto out = NewEnvelopeSender({"t"}, 100, send);
  base::Error closed;
  base::Task closer([&] { closed = out->Close(); });  // no item: the close request, waiting out "busy"
  // EXPECT rather than ASSERT, because the test must reach Cancel even if this fails; otherwise
  // the closer would stay in a Close that is answered "busy" for ever.
  EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));
  out->Cancel();
  // The join must come before closed is read, since the task writes that variable without a lock.
  closer.Join();
  EXPECT_EQ(closed, base::ErrCanceled);
  EXPECT_LT(calls.load(), 10);
}

TEST(EnvelopeSenderTest, CloseAfterCancelStillClosesAnOutputWithoutItems) {
  Recorder rec;
  auto out = NewEnvelopeSender({"t"}, record::EnvelopeMaxSize, rec.Func());
  out->Cancel();
  // Cancelling before anything was sent does not suppress the close request. It differs from a
  // Cancel during that request, which makes Close return ErrCanceled.
  EXPECT_FALSE(out->Close());
  EXPECT_EQ(rec.CloseRequests(), 1);
  EXPECT_TRUE(rec.Fragments().empty());
}

TEST(EnvelopeSenderTest, CancelEndsOpenEventsWithEmissionCanceled) {
  Recorder rec;
  auto out = NewEnvelopeSender({"t"}, record::EnvelopeMaxSize, rec.Func());
  out->FreezeEventList();
  ASSERT_FALSE(out->AddItems("t", MakeItems(2, 3)));
  out->Cancel();
  // After Cancel the producer is told at its next write, unlike after a refusal, where writes keep
  // succeeding and only Close reports the error.
  EXPECT_EQ(out->AddItems("t", MakeItems(1, 3)), ErrEmissionCanceled);
  EXPECT_TRUE(out->Close());
  EXPECT_FALSE(HasLast(rec.Fragments()));
}

TEST(EnvelopeSenderTest, DestroyingAnOpenSenderEndsItsSend) {
  Recorder rec;
  {
    auto out = NewEnvelopeSender({"t"}, record::EnvelopeMaxSize, rec.Func());
    // Two items of 3 bytes come nowhere near a limit and Close is never called, so it is the short
    // delay that gets them sent.
    out->SetMaxDelay(1ms);
    ASSERT_FALSE(out->AddItems("t", MakeItems(2, 3)));
    ASSERT_TRUE(rec.WaitForCalls(1));
  }
  // The sender is gone here, while the recorder, declared outside the block, can still be read.
  // Destruction must neither leave a send running nor mark a fragment last.
  int calls = rec.Calls();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Calls(), calls);
  EXPECT_FALSE(HasLast(rec.Fragments()));
}

// An output whose events are all declared before any is written to, then
// written to out of their order and ended, sends on a few threads however
// many events are open at once (one per open event would reach the
// process's limit), whether the list was frozen first or stays open until
// Close; every event's items go out in their order, by the rules. The
// threads are counted at every send, while the events are open: the byte
// limit makes the pump cut a fragment every few writes.
TEST(EnvelopeSenderTest, ManyOpenEventsAreSentOnAFewThreads) {
  constexpr size_t kEvents = 2000;
  constexpr int kRounds = 2;  // items per event, each round in another order
  // An item is 44 to 47 bytes long, so about 42 fit in a fragment, and the 4000 items of both
  // rounds, some 186 kB, need about 93 fragments.
  constexpr int64_t kMaxSize = 2000;
  constexpr int kSendsWhileOpen = 30;
  // Beyond the threads there were before the writes: the send's task, its
  // pump's, and two to spare.
  constexpr size_t kMoreThreads = 4;
  struct Case {
    const char* name;
    bool frozen;
  };
  for (const Case& c : {Case{"list frozen first", true}, Case{"list open until Close", false}}) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    size_t peak = 0;  // guarded by mu
    Recorder rec;
    rec.SetReply([&](const base::ContextPtr&, const api::Envelope* fragment, int) -> base::Result<Status> {
      const size_t now = testsupport::ThreadCount();
      std::lock_guard<std::mutex> lock(mu);
      peak = std::max(peak, now);
      // A reply function replaces the recorder's default answers, so it has to accept the last
      // fragment itself. The null check covers a close request, which has no envelope.
      return fragment != nullptr && fragment->Last ? Status::ACCEPTED : Status::RECEIVING;
    });
    // All events share one type, so a write by type would reach only the first; the loops below
    // must address events by ID.
    auto out = NewEnvelopeSender(std::vector<std::string>(kEvents, "t"), kMaxSize, rec.Func());
    if (c.frozen) out->FreezeEventList();
    const std::vector<record::UUID> ids = out->EventIDs();
    ASSERT_EQ(ids.size(), kEvents);
    std::vector<size_t> order(kEvents);
    std::iota(order.begin(), order.end(), size_t{0});
    // The fixed seed, set anew for each case, gives both cases the same shuffled orders.
    std::mt19937 rng(7);
    std::vector<std::vector<std::string>> want(kEvents);
    const size_t before = testsupport::ThreadCount();
    for (int round = 0; round < kRounds; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t e : order) {
        // The text names its event and round, for example "7/1 " for event 7 in the second round,
        // so an item that is misplaced or out of order shows up in the comparison.
        want[e].push_back(base::Sprintf("%d/%d ", static_cast<int>(e), round) + std::string(40, 'x'));
        ASSERT_FALSE(out->AddEventItems(ids[e], {base::Bytes::FromString(want[e].back())}));
      }
    }
    // The items written make about a hundred fragments: the count is taken
    // at a few dozen sends at least while every event is open.
    ASSERT_TRUE(rec.WaitForCalls(kSendsWhileOpen, testsupport::kPatience));
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t e : order) ASSERT_FALSE(out->CloseEvent(ids[e], 0));
    ASSERT_FALSE(out->Close());
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_LE(peak, before + kMoreThreads) << "threads before the writes: " << before;
    }
    auto check = CheckFragments(rec.Fragments(), kMaxSize, DefaultMaxChunksByFragment);
    ASSERT_TRUE(check.Ok()) << check.Faults();
    // The list must follow the order of declaration, although writes and closes came in shuffled
    // orders.
    ASSERT_EQ(check.event_ids, ids);
    for (size_t e = 0; e < kEvents; ++e) {
      std::vector<std::string> got;
      for (const record::Item& item : check.events[ids[e]].items) got.push_back(item.ToString());
      ASSERT_EQ(got, want[e]) << "event " << e;
    }
  }
}

// A refusal while many events are open ends the sending, not the producer:
// its writes to every event and its ends of them keep succeeding, nothing
// is sent after the refusal, and Close returns it.
TEST(EnvelopeSenderTest, RefusalWhileManyEventsAreOpenEndsOnlyTheSending) {
  Recorder rec;
  rec.SetReply([](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return base::Fail(NewEnvelopeRefusal("unknown output"));
  });
  auto out = NewEnvelopeSender(std::vector<std::string>(50, "t"), 100, rec.Func());
  const std::vector<record::UUID> ids = out->EventIDs();
  // Five rounds over 50 events queue 2500 bytes against a limit of 100, so the refusal falls due
  // long before the writes and closes are done.
  for (int round = 0; round < 5; ++round) {
    for (const auto& id : ids) ASSERT_FALSE(out->AddEventItems(id, MakeItems(1, 10)));
  }
  for (const auto& id : ids) ASSERT_FALSE(out->CloseEvent(id, 0));
  base::Error err = out->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown output");
  EXPECT_EQ(rec.Calls(), 1);
}

TEST(EnvelopeSenderDeathTest, UndeclaredTypeOrIDAborts) {
  Recorder rec;
  auto out = NewEnvelopeSender({"t"}, record::EnvelopeMaxSize, rec.Func());
  // EXPECT_DEATH runs its statement in a child process, so the three checks can share one sender.
  // An undeclared type or ID aborts the program, whereas writing to a closed event returns an
  // error.
  EXPECT_DEATH(out->AddItems("other", {}), "Invalid eventType");
  EXPECT_DEATH(out->AddEventItems(record::UUID(), {}), "Invalid event id");
  EXPECT_DEATH(out->CloseEvent(record::UUID(), 0), "Invalid event id");
}

}  // namespace
}  // namespace tovu
