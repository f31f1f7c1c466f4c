#include "client/send_envelope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "client/busy_backoff.h"
#include "envelope/builder.h"
#include "envelope/errors.h"
#include "envelope/simple_message.h"
#include "envelope/stream_message.h"
#include "envelope/test_util.h"
#include "fragment_recorder.h"
#include "support/thread_limit.h"
#include "support/patience.h"

namespace tovu {
namespace {

using namespace std::chrono_literals;
using envelope::testing::NewID;
using testing::CheckFragments;
using testing::HasLast;
using testing::MakeItems;
using testing::Recorder;
using testing::Status;

std::shared_ptr<envelope::StreamMessage> StreamOf(const std::string& type, const std::vector<record::Item>& items,
                                                  bool end) {
  auto m = envelope::NewStreamMessage(NewID(), type);
  EXPECT_FALSE(m->AddChunks(items));
  if (end) {
    EXPECT_FALSE(m->AddEndMark());
  }
  return m;
}

TEST(SendEnvelopeTest, SendsAWholeEnvelopeByTheRules) {
  Recorder rec;
  auto a_items = MakeItems(1500, 40, 'a');
  auto b_items = MakeItems(20, 51200, 'b');
  auto a = StreamOf("a", a_items, true);
  auto b = StreamOf("b", b_items, true);
  auto c = std::make_shared<envelope::SimpleMessage>(NewID(), "c", base::Bytes::FromString("one item"));
  auto env = envelope::NewEnvelopeWithID(NewID(), {a, b, c});

  ASSERT_FALSE(SendEnvelope(base::Context::Background(), *env, 256000, 0s, 1000, rec.Func()));
  auto frags = rec.Fragments();
  auto check = CheckFragments(frags, 256000, 1000);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  EXPECT_EQ(frags[0].ID, env->ID());
  EXPECT_EQ(check.event_ids, (std::vector<record::UUID>{a->ID(), b->ID(), c->ID()}));
  EXPECT_EQ(check.events[a->ID()].items, a_items);
  EXPECT_EQ(check.events[b->ID()].items, b_items);
  ASSERT_EQ(check.events[c->ID()].items.size(), 1u);
  // Sent as they were queued: the message's buffers, not copies.
  EXPECT_TRUE(check.events[b->ID()].items[7].SharesWith(b_items[7]));
  EXPECT_TRUE(check.events[c->ID()].items[0].SharesWith(c->Content()));
}

TEST(SendEnvelopeTest, EnvelopeWithoutEventsIsOneFinalFragment) {
  Recorder rec;
  auto env = envelope::NewEnvelopeWithID(NewID(), {});
  ASSERT_FALSE(SendEnvelope(base::Context::Background(), *env, 1000, 0s, 1000, rec.Func()));
  auto frags = rec.Fragments();
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_TRUE(frags[0].Last);
  EXPECT_TRUE(frags[0].Events.empty());
  // An empty event list cannot be told from none on the wire; the receiving
  // side's validator takes the last fragment as the whole envelope.
  tools::EnvelopeValidator validator(env->ID());
  EXPECT_FALSE(validator.Add(frags[0]));
  EXPECT_TRUE(validator.Complete());
  EXPECT_TRUE(validator.Valid());
}

TEST(SendEnvelopeTest, FinalFragmentNotAccepted) {
  Recorder rec;
  rec.SetReply([](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return Status::RECEIVING;
  });
  auto env = envelope::NewEnvelopeWithID(NewID(), {StreamOf("a", MakeItems(2, 3), true)});
  base::Error err = SendEnvelope(base::Context::Background(), *env, 1000, 0s, 1000, rec.Func());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "legacy sender expects final status to be 'ACCEPTED', got 'RECEIVING'");
}

TEST(SendEnvelopeTest, CancellingTheContextEndsAnOpenEnvelope) {
  Recorder rec;
  auto builder = envelope::NewOpenedEnvelopeWithID(NewID());
  auto open = StreamOf("a", MakeItems(3, 4), false);
  ASSERT_FALSE(builder->Add(open));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  base::Task pump([&, ctx = ctx] { result = SendEnvelope(ctx, *builder, 1000, 2ms, 1000, rec.Func()); });
  ASSERT_TRUE(rec.WaitForCalls(2));  // keep-alives: the pump is running
  cancel();
  pump.Join();
  EXPECT_EQ(result, base::ErrCanceled);
  EXPECT_FALSE(HasLast(rec.Fragments()));
  // The open message was ended with the context's error.
  auto chunk = open->ReadChunk();
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error(), base::ErrCanceled);
  // No keep-alive outlives the pump.
  int calls = rec.Calls();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec.Calls(), calls);
}

