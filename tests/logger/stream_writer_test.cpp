#include "logger/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "logger/line_logger.h"
#include "support/log_test_util.h"

namespace tovu::logger {
namespace {

using testsupport::SplitLines;

// A pipe of the test: the logger under test writes into `in`, the test
// reads `out`.
struct Pipe {
  int out = -1;
  int in = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    out = fds[0];
    in = fds[1];
  }
  ~Pipe() {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
  // Fills the pipe through `in` until it takes no more; how many bytes
  // that took. Non-blocking only while it fills.
  size_t Fill() {
    const int flags = ::fcntl(in, F_GETFL);
    ::fcntl(in, F_SETFL, flags | O_NONBLOCK);
    const std::string block(512, 'x');
    size_t filled = 0;
    for (ssize_t n; (n = ::write(in, block.data(), block.size())) > 0;) filled += static_cast<size_t>(n);
    while (::write(in, "x", 1) == 1) ++filled;
    ::fcntl(in, F_SETFL, flags);
    return filled;
  }
  // Everything the pipe holds now.
  std::string Drain() {
    const int flags = ::fcntl(out, F_GETFL);
    ::fcntl(out, F_SETFL, flags | O_NONBLOCK);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::fcntl(out, F_SETFL, flags);
    return got;
  }
};

// A reader that stopped: each line of several threads waits a bounded time
// (the calls all return while the pipe stays full), and none gets through.
// Once the pipe is read again, the next line is preceded by the count of
// those dropped, in the logger's own line form.
TEST(StreamWriterTest, AStuckReaderCostsEachLineABoundedWaitAndTheDropsAreCounted) {
  Pipe pipe;
  const size_t filled = pipe.Fill();
  auto log = std::make_shared<LineLogger>(pipe.in, false, LineLoggerOptions{});
  constexpr int kThreads = 4;
  constexpr int kLines = 25;
  {
    base::TaskGroup threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.Start([&log, t] {
        for (int i = 0; i < kLines; ++i) log->Noticef("thread %d line %d", t, i);
      });
    }
    threads.JoinAll();
  }
  EXPECT_EQ(pipe.Drain(), std::string(filled, 'x'));
  log->Noticef("after");
  EXPECT_EQ(pipe.Drain(), base::Sprintf("[ERR] %d log lines could not be written and were dropped\n[INF] after\n",
                                        kThreads * kLines));
  log->Noticef("and on");
  EXPECT_EQ(pipe.Drain(), "[INF] and on\n");
}

// A line longer than the room left goes out in part: it is ended with a
// line feed before the count and the next line.
TEST(StreamWriterTest, ALineCutShortIsEndedBeforeWhatFollows) {
  Pipe pipe;
  ASSERT_GT(::fcntl(pipe.in, F_SETPIPE_SZ, 8192), 0);
  ASSERT_EQ(::fcntl(pipe.in, F_GETPIPE_SZ), 8192);
  // One page of the two taken: the next page's room is all that is left.
  const std::string page(4096, 'x');
  ASSERT_EQ(::write(pipe.in, page.data(), page.size()), 4096);
  StreamWriter writer(pipe.in);
  const StreamWriter::DropNote note = [](uint64_t n) { return base::Sprintf("<%d dropped>\n", n); };
  const std::string long_line = std::string(6000, 'a') + "\n";
  writer.Write(long_line, note);
  const std::string held = pipe.Drain();
  ASSERT_GT(held.size(), page.size());
  const std::string part = held.substr(page.size());
  EXPECT_LT(part.size(), long_line.size());
  EXPECT_EQ(part, long_line.substr(0, part.size()));
  writer.Write("next\n", note);
  EXPECT_EQ(pipe.Drain(), "\n<1 dropped>\nnext\n");
}

// Lines longer than a pipe takes at once, from several threads, into a pipe
// that a reader drains: every line arrives whole and in its thread's order.
TEST(StreamWriterTest, LongLinesOfSeveralThreadsNeverInterleave) {
  Pipe pipe;
  std::string got;
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    base::Task reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(pipe.out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    {
      // Waits as long as it takes: no line may be dropped here.
      StreamWriter writer(pipe.in, std::chrono::hours(1));
      const StreamWriter::DropNote note = [](uint64_t) { return std::string("dropped\n"); };
      base::TaskGroup threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.Start([&writer, &note, t] {
          const std::string filler(10000, static_cast<char>('a' + t));
          for (int i = 0; i < kLines; ++i) writer.Write(base::Sprintf("%d %d %s\n", t, i, filler), note);
        });
      }
      threads.JoinAll();
    }
    ::close(pipe.in);  // the writer's own open file is closed with it: the reader sees the end
    pipe.in = -1;
  }
  std::vector<std::string> lines = SplitLines(got);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
    const std::string want = base::Sprintf("%d %d %s", t, next[t], std::string(10000, static_cast<char>('a' + t)));
    ASSERT_EQ(line, want) << line.substr(0, 40);
    ++next[t];
  }
}

}  // namespace
}  // namespace tovu::logger
