// Stream messages: checksum, end mark, failure, clones, shared queue,
// writers and readers.
#include "envelope/stream_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/task.h"
#include "envelope/chunk_reader_reader.h"
#include "envelope/chunk_writer.h"
#include "envelope/errors.h"
#include "envelope/iterate.h"
#include "envelope/limits.h"
#include "envelope/messages.h"
#include "envelope/simple_message.h"
#include "support/thread_states.h"
#include "test_util.h"

namespace tovu::envelope {
namespace {

using testing::B;
using testing::NewID;
using testing::Sizes;
using testing::Texts;

std::vector<std::string> ReadTexts(Message& m) {
  auto chunks = ReadAllChunks(*m.ChunkReader());
  EXPECT_TRUE(chunks) << chunks.error().Message();
  return chunks ? Texts(*chunks) : std::vector<std::string>();
}

TEST(StreamMessageTest, ChecksumDoesNotDependOnChunking) {
  record::UUID id = NewID();
  SimpleMessage simple(id, "type", B("hello world"));
  auto [m, w] = NewMessageChunkWriterWithID(id, "type", 0);
  EXPECT_EQ(m->Checksum(), record::Checksum(0));
  w->WriteString("hel");
  w->WriteString("");
  w->WriteString("lo world");
  ASSERT_EQ(w->Close(), base::Error());
  EXPECT_EQ(m->Checksum(), simple.Checksum());
  EXPECT_EQ(simple.Checksum(), MessageChecksum(id, "type", B("hello world").view()));
  EXPECT_NE(simple.Checksum(), record::Checksum(0));

  // The same content announced in advance ends fine; a wrong value fails.
  auto [good, gw] = NewMessageChunkWriterWithID(id, "type", simple.Checksum());
  gw->WriteString("hello world");
  EXPECT_EQ(gw->Close(), base::Error());
  auto [bad, bw] = NewMessageChunkWriterWithID(id, "type", simple.Checksum().Value() ^ 1);
  bw->WriteString("hello world");
  EXPECT_EQ(bw->Close(), ErrCheckum);
  auto r = bad->ChunkReader();
  auto read = r->ReadBytes();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ErrCheckum);  // queued chunks are not handed out any more
  EXPECT_EQ(bw->WriteString("x"), ErrCheckum);
}

TEST(StreamMessageTest, RepeatedEndMarksAndChunksAfterTheEnd) {
  auto m = NewStreamMessage(NewID(), "t");
  auto w = NewStreamMessageChunkWriter(m);
  w->WriteString("a");
  ASSERT_EQ(w->Close(), base::Error());
  record::Checksum sum = m->Checksum();
  EXPECT_EQ(w->Close(), base::Error());  // nothing new: nothing changes
  EXPECT_EQ(m->Checksum(), sum);
  EXPECT_EQ(w->WriteString("b"), base::Error());  // still queued and read
  EXPECT_EQ(ReadTexts(*m), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w->Close(), ErrCheckum);  // the content no longer matches
}

TEST(StreamMessageTest, FirstFailureStays) {
  auto m = NewStreamMessage(NewID(), "t");
  base::Error first = base::Error::New("first");
  EXPECT_EQ(m->CloseWithError(first), base::Error());
  EXPECT_EQ(m->CloseWithError(base::Error::New("second")), first);
  EXPECT_EQ(m->AddChunks({B("x")}), first);
  EXPECT_EQ(m->AddEndMark(), first);

  // An ended message can still be failed directly.
  auto ended = NewStreamMessage(NewID(), "t");
  ended->AddChunks({B("x")});
  ended->AddEndMark();
  EXPECT_EQ(ended->CloseWithError(first), base::Error());
  auto read = ended->ChunkReader()->ReadBytes();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), first);
}

TEST(StreamMessageTest, DataAvailable) {
  base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool end;
    bool fail;
    bool want;
  };
  const Case cases[] = {
      {"nothing yet", {}, false, false, false},
      {"a chunk queued", {"a"}, false, false, true},
      {"ended, empty", {}, true, false, true},
      {"failed with a chunk queued", {"a"}, false, true, false},
      {"ended then failed", {}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewStreamMessage(NewID(), "t");
    std::vector<base::Bytes> batch;
    for (const auto& s : c.chunks) batch.push_back(B(s));
    m->AddChunks(batch);
    if (c.end) m->AddEndMark();
    if (c.fail) m->CloseWithError(boom);
    EXPECT_EQ(m->ChunkReader()->DataAvailable(), c.want);
  }
}

