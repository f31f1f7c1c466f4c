// Turning a streaming envelope into one record, under a context.
#include "envelope/complete.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/task.h"
#include "envelope/builder.h"
#include "envelope/chunk_writer.h"
#include "envelope/errors.h"
#include "envelope/messages.h"
#include "envelope/stream_message.h"
#include "support/thread_states.h"
#include "test_util.h"

namespace tovu::envelope {
namespace {

using namespace std::chrono_literals;
using testing::B;
using testing::NewID;
using testing::Texts;

// Returns a pointer into e, valid while e.Events is unchanged, or null if the ID is absent.
// Looking up by ID keeps the test independent of the order of Events.
const api::Event* FindEvent(const api::Envelope& e, const record::UUID& id) {
  for (const auto& ev : e.Events) {
    if (ev.ID == id) return &ev;
  }
  return nullptr;
}

TEST(CompleteTest, WholeEnvelopeAsOneRecord) {
  auto b = NewBuilder(NewID());
  auto [m1, w1] = NewMessageChunkWriterWithID(NewID(), "three", 0);
  auto [m2, w2] = NewMessageChunkWriterWithID(NewID(), "none", 0);
  b->Add(m1);
  b->Add(m2);
  // Each item is written while Complete waits for it.
  testsupport::ThreadMark completing;
  // This marks the test's own thread, the one that goes on to call Complete, so the producer can
  // tell when it is blocked.
  completing.Here();
  base::Task producer([&, w1 = w1, w2 = w2] {
    // Closed without a write, so the second message becomes an event with zero items.
    w2->Close();
    for (const char* s : {"a", "b", "c"}) {
      EXPECT_TRUE(completing.WaitAsleep());
      w1->WriteString(s);
    }
    w1->Close();
    b->Close();
  });
  auto got = Complete(*b, 10s);
  producer.Join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, b->ID());
  EXPECT_TRUE(got->Last);
  // The ID list follows the order of the Add calls, although the second message finished first.
  EXPECT_EQ(got->EventIDs, (std::vector<record::UUID>{m1->ID(), m2->ID()}));
  ASSERT_EQ(got->Events.size(), 2u);
  const api::Event* e1 = FindEvent(*got, m1->ID());
  const api::Event* e2 = FindEvent(*got, m2->ID());
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Type, "three");
  // All three items sit in a single entry, and entry numbering starts at 1.
  EXPECT_EQ(e1->Index, 1u);
  EXPECT_EQ(e1->ItemCount, 3u);
  EXPECT_EQ(Texts(e1->Items), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(e1->Checksum, m1->Checksum());
  // Guards the comparison above, which would also hold if both checksums were zero.
  EXPECT_NE(e1->Checksum, record::Checksum(0));
  EXPECT_EQ(e2->Index, 1u);
  EXPECT_EQ(e2->ItemCount, 0u);
  EXPECT_TRUE(e2->Items.empty());
}

// The list is closed but the message never is, so Complete has "first" and then waits until the 30
// ms run out.
TEST(CompleteTest, DeadlineEndsTheEnvelope) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "slow", 0);
  b->Add(m);
  b->Close();
  w->WriteString("first");
  auto got = Complete(*b, 30ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrDeadlineExceeded);
  // The message was ended with the deadline error: its producer learns it.
  EXPECT_EQ(w->WriteString("late"), base::ErrDeadlineExceeded);
}

// Everything is written and closed before the call, so Complete has nothing to wait for and the
// cancelled context does not turn the result into an error.
TEST(CompleteTest, EndedContextDoesNotSpoilAnEnvelopeThatHasArrived) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  b->Add(m);
  b->Add(MustNewTextMessage("simple", "s"));
  w->WriteString("x");
  w->Close();
  b->Close();
  auto got = CompleteWithContext(ctx, *b);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Events.size(), 2u);
}

TEST(CompleteTest, CancelledContextFailsAnOpenEnvelope) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto b = NewBuilder(NewID());
  // The message itself is complete. Complete blocks because the open builder could still receive
  // more.
  b->Add(MustNewTextMessage("simple", "s"));
  testsupport::ThreadMark completing;
  completing.Here();
  base::Task canceller([&, cancel = cancel] {
    EXPECT_TRUE(completing.WaitAsleep());
    cancel();
  });
  auto got = CompleteWithContext(ctx, *b);
  canceller.Join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::ErrCanceled);
  EXPECT_FALSE(b->Opened());
}

TEST(CompleteTest, FirstReaderErrorClosesTheEnvelope) {
  auto b = NewBuilder(NewID());
  // The last argument is the checksum the stream is expected to have. The streams created with 0
  // close without such a check failing.
  auto [bad, bw] = NewMessageChunkWriterWithID(NewID(), "bad", 77);
  auto [open, ow] = NewMessageChunkWriterWithID(NewID(), "open", 0);
  b->Add(bad);
  b->Add(open);
  b->Close();
  ow->WriteString("waits forever unless the envelope is closed");
  testsupport::ThreadMark completing;
  completing.Here();
  base::Task producer([&completing, bw = bw] {
    // Complete must already be waiting on both messages, so that the failure of one has to
    // interrupt the wait for the other.
    EXPECT_TRUE(completing.WaitAsleep());
    bw->WriteString("x");
    bw->Close();  // the checksum does not match
  });
  auto got = Complete(*b, 10s);
  producer.Join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCheckum);
  // The error of the bad message became the envelope's error, which ended the open message and
  // reached its producer.
  EXPECT_EQ(ow->WriteString("more"), ErrCheckum);
}

}  // namespace
}  // namespace tovu::envelope
