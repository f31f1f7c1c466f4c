// The streaming envelope: message list states, failing and cloning.
#include "envelope/builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/task.h"
#include "envelope/chunk_writer.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"
#include "envelope/messages.h"
#include "envelope/stream_message.h"
#include "support/thread_states.h"
#include "test_util.h"

namespace tovu::envelope {
namespace {

using testing::B;
using testing::NewID;
using testing::Texts;

// The outcome of one NextMessage call, as text: the message type, "EOF",
// "none" or the error text.
std::string Next(Builder& b) {
  // Passing false keeps the call from blocking. A successful result may still hold a null message,
  // meaning the list is open but has nothing to hand out now, so the error and the pointer are
  // tested in turn.
  auto m = b.NextMessage(false);
  if (!m) return m.error() == ErrEOF ? "EOF" : "error:" + m.error().Message();
  return *m ? (*m)->MsgType() : "none";
}

// Next runs once per expected entry on a fresh builder, so a repeated last entry shows that the
// state persists after it is first reported.
TEST(BuilderTest, MessageListStates) {
  struct Case {
    const char* name;
    void (*setup)(Builder& b);
    std::vector<std::string> nexts;
  };
  // Static storage lets the lambdas below use this without a capture. With a capture they would
  // not convert to the plain function pointer in Case.
  static const base::Error kBoom = base::Error::New("boom");
  const Case cases[] = {
      {"open, all handed out", [](Builder& b) { b.Add(MustNewTextMessage("a", "x")); }, {"a", "none", "none"}},
      {"closed with two", [](Builder& b) {
         b.Add(MustNewTextMessage("a", "x"));
         b.Add(MustNewTextMessage("b", "y"));
         b.Close();
       }, {"a", "b", "EOF", "EOF"}},
      {"failed with messages left", [](Builder& b) {
         b.Add(MustNewTextMessage("a", "x"));
         // The failure takes precedence over the message still in the list, so "a" is not handed
         // out.
         b.CloseWithError(kBoom);
       }, {"error:boom", "error:boom"}},
      {"failed then closed", [](Builder& b) {
         b.Add(MustNewTextMessage("a", "x"));
         b.CloseWithError(kBoom);
         // Closing a failed builder returns the failure and moves the list to the closed state:
         // "a" can be read again, and EOF follows it instead of boom.
         EXPECT_EQ(b.Close(), kBoom);
       }, {"a", "EOF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = NewBuilder(NewID());
    c.setup(*b);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.nexts.size(); ++i) got.push_back(Next(*b));
    EXPECT_EQ(got, c.nexts);
  }
}

// Close, Add and CloseWithError return the state they found: no error if the builder was open,
// ErrClosedEnvelope if it was closed, or the earlier failure.
TEST(BuilderTest, CloseAndAddReportThePreviousState) {
  auto b = NewBuilder(NewID());
  EXPECT_TRUE(b->Opened());
  EXPECT_EQ(b->Close(), base::Error());
  EXPECT_FALSE(b->Opened());
  EXPECT_EQ(b->Close(), ErrClosedEnvelope);
  EXPECT_EQ(b->Add(MustNewTextMessage("a", "x")), ErrClosedEnvelope);
  // The rejected "a" was not appended, so the list ends at once.
  EXPECT_EQ(Next(*b), "EOF");

  auto failed = NewBuilder(NewID());
  base::Error boom = base::Error::New("boom");
  EXPECT_EQ(failed->CloseWithError(boom), base::Error());
  EXPECT_EQ(failed->Add(MustNewTextMessage("a", "x")), boom);
  EXPECT_EQ(failed->CloseWithError(base::Error::New("later")), boom);
}

TEST(BuilderTest, WaitingNextMessageWakesOnAddCloseAndFailure) {
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    auto b = NewBuilder(NewID());
    base::Error boom = base::Error::New("boom");
    std::string got;
    testsupport::ThreadMark waiting;
    base::Task consumer([&] {
      // The mark comes just before the blocking call, so once this thread is seen asleep it is
      // waiting inside NextMessage and the event below has to wake it.
      waiting.Here();
      auto m = b->NextMessage(true);
      got = m ? (*m)->MsgType() : m.error().Message();
    });
    EXPECT_TRUE(waiting.WaitAsleep());
    if (how == 0) b->Add(MustNewTextMessage("a", "x"));
    if (how == 1) b->Close();
    if (how == 2) b->CloseWithError(boom);
    // Joining first makes it sound to read got, which the consumer thread writes.
    consumer.Join();
    const char* want[] = {"a", "EOF", "boom"};
    EXPECT_EQ(got, want[how]);
  }
}

TEST(BuilderTest, CloseWithErrorOnOpenBuilderReachesWaitingChunkReaders) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  ASSERT_EQ(b->Add(m), base::Error());
  ASSERT_EQ(w->WriteString("first"), base::Error());
  base::Error boom = base::Error::New("boom");
  base::Error read_err;
  std::vector<std::string> read;
  // Marked once it has read "first": it then waits for the next chunk.
  testsupport::ThreadMark read_first;
  // The init capture gives the task its own m, because C++17 lambdas cannot capture a structured
  // binding directly.
  base::Task reader([&, m = m] {
    auto r = m->ChunkReader();
    for (;;) {
      auto c = r->ReadBytes();
      if (!c) {
        read_err = c.error();
        return;
      }
      read.push_back(c->ToString());
      read_first.Here();
    }
  });
  // Without this wait the failure could arrive before the second ReadBytes, and the test would not
  // show that a blocked reader is woken.
  EXPECT_TRUE(read_first.WaitAsleep());
  EXPECT_EQ(b->CloseWithError(boom), base::Error());
  reader.Join();
  EXPECT_EQ(read, std::vector<std::string>{"first"});
  EXPECT_EQ(read_err, boom);
  // The producer learns of it too.
  EXPECT_EQ(w->WriteString("more"), boom);
}

// The builder is closed before either stream ends, so the later failure meets one finished message
// and one unfinished. Only the unfinished one takes the error.
TEST(BuilderTest, CloseWithErrorOnClosedBuilderEndsOnlyUnfinishedMessages) {
  auto b = NewBuilder(NewID());
  auto [done_msg, done_w] = NewMessageChunkWriterWithID(NewID(), "done", 0);
  auto [open_msg, open_w] = NewMessageChunkWriterWithID(NewID(), "open", 0);
  b->Add(done_msg);
  b->Add(open_msg);
  b->Close();
  done_w->WriteString("a");
  done_w->WriteString("b");
  ASSERT_EQ(done_w->Close(), base::Error());
  open_w->WriteString("x");

  base::Error boom = base::Error::New("boom");
  base::Error open_err;
  testsupport::ThreadMark read_x;
  base::Task waiting([&, m = open_msg] {
    auto r = m->ChunkReader();
    r->ReadBytes();  // "x"
    read_x.Here();
    auto next = r->ReadBytes();
    // A read that wrongly succeeds is stored as no error, which makes the comparison with boom
    // fail.
    open_err = next ? base::Error() : next.error();
  });
  EXPECT_TRUE(read_x.WaitAsleep());
  // The return value reports that the builder was already closed, yet boom still reaches the open
  // message.
  EXPECT_EQ(b->CloseWithError(boom), ErrClosedEnvelope);
  waiting.Join();
  EXPECT_EQ(open_err, boom);
  auto chunks = ReadAllChunks(*done_msg->ChunkReader());
  ASSERT_TRUE(chunks);
  EXPECT_EQ(Texts(*chunks), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(b->Opened());
  // The list keeps its closed state, so it hands out "done" rather than reporting boom.
  EXPECT_EQ(Next(*b), "done");
}

// ErrClosedEnvelope is what Add and Close report after a normal close. Stored as a failure it
// could not be told apart from one, so a different error takes its place.
TEST(BuilderTest, CloseWithErrorOfClosedEnvelopeValueIsReplaced) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  b->Add(m);
  // The builder was open, but the call returns the replacement instead of no error. Writers and
  // NextMessage then receive that same value.
  base::Error got = b->CloseWithError(ErrClosedEnvelope);
  ASSERT_TRUE(got);
  EXPECT_NE(got, ErrClosedEnvelope);
  EXPECT_EQ(got.Message(), "Attempted to CloseWithError(ErrClosedEnvelope)");
  EXPECT_EQ(w->WriteString("x"), got);
  auto next = b->NextMessage(false);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), got);
}