TEST(SendEnvelopeTest, MessageWhoseChecksumDoesNotMatch) {
  Recorder rec;
  record::UUID id = NewID();
  auto content = base::Bytes::FromString("payload");
  record::Checksum right = envelope::MessageChecksum(id, "a", content.view());
  auto bad = std::make_shared<envelope::SimpleMessage>(id, record::Checksum(right.Value() ^ 1), "a", content);
  auto env = envelope::NewEnvelopeWithID(NewID(), {bad});
  EXPECT_EQ(SendEnvelope(base::Context::Background(), *env, 1000, 0s, 1000, rec.Func()), envelope::ErrCheckum);
  EXPECT_FALSE(HasLast(rec.Fragments()));
}

TEST(SendEnvelopeTest, FailedEnvelopeFailsTheSend) {
  Recorder rec;
  const base::Error broken = base::Error::New("producer failed");
  auto builder = envelope::NewOpenedEnvelopeWithID(NewID());
  ASSERT_FALSE(builder->Add(StreamOf("a", MakeItems(2, 3), true)));
  builder->CloseWithError(broken);
  EXPECT_EQ(SendEnvelope(base::Context::Background(), *builder, 1000, 0s, 1000, rec.Func()), broken);
  EXPECT_FALSE(HasLast(rec.Fragments()));
}

// In a death test's child: an envelope of two messages whose first one
// gets no task to pump it (no thread can be made). Exits 0 when the send
// failed, naming why, without a final fragment; another code tells which
// step failed.
[[noreturn]] void SendWithoutThreads() {
  alarm(60);
  base::Task([] {}).Join();  // a first thread (a sanitizer's own starts with it)
  base::ThreadCache::Default().EndIdle();
  Recorder rec;
  auto env = envelope::NewEnvelopeWithID(
      NewID(), {StreamOf("a", MakeItems(3, 5, 'a'), true), StreamOf("b", MakeItems(3, 5, 'b'), true)});
  auto limit = testsupport::ThreadLimit::Impose();
  if (!limit) _exit(2);
  base::Error err = SendEnvelope(base::Context::Background(), *env, 1000, 0s, 1000, rec.Func());
  if (!err) _exit(3);
  if (HasLast(rec.Fragments())) _exit(4);
  std::fputs((err.Message() + "\n").c_str(), stderr);
  _exit(0);
}

TEST(SendEnvelopeDeathTest, AMessageWithoutATaskFailsTheSend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SendWithoutThreads(), ::testing::ExitedWithCode(0), "cannot start a thread");
}

TEST(SendEnvelopeTest, RefusalEndsTheSendingButNotTheProducer) {
  Recorder rec;
  rec.SetReply([](const base::ContextPtr&, const api::Envelope*, int) -> base::Result<Status> {
    return base::Fail(NewEnvelopeRefusal("envelope too large"));
  });
  auto builder = envelope::NewOpenedEnvelopeWithID(NewID());
  auto m = envelope::NewStreamMessage(NewID(), "a");
  ASSERT_FALSE(builder->Add(m));
  ASSERT_FALSE(builder->Close());
  base::Error result;
  base::Task pump([&] { result = SendEnvelope(base::Context::Background(), *builder, 100, 0s, 1000, rec.Func()); });
  // The producer goes on to the end; its writes succeed.
  for (const auto& item : MakeItems(200, 10)) ASSERT_FALSE(m->AddChunks({item}));
  ASSERT_FALSE(m->AddEndMark());
  pump.Join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result.Message(), "envelope too large");
  EXPECT_EQ(rec.Calls(), 1);  // nothing after the refusal
}

TEST(SendEnvelopeTest, CancellingEndsABusyFinalSend) {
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
  auto env = envelope::NewEnvelopeWithID(NewID(), {StreamOf("a", MakeItems(2, 3), true)});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  base::Task pump([&, ctx = ctx] { result = SendEnvelope(ctx, *env, 1000, 0s, 1000, send); });
  EXPECT_TRUE(testsupport::Eventually([&] { return calls.load() >= 2; }));
  cancel();
  pump.Join();
  EXPECT_EQ(result, base::ErrCanceled);
  EXPECT_LT(calls.load(), 10);
}