TEST(StreamMessageTest, ReadersShareOneQueue) {
  constexpr int kChunks = 20000;
  constexpr int kReaders = 4;
  auto m = NewStreamMessage(NewID(), "t");
  std::mutex mu;
  std::multiset<std::string> got;
  base::TaskGroup readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.Start([&] {
      auto r = m->ChunkReader();
      for (;;) {
        auto c = r->ReadString();
        if (!c) {
          EXPECT_EQ(c.error(), ErrEOF);
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        got.insert(*c);
      }
    });
  }
  auto w = NewStreamMessageChunkWriter(m);
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(w->WriteString(std::to_string(i)), base::Error());
  ASSERT_EQ(w->Close(), base::Error());
  readers.JoinAll();
  ASSERT_EQ(got.size(), static_cast<size_t>(kChunks));
  std::multiset<std::string> want;
  for (int i = 0; i < kChunks; ++i) want.insert(std::to_string(i));
  EXPECT_EQ(got, want);  // every chunk exactly once
}

TEST(StreamMessageTest, CloneGetsQueuedAndLaterChunks) {
  auto m = NewStreamMessage(NewID(), "t");
  auto w = NewStreamMessageChunkWriter(m);
  auto r = m->ChunkReader();
  w->WriteString("1");
  w->WriteString("2");
  w->WriteString("3");
  ASSERT_EQ(r->ReadString().value(), "1");
  MessagePtr clone = m->Clone();
  EXPECT_EQ(clone->ID(), m->ID());
  EXPECT_EQ(clone->MsgType(), "t");
  w->WriteString("4");
  ASSERT_EQ(w->Close(), base::Error());
  EXPECT_EQ(ReadTexts(*clone), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(ReadTexts(*m), (std::vector<std::string>{"2", "3", "4"}));
  // The clone's checksum covers what it received.
  auto ci = NewStreamMessage(m->ID(), "t");
  ci->AddChunks({B("2"), B("3"), B("4")});
  ci->AddEndMark();
  EXPECT_EQ(clone->Checksum(), ci->Checksum());

  // A clone made after the end is ended at once.
  MessagePtr late = m->Clone();
  EXPECT_TRUE(late->ChunkReader()->DataAvailable());
  EXPECT_EQ(ReadTexts(*late), std::vector<std::string>{});
}

TEST(StreamMessageTest, FailuresReachClones) {
  base::Error boom = base::Error::New("boom");
  {
    // Failed before the clone is made.
    auto m = NewStreamMessage(NewID(), "t");
    m->CloseWithError(boom);
    auto read = m->Clone()->ChunkReader()->ReadBytes();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), boom);
  }
  {
    // Failed while a clone reader waits: it would otherwise wait for chunks
    // that cannot come any more.
    auto m = NewStreamMessage(NewID(), "t");
    MessagePtr clone = m->Clone();
    base::Error got;
    testsupport::ThreadMark waiting;
    base::Task reader([&] {
      waiting.Here();
      auto read = clone->ChunkReader()->ReadBytes();
      got = read ? base::Error() : read.error();
    });
    EXPECT_TRUE(waiting.WaitAsleep());
    m->CloseWithError(boom);
    reader.Join();
    EXPECT_EQ(got, boom);
  }
  {
    // A checksum failure at the end mark fails the clones with ErrCheckum.
    auto m = NewStreamMessage(NewID(), "t");
    m->SetChecksum(12345);
    MessagePtr clone = m->Clone();
    m->AddChunks({B("x")});
    EXPECT_EQ(m->AddEndMark(), ErrCheckum);
    auto read = clone->ChunkReader()->ReadBytes();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ErrCheckum);
  }
}