TEST(BuilderTest, CloseWithNoErrorChangesNothing) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  b->Add(m);
  EXPECT_EQ(b->CloseWithError(base::Error()), base::Error());
  EXPECT_TRUE(b->Opened());
  EXPECT_EQ(w->WriteString("x"), base::Error());
  EXPECT_EQ(Next(*b), "t");
}

TEST(BuilderTest, CloneIsIndependentAndSeesLaterChunks) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "stream", 0);
  b->Add(MustNewTextMessage("simple", "s"));
  b->Add(m);
  w->WriteString("1");
  auto clone = b->Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ((*clone)->ID(), b->ID());
  // Added or closed after the clone: the clone does not see it.
  b->Add(MustNewTextMessage("late", "l"));
  b->Close();
  // This chunk comes after the clone but is still seen through it: the clone has its own message
  // list, while the stream's content goes on arriving in both.
  w->WriteString("2");
  ASSERT_EQ(w->Close(), base::Error());

  auto* cb = dynamic_cast<Builder*>(clone->get());
  ASSERT_NE(cb, nullptr);
  EXPECT_TRUE(cb->Opened());
  // The clone did not take over the close of b. It needs its own, or ForEachMessage would wait for
  // further messages.
  cb->Close();
  std::vector<std::string> types;
  std::vector<std::vector<std::string>> contents;
  ASSERT_EQ(ForEachMessage(*cb, [&](const MessagePtr& msg) {
              types.push_back(msg->MsgType());
              auto chunks = ReadAllChunks(*msg->ChunkReader());
              if (!chunks) return chunks.error();
              contents.push_back(Texts(*chunks));
              return base::Error();
            }),
            base::Error());
  EXPECT_EQ(types, (std::vector<std::string>{"simple", "stream"}));
  EXPECT_EQ(contents, (std::vector<std::vector<std::string>>{{"s"}, {"1", "2"}}));

  // By now b is closed, and cloning fails with that state.
  auto closed_clone = b->Clone();
  ASSERT_FALSE(closed_clone);
  EXPECT_EQ(closed_clone.error(), ErrClosedEnvelope);
}