TEST(SendEnvelopeTest, ConcurrentMessagesInterleaveAndKeepTheirOrder) {
  Recorder rec;
  auto builder = envelope::NewOpenedEnvelopeWithID(NewID());
  constexpr int kMessages = 5, kItems = 400;
  std::vector<std::shared_ptr<envelope::StreamMessage>> msgs;
  std::vector<std::vector<record::Item>> items;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(envelope::NewStreamMessage(NewID(), base::Sprintf("t%d", i)));
    items.push_back(MakeItems(kItems, static_cast<size_t>(3 + i * 7), static_cast<char>('a' + i)));
  }
  base::Error result;
  base::Task pump([&] { result = SendEnvelope(base::Context::Background(), *builder, 2000, 1ms, 50, rec.Func()); });
  {
    base::TaskGroup producers;
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_FALSE(builder->Add(msgs[static_cast<size_t>(i)]));
      producers.Start([&, i] {
        for (const auto& item : items[static_cast<size_t>(i)]) {
          ASSERT_FALSE(msgs[static_cast<size_t>(i)]->AddChunks({item}));
        }
        ASSERT_FALSE(msgs[static_cast<size_t>(i)]->AddEndMark());
      });
    }
    builder->Close();
  }
  pump.Join();
  ASSERT_FALSE(result);
  auto check = CheckFragments(rec.Fragments(), 2000, 50);
  ASSERT_TRUE(check.Ok()) << check.Faults();
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(check.events[msgs[static_cast<size_t>(i)]->ID()].items, items[static_cast<size_t>(i)]);
  }
}

// One message that fails among many open ones fails the send with its
// error and no final fragment, whatever the others do: they are written to
// and ended before and after it, out of their order, and their writes keep
// succeeding.
TEST(SendEnvelopeTest, AFailedMessageAmongManyOpenOnesFailsTheSend) {
  Recorder rec;
  const base::Error broken = base::Error::New("producer failed");
  constexpr int kMessages = 200, kFailed = 37;
  auto builder = envelope::NewOpenedEnvelopeWithID(NewID());
  std::vector<std::shared_ptr<envelope::StreamMessage>> msgs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(envelope::NewStreamMessage(NewID(), "t"));
    ASSERT_FALSE(builder->Add(msgs.back()));
  }
  base::Error result;
  base::Task pump([&] { result = SendEnvelope(base::Context::Background(), *builder, 500, 0s, 1000, rec.Func()); });
  for (int round = 0; round < 3; ++round) {
    for (int i = kMessages - 1; i >= 0; --i) {
      auto& m = msgs[static_cast<size_t>(i)];
      if (i != kFailed || round == 0) {
        ASSERT_FALSE(m->AddChunks(MakeItems(1, 20)));
      } else if (round == 1) {
        m->CloseWithError(broken);
      }
    }
  }
  for (int i = 0; i < kMessages; ++i) {
    if (i != kFailed) {
      ASSERT_FALSE(msgs[static_cast<size_t>(i)]->AddEndMark());
    }
  }
  builder->Close();
  pump.Join();
  EXPECT_EQ(result, broken);
  EXPECT_FALSE(HasLast(rec.Fragments()));
}

// The bound a send path gives its cutter: a fragment of that encoded size
// makes an Output request of the maximum payload, a few bytes less at most
// (the fragment's length may take a byte less than the bound's), and never
// more, with or without a processing context.
TEST(FragmentBoundTest, AFragmentOfTheBoundFillsTheRequestToTheMaximumPayload) {
  api::ProcessingContext processing;
  processing.ProcessID = NewID();
  processing.NodeID = "a-node-of-the-bus";
  for (const int64_t max_payload : {int64_t{1} << 20, int64_t{256} << 10, int64_t{1000}}) {
    const api::ProcessingContext* const none = nullptr;
    for (const api::ProcessingContext* ctx : {none, const_cast<const api::ProcessingContext*>(&processing)}) {
      for (const char* output : {"default", "an-output-with-a-long-name"}) {
        SCOPED_TRACE(base::Sprintf("%d %s %s", max_payload, ctx ? "context" : "no context", output));
        const int64_t bound = FragmentBoundWithin(max_payload, ctx, output);
        // A fragment of one item, as large as the bound allows: the item
        // takes what the rest leaves, less the bytes of its length.
        api::Envelope fragment;
        fragment.ID = NewID();
        fragment.Events.resize(1);
        fragment.Events[0].ID = NewID();
        fragment.Events[0].Type = "t";
        fragment.Events[0].Index = 1;
        fragment.Events[0].Items = {base::Bytes()};
        ASSERT_GT(bound, fragment.Size());
        size_t len = static_cast<size_t>(bound - fragment.Size());
        do {
          fragment.Events[0].Items = {base::Bytes::FromString(std::string(len--, 'x'))};
        } while (fragment.Size() > bound);
        EXPECT_GE(fragment.Size(), bound - 2);
        api::OutputRequest req;
        if (ctx != nullptr) req.Context = *ctx;
        req.Output = output;
        req.Envelope = fragment;
        EXPECT_LE(req.Size(), max_payload);
        EXPECT_GE(req.Size(), max_payload - 4);
      }
    }
  }
  EXPECT_EQ(FragmentBoundWithin(0, nullptr, "default"), 0);
}

}  // namespace
}  // namespace tovu