TEST(StreamMessageTest, ChunksAreSharedAndTheChunkWriterCopies) {
  auto m = NewStreamMessage(NewID(), "t");
  base::Bytes item = B("shared item");
  m->AddChunks({item});
  MessagePtr clone = m->Clone();
  auto a = m->ChunkReader()->ReadBytes();
  auto b = clone->ChunkReader()->ReadBytes();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->SharesWith(item));
  EXPECT_TRUE(b->SharesWith(item));

  auto [cm, w] = NewMessageChunkWriterWithID(NewID(), "t", 0);
  std::string buf = "abc";
  w->Write(base::ByteView(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  buf = "xyz";  // the caller reuses its buffer
  w->Close();
  EXPECT_EQ(ReadTexts(*cm), std::vector<std::string>{"abc"});
}

TEST(StreamMessageTest, ByteWriterCutsChunks) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    std::vector<size_t> after_writes;  // chunk sizes handed over before Close
    std::vector<size_t> all;           // chunk sizes after Close
  };
  const std::vector<size_t> five(5, 51200);
  std::vector<size_t> five_plus = five;
  five_plus.push_back(44000);
  std::vector<size_t> six(6, 51200);
  std::vector<size_t> six_plus = six;
  six_plus.push_back(0);
  const Case cases[] = {
      {"two writes of 150000", {150000, 150000}, five, five_plus},
      {"one write of 307200", {307200}, six, six_plus},
      {"small writes stay one chunk", {1000, 2000, 252999}, {}, {255999}},
      {"nothing written", {}, {}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, w] = NewMessageWriterWithID(NewID(), "t");
    auto sm = std::dynamic_pointer_cast<StreamMessage>(m);
    std::string content;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::string piece(c.writes[i], static_cast<char>('a' + i));
      content += piece;
      auto n = w->Write(base::ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, piece.size());
    }
    // What was handed over so far, read through a clone (the clone gets the
    // queued chunks and then everything else).
    auto clone = sm->Clone();
    std::vector<size_t> before;
    auto cr = clone->ChunkReader();
    while (cr->DataAvailable()) before.push_back(cr->ReadBytes().value().size());
    EXPECT_EQ(before, c.after_writes);
    ASSERT_EQ(w->Close(), base::Error());
    auto chunks = ReadAllChunks(*m->ChunkReader());
    ASSERT_TRUE(chunks);
    EXPECT_EQ(Sizes(*chunks), c.all);
    std::string joined;
    for (const auto& ch : *chunks) joined += ch.ToString();
    EXPECT_EQ(joined, content);
    EXPECT_EQ(m->Checksum(), MessageChecksum(m->ID(), "t", B(content).view()));
  }
}

TEST(StreamMessageTest, BytesMessageThreshold) {
  struct Case {
    size_t size;
    bool simple;
    std::vector<size_t> chunks;
  };
  std::vector<size_t> c256001(5, 51200);
  c256001.push_back(1);
  std::vector<size_t> c307200(6, 51200);
  c307200.push_back(0);
  const Case cases[] = {
      {0, true, {0}},
      {256000, true, {256000}},
      {256001, false, c256001},
      {307200, false, c307200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'z');
    if (!content.empty()) content.back() = 'y';
    base::Bytes bytes = B(content);
    record::UUID id = NewID();
    auto m = NewBytesMessageWithID(id, "t", bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(dynamic_cast<SimpleMessage*>(m->get()) != nullptr, c.simple);
    auto chunks = ReadAllChunks(*(*m)->ChunkReader());
    ASSERT_TRUE(chunks);
    EXPECT_EQ(Sizes(*chunks), c.chunks);
    if (!c.simple) {
      EXPECT_EQ((*chunks)[0].data(), bytes.data());  // cut without copying
    }
    EXPECT_EQ((*m)->Checksum(), MessageChecksum(id, "t", bytes.view()));
  }
}

TEST(StreamMessageTest, SimpleMessageReadsAgainAndAgain) {
  auto m = NewTextMessage("t", "");
  ASSERT_TRUE(m);
  for (int round = 0; round < 2; ++round) {
    auto r = (*m)->ChunkReader();
    EXPECT_TRUE(r->DataAvailable());
    EXPECT_EQ(r->ReadString().value(), "");
    EXPECT_FALSE(r->DataAvailable());
    EXPECT_EQ(r->ReadBytes().error(), ErrEOF);
    uint8_t buf[4];
    EXPECT_EQ((*m)->Reader()->Read(buf).error(), ErrEOF);
  }
  MessagePtr text = MustNewTextMessage("greeting", "hello");
  MessagePtr clone = text->Clone();
  EXPECT_EQ(clone->ID(), text->ID());
  EXPECT_EQ(clone->Checksum(), text->Checksum());
  EXPECT_EQ(ReadTexts(*clone), std::vector<std::string>{"hello"});
  EXPECT_EQ(ReadTexts(*text), std::vector<std::string>{"hello"});
}

TEST(StreamMessageTest, ByteReaderOverChunks) {
  auto m = NewStreamMessage(NewID(), "t");
  m->AddChunks({B("ab"), B(""), B("cde")});
  m->AddEndMark();
  auto r = m->Reader();
  std::vector<std::string> reads;
  uint8_t buf[2];
  for (;;) {
    auto n = r->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error(), ErrEOF);
      break;
    }
    reads.emplace_back(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"ab", "", "cd", "e"}));
}