TEST(BuilderTest, ForEachMessageClosesTheEnvelopeWithTheCallbackError) {
  auto b = NewBuilder(NewID());
  auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  b->Add(m);
  base::Error stop = base::Error::New("consumer failed");
  // The callback's error is returned and also closes the envelope, so the writer of the unfinished
  // message gets it on its next write.
  EXPECT_EQ(ForEachMessage(*b, [&](const MessagePtr&) { return stop; }), stop);
  EXPECT_FALSE(b->Opened());
  EXPECT_EQ(w->WriteString("x"), stop);

  auto failed = NewBuilder(NewID());
  base::Error boom = base::Error::New("boom");
  failed->CloseWithError(boom);
  EXPECT_EQ(ForEachMessage(*failed, [](const MessagePtr&) { return base::Error(); }), boom);
}

TEST(BuilderTest, ConsumerReadsWhileProducersWrite) {
  // One producer adds messages and writes their chunks while the consumer
  // walks the envelope and reads each message in a task of its own.
  constexpr int kMessages = 8;
  constexpr int kChunks = 500;
  auto b = NewBuilder(NewID());
  base::Task producer([&] {
    std::vector<ChunkWriterPtr> writers;
    for (int i = 0; i < kMessages; ++i) {
      auto [m, w] = NewMessageChunkWriterWithID(NewID(), "t" + std::to_string(i), 0);
      b->Add(m);
      writers.push_back(w);
    }
    // Closing the list before any chunk is written lets the consumer's walk finish while all eight
    // streams are still open.
    b->Close();
    for (int c = 0; c < kChunks; ++c) {
      // Chunk c goes to every message before c + 1 goes to any, so the readers are all fed in
      // step.
      for (auto& w : writers) w->WriteString(std::to_string(c));
    }
    for (auto& w : writers) w->Close();
  });
  // Sized up front, so each reader appends to its own element and the outer vector never
  // reallocates under them.
  std::vector<std::vector<std::string>> got(kMessages);
  base::TaskGroup readers;
  int index = 0;
  ASSERT_EQ(ForEachMessage(*b, [&](const MessagePtr& m) {
              // The number is taken before the task starts and copied into it. Messages come out
              // in the order they were added, so it matches "t" + i.
              int i = index++;
              readers.Start([&got, i, m] {
                ForEachChunkString(*m, [&](std::string_view s) {
                  got[i].emplace_back(s);
                  return base::Error();
                });
              });
              return base::Error();
            }),
            base::Error());
  // The readers must be done before got is compared, and they finish only after the producer has
  // closed their writers.
  readers.JoinAll();
  producer.Join();
  std::vector<std::string> want;
  for (int c = 0; c < kChunks; ++c) want.push_back(std::to_string(c));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], want) << i;
}

}  // namespace
}  // namespace tovu::envelope