TEST(StreamMessageTest, ForEachChunkAndReadAllChunks) {
  auto empty = NewStreamMessage(NewID(), "t");
  empty->AddEndMark();
  auto none = ReadAllChunks(*empty->ChunkReader());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto m = NewStreamMessage(NewID(), "t");
  m->AddChunks({B("a"), B("b")});
  base::Error stop = base::Error::New("stop");
  int calls = 0;
  EXPECT_EQ(ForEachChunk(*m, [&](const base::Bytes&) {
              ++calls;
              return stop;
            }),
            stop);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(m->Ended());  // the callback's error does not fail the message
  base::Error boom = base::Error::New("boom");
  m->CloseWithError(boom);
  EXPECT_EQ(ForEachChunkString(*m, [](std::string_view) { return base::Error(); }), boom);
  auto failed = ReadAllChunks(*m->ChunkReader());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), boom);
}

TEST(StreamMessageTest, ForEachChunkBatchTakesWhatIsQueuedInOrder) {
  auto m = NewStreamMessage(NewID(), "t");
  m->AddChunks({B("a"), B("b")});
  m->AddChunks({B("c")});
  std::vector<std::vector<std::string>> batches;
  std::mutex mu;
  std::condition_variable read;
  base::Task reader([&] {
    base::Error err = ForEachChunkBatch(*m, [&](std::vector<base::Bytes>&& batch) {
      std::lock_guard<std::mutex> lock(mu);
      batches.push_back(Texts(batch));
      read.notify_all();
      return base::Error();
    });
    EXPECT_FALSE(err) << err.Message();
  });
  // Later chunks come in a batch of their own, whether the reader is waiting
  // for them already or not.
  bool first_read = false;
  {
    std::unique_lock<std::mutex> lock(mu);
    first_read = read.wait_for(lock, std::chrono::seconds(10), [&] { return !batches.empty(); });
  }
  if (!first_read) m->CloseWithError(base::Error::New("no first batch"));  // ends the reader
  ASSERT_TRUE(first_read);
  m->AddChunks({B("d"), B("")});
  m->AddEndMark();
  reader.Join();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(batches[1], (std::vector<std::string>{"d", ""}));

  // A failure ends the loop with the message's error, even with chunks queued.
  auto failed = NewStreamMessage(NewID(), "t");
  failed->AddChunks({B("x")});
  base::Error boom = base::Error::New("boom");
  failed->CloseWithError(boom);
  EXPECT_EQ(ForEachChunkBatch(*failed, [](std::vector<base::Bytes>&&) { return base::Error(); }), boom);

  // A reader without a queue of its own hands out one chunk a batch.
  SimpleMessage simple(NewID(), "t", B("whole"));
  std::vector<std::vector<std::string>> plain;
  EXPECT_FALSE(ForEachChunkBatch(simple, [&](std::vector<base::Bytes>&& batch) {
    plain.push_back(Texts(batch));
    return base::Error();
  }));
  EXPECT_EQ(plain, (std::vector<std::vector<std::string>>{{"whole"}}));
}

// A watcher is told of each change a reader can see, once the change is
// made (it sees the change) and with no lock held: it calls into the
// message it watches, and a clone's into the message it was cloned from,
// which passes its changes on. Nothing else calls it: not a change made
// before it was set, nor one after it was removed.
TEST(StreamMessageTest, WatcherIsToldOfEachChangeOnceItIsMade) {
  const base::Error boom = base::Error::New("boom");
  using Change = std::function<void(StreamMessage&)>;
  const Change nothing = [](StreamMessage&) {};
  struct Case {
    const char* name;
    bool clone;     // watch a clone; the changes are made to its origin
    Change before;  // before the watcher is set
    bool removed;   // the watcher is removed before the change
    Change change;
    int calls;
    bool available;  // what the last call saw
    bool ended;
  };
  const Case cases[] = {
      {"a batch", false, nothing, false, [](StreamMessage& m) { m.AddChunks({B("a"), B("b")}); }, 1, true, false},
      {"two batches", false, nothing, false,
       [](StreamMessage& m) {
         m.AddChunks({B("a")});
         m.AddChunks(std::vector<base::Bytes>{B("b")});
       },
       2, true, false},
      {"an empty batch", false, nothing, false, [](StreamMessage& m) { m.AddChunks({}); }, 0, false, false},
      {"the end mark", false, nothing, false, [](StreamMessage& m) { m.AddEndMark(); }, 1, true, true},
      {"a failure", false, nothing, false, [&](StreamMessage& m) { m.CloseWithError(boom); }, 1, false, true},
      {"a wrong checksum at the end", false, nothing, false,
       [](StreamMessage& m) {
         m.SetChecksum(record::Checksum(1));
         m.AddEndMark();
       },
       1, false, true},
      {"a batch before it was set", false, [](StreamMessage& m) { m.AddChunks({B("a")}); }, false, nothing, 0,
       false, false},
      {"a batch after it was removed", false, nothing, true, [](StreamMessage& m) { m.AddChunks({B("a")}); }, 0,
       false, false},
      {"a batch to the origin", true, nothing, false, [](StreamMessage& m) { m.AddChunks({B("a")}); }, 1, true,
       false},
      {"the origin's end mark", true, nothing, false, [](StreamMessage& m) { m.AddEndMark(); }, 1, true, true},
      {"the origin's failure", true, nothing, false, [&](StreamMessage& m) { m.CloseWithError(boom); }, 1, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto origin = NewStreamMessage(NewID(), "t");
    std::shared_ptr<StreamMessage> watched = origin;
    if (c.clone) watched = std::dynamic_pointer_cast<StreamMessage>(origin->Clone());
    ASSERT_NE(watched, nullptr);
    c.before(*origin);
    int calls = 0;
    bool available = false, ended = false;
    watched->SetWatcher([&] {
      ++calls;
      // A lock of the message, or of its origin, still held would block here.
      available = watched->DataAvailable();
      ended = watched->Ended();
      origin->DataAvailable();
    });
    if (c.removed) watched->SetWatcher(nullptr);
    c.change(*origin);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(ended, c.ended);
  }
}

// A consumer that reads without waiting, and only when the watcher told it
// of a change, gets every chunk and the end, in order, from a producer on
// another thread: no change falls between a look and the next call.
TEST(StreamMessageTest, AConsumerToldByTheWatcherMissesNoChange) {
  constexpr int kChunks = 5000;
  auto m = NewStreamMessage(NewID(), "t");
  std::mutex mu;
  std::condition_variable told;
  bool changed = false;  // guarded by mu
  m->SetWatcher([&] {
    std::lock_guard<std::mutex> lock(mu);
    changed = true;
    told.notify_one();
  });
  base::Task producer([&] {
    for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(m->AddChunks({B(std::to_string(i))}));
    ASSERT_FALSE(m->AddEndMark());
  });
  std::vector<std::string> got;
  bool ended = false;
  while (!ended) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!told.wait_for(lock, std::chrono::seconds(30), [&] { return changed; })) break;
      changed = false;
    }
    // Everything that came before the call is there to read now.
    while (!ended && (m->DataAvailable() || m->Ended())) {
      auto batch = m->ReadChunks();
      if (!batch) {
        EXPECT_EQ(batch.error(), ErrEOF);
        ended = true;
      } else {
        for (const auto& chunk : *batch) got.push_back(chunk.ToString());
      }
    }
  }
  producer.Join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), static_cast<size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace tovu::envelope
