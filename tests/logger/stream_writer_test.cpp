#include "logger/stream_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "logger/held_terminal.h"
#include "logger/line_logger.h"
#include "support/log_test_util.h"
#include "support/patience.h"
#include "support/thread_limit.h"

#ifndef TOVU_SLOW_WRITE_LIB
#error "TOVU_SLOW_WRITE_LIB must name the preloaded slow-write library"
#endif

extern char** environ;

namespace tovu::logger {
namespace {

using namespace std::chrono_literals;
using testsupport::FileText;
using testsupport::kPatience;
using testsupport::ScratchDir;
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
    CloseIn();
    if (out >= 0) ::close(out);
  }
  void CloseIn() {
    if (in >= 0) ::close(in);
    in = -1;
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
    char buf[65536];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::fcntl(out, F_SETFL, flags);
    return got;
  }
  // Reads (the reader is back) until what was read ends with `tail`, or the
  // writers have all closed the pipe, or `patience` has passed.
  std::string ReadUntil(std::string_view tail, std::chrono::milliseconds patience = kPatience) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (tail.empty() || !std::string_view(got).ends_with(tail)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !testsupport::WaitReadable(out, left)) break;
      char buf[65536];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// The lines of the tests that fill the buffer: "[INF] line <n> " and x's,
// 100 bytes with the line feed.
constexpr size_t kLineSize = 100;
std::string Message(int n) {
  std::string msg = base::Sprintf("line %06d ", n);
  msg.resize(kLineSize - 7, 'x');  // "[INF] " and "\n" make the rest
  return msg;
}
// How many of those lines a writer of the default capacity holds.
constexpr size_t kLinesThatFit = StreamWriter::kDefaultCapacity / kLineSize;

std::string DropLine(uint64_t n) {
  return base::Sprintf("[ERR] %d log lines could not be written and were dropped\n", n);
}

// ---- Running this program again, for what only a process of its own shows ----

constexpr char kRoleVariable[] = "TOVU_STREAM_WRITER_ROLE";

// The role this process was started in by a test of its own, or empty.
std::string Role() {
  const char* role = std::getenv(kRoleVariable);
  return role != nullptr ? role : "";
}

// This test program, started again for the running test alone, in `role`:
// standard error on `err_fd`, descriptor 3 on `marker_fd` (when set), the
// variables `env` added; standard input and output on /dev/null.
class SelfChild {
 public:
  SelfChild(const std::string& role, int err_fd, int marker_fd, const std::vector<std::string>& env = {}) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return;
    exe[len] = '\0';
    std::vector<std::string> args = {exe, base::Sprintf("--gtest_filter=%s.%s", std::string(test->test_suite_name()),
                                                        std::string(test->name()))};
    std::vector<std::string> vars = env;
    vars.push_back(std::string(kRoleVariable) + "=" + role);
    auto given = [&vars](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      return std::any_of(vars.begin(), vars.end(), [&](const std::string& v) {
        return std::string_view(v).substr(0, v.find('=')) == name;
      });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!given(*e)) vars.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (marker_fd >= 0) posix_spawn_file_actions_adddup2(&fa, marker_fd, 3);
    if (::posix_spawn(&pid_, exe, &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SelfChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SelfChild(const SelfChild&) = delete;
  SelfChild& operator=(const SelfChild&) = delete;

  bool Started() const { return pid_ > 0; }
  // Waits for the child's end (at most `patience`, then kills it); its wait
  // status, or -1 when it had to be killed.
  int Wait(std::chrono::milliseconds patience = kPatience) {
    int status = -1;
    const bool ended = testsupport::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
    if (!ended) return -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// In a child: tells the test that it has logged all it logs (descriptor 3).
void MarkLogged() {
  const ssize_t n = ::write(3, "x", 1);
  (void)n;
  ::close(3);
}

// Waits until the child has marked (or ended).
bool WaitMarked(int marker) { return testsupport::WaitReadable(marker, kPatience); }

// ---- While the process runs ----

// A reader that stopped: the calls of several threads all return while the
// pipe stays full, every line that fits in the writer's buffer waits there
// whole, in each thread's order, and only the overflow is dropped; once the
// reader is back, the waiting lines go out, followed by the count of the
// dropped ones, before any later line.
TEST(StreamWriterTest, AStuckReaderHoldsNoThreadAndOnlyTheOverflowIsDroppedAndCounted) {
  Pipe pipe;
  const size_t filled = pipe.Fill();
  auto log = std::make_shared<LineLogger>(pipe.in, false, LineLoggerOptions{});
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;  // twice what the buffer holds
  {
    base::TaskGroup threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.Start([&log, t] {
        for (int i = 0; i < kLines; ++i) log->Noticef("%s", Message(t * kLines + i));
      });
    }
    threads.JoinAll();
  }
  const std::string dropped = DropLine(kThreads * kLines - kLinesThatFit);
  const std::string got = pipe.ReadUntil(dropped);
  ASSERT_GE(got.size(), filled);
  EXPECT_EQ(got.substr(0, filled), std::string(filled, 'x'));
  ASSERT_TRUE(got.ends_with(dropped)) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
  std::vector<std::string> lines = SplitLines(got.substr(filled, got.size() - filled - dropped.size()));
  ASSERT_EQ(lines.size(), kLinesThatFit);
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const int n = std::atoi(line.c_str() + 11);
    const int t = n / kLines;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, "[INF] " + Message(t * kLines + next[t]));
    ++next[t];
  }
  log->Noticef("after");
  EXPECT_EQ(pipe.ReadUntil("[INF] after\n"), "[INF] after\n");
}

// A line longer than the room left goes out in part; its rest follows when
// the reader takes more, before the next line.
TEST(StreamWriterTest, ALineTheDescriptorTakesInPartIsFinishedBeforeWhatFollows) {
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
  writer.Write("next\n", note);
  EXPECT_EQ(pipe.ReadUntil("next\n"), page + long_line + "next\n");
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
      // Room for all of them: no line may be dropped here.
      StreamWriter writer(pipe.in, StreamWriter::Options{.capacity = size_t{64} << 20});
      const StreamWriter::DropNote note = [](uint64_t) { return std::string("dropped\n"); };
      base::TaskGroup threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.Start([&writer, &note, t] {
          const std::string filler(10000, static_cast<char>('a' + t));
          for (int i = 0; i < kLines; ++i) writer.Write(base::Sprintf("%d %d %s\n", t, i, filler), note);
        });
      }
      threads.JoinAll();
    }  // the writer writes out what it holds, and closes its own open file
    pipe.CloseIn();  // the reader sees the end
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

// A reader that goes away in the middle of a line: the rest of it and what
// waits behind it are dropped and counted; when a reader is back, the cut
// line is ended with a line feed before the count and the next line.
TEST(StreamWriterTest, AFailedWriteDropsWhatWaitsAndTheCountFollowsOnALineOfItsOwn) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);  // a write to a FIFO without a reader fails with EPIPE
  ScratchDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GT(::fcntl(fd, F_SETPIPE_SZ, 4096), 0);
  {
    StreamWriter writer(fd);
    const StreamWriter::DropNote note = [](uint64_t n) { return base::Sprintf("<%d dropped>\n", n); };
    const std::string long_line = std::string(10000, 'a') + "\n";
    writer.Write(long_line, note);  // the FIFO takes its start
    writer.Write("waits\n", note);
    ::close(reader);  // the reader goes away without reading
    EXPECT_TRUE(writer.Flush(base::DeadlineAfter(kPatience)));  // nothing waits: it was dropped
    // The next reader gets what the FIFO held (the line's start), the end
    // of that line, the count and the next line.
    reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    writer.Write("next\n", note);
    std::string got;
    testsupport::Eventually([&] {
      char buf[8192];
      for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      return got.ends_with("next\n");
    });
    EXPECT_EQ(got, std::string(4096, 'a') + "\n<2 dropped>\nnext\n");
    EXPECT_TRUE(writer.Flush(base::DeadlineAfter(kPatience)));
  }
  ::close(fd);
  ::close(reader);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// ---- At exit ----

// The lines that wait for a reader who is late, the count of those that did
// not fit and the fatal line all reach that reader when it comes back while
// the exit waits, be it the exit of a fatal line or that of the end of
// main; a reader that never comes back holds the exit only its bound.
TEST(StreamWriterExitTest, WhatWaitsReachesAReaderWhoComesBackBeforeTheExitEnds) {
  constexpr int kLines = 20000;
  const std::string role = Role();
  if (!role.empty()) {
    // The child: standard error is a pipe left full.
    auto log = NewStdLogger(false, false, false, false, false);
    for (int i = 0; i < kLines; ++i) log->Noticef("%s", Message(i));
    MarkLogged();
    if (role != "end of main") log->Fatalf("giving up");
    return;  // main returns: exit()
  }
  struct Case {
    const char* role;
    bool reader_comes_back;
    int status;
    std::string tail;  // after the lines that fit
  };
  const std::string dropped = DropLine(kLines - kLinesThatFit);
  for (const Case& c : {Case{"fatal line", true, 1, dropped + "[FTL] giving up\n"},
                        Case{"end of main", true, 0, dropped},
                        Case{"fatal line, reader gone for good", false, 1, ""}}) {
    SCOPED_TRACE(c.role);
    Pipe pipe;
    const size_t filled = pipe.Fill();
    int marker[2];
    ASSERT_EQ(::pipe2(marker, O_CLOEXEC), 0);
    SelfChild child(c.role, pipe.in, marker[1]);
    ASSERT_TRUE(child.Started());
    pipe.CloseIn();
    ::close(marker[1]);
    EXPECT_TRUE(WaitMarked(marker[0]));
    ::close(marker[0]);
    if (!c.reader_comes_back) {
      const int status = child.Wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
      continue;
    }
    // Not an ordering wait (the child has marked above): the reader stays
    // away a second, which the child's exit drain must outlast.
    std::this_thread::sleep_for(1s);
    const std::string got = pipe.ReadUntil("");  // to the end: the child has gone
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << status;
    std::string want(filled, 'x');
    for (size_t i = 0; i < kLinesThatFit; ++i) want += "[INF] " + Message(static_cast<int>(i)) + "\n";
    want += c.tail;
    ASSERT_EQ(got.size(), want.size()) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
    EXPECT_TRUE(got == want) << got.substr(got.size() - std::min<size_t>(got.size(), 300));
  }
}

// ---- Regular files ----

// Standard error a file opened without O_APPEND (as "2>file" opens it), one
// of its writes held 400 ms by a busy disk while four threads log: no line
// is dropped, each thread's lines are in order.
TEST(StreamWriterFileTest, ARegularFileLosesNoLineBehindAWriteThatTheDiskHolds) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  if (Role() == "file") {
    auto log = NewStdLogger(false, false, false, false, false);
    std::latch start(kThreads);
    base::TaskGroup threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.Start([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) log->Noticef("thread %d line %d", t, i);
      });
    }
    threads.JoinAll();
    return;
  }
  ScratchDir dir;
  const std::string path = dir.File("stderr");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const char* asan = std::getenv("ASAN_OPTIONS");
  SelfChild child("file", fd, -1,
                  {std::string("LD_PRELOAD=") + TOVU_SLOW_WRITE_LIB, "TOVU_SLOW_WRITE=2:1:400",
                   std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
  ::close(fd);
  ASSERT_TRUE(child.Started());
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = SplitLines(FileText(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines)) << FileText(path);
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "[INF] thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }
}

// A tmpfs mounted on a folder for one test, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Takes all the room that is left with a file of its own.
  bool Fill(const std::string& name) const {
    const int fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) == 1) {
    }
    ::close(fd);
    return true;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

// A log file opened for appending (as the file back-end and "2>>file" open
// it) on a disk that fills up: the lines that cannot be written are counted,
// a line the disk took in part is ended with a line feed, and the count
// comes before the first line written once there is room again.
TEST(StreamWriterFileTest, AnAppendedFileOnAFullDiskCountsTheLostLinesBeforeTheNextLine) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a small tmpfs: needs root";
  constexpr int kLost = 10;
  // How much room the page of the file's first line keeps when the disk is
  // full: none (each later write fails whole), or less than a line (the
  // first later line goes in part).
  for (const size_t room : {size_t{0}, size_t{50}}) {
    SCOPED_TRACE(base::Sprintf("%d bytes left", room));
    ScratchDir dir;
    SmallDisk disk(dir.path(), "64k");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const std::string path = dir.File("app.log");
    auto log = NewFileLogger(path, false, false, false, false);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    const std::string first(4096 - room - 7, 'a');  // with "[INF] " and "\n", a page less `room`
    (*log)->Noticef("%s", first);
    ASSERT_TRUE(disk.Fill("filler"));
    for (int i = 0; i < kLost; ++i) (*log)->Noticef("%s", Message(i));
    ASSERT_EQ(::unlink(dir.File("filler").c_str()), 0);
    (*log)->Noticef("room again");
    std::string want = "[INF] " + first + "\n";
    if (room > 0) want += ("[INF] " + Message(0)).substr(0, room) + "\n";
    want += DropLine(kLost) + "[INF] room again\n";
    const std::string got = FileText(path);
    const size_t first_line = first.size() + 7;
    EXPECT_EQ(got.substr(0, first_line), want.substr(0, first_line));
    EXPECT_EQ(got.substr(std::min(first_line, got.size())), want.substr(first_line));
  }
}

// ---- Processes of their own (death tests) ----

// No thread can be made: the lines wait all the same, the call returns, and
// a later line writes out what waits once the reader is back.
TEST(StreamWriterDeathTest, WithoutAThreadTheLinesWaitAndALaterLineWritesThemOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto limit = testsupport::ThreadLimit::Impose();
        if (!limit) ::_exit(2);
        int status = 0;
        {
          Pipe pipe;  // made by this process's user now: it can be opened again
          const size_t filled = pipe.Fill();
          auto log = std::make_shared<LineLogger>(pipe.in, false, LineLoggerOptions{});
          for (int i = 0; i < 10; ++i) log->Noticef("waits %d", i);
          std::string got = pipe.Drain();
          log->Noticef("after");
          got += pipe.Drain();
          std::string want(filled, 'x');
          for (int i = 0; i < 10; ++i) want += base::Sprintf("[INF] waits %d\n", i);
          want += "[INF] after\n";
          if (got != want) {
            std::fprintf(stderr, "got %zu bytes, ending %s\n", got.size(),
                         got.substr(got.size() - std::min<size_t>(got.size(), 200)).c_str());
            status = 1;
          }
        }
        ::_exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// Standard error opened for appending to a file when the logger is made
// (as "2>>file" opens it), then pointed at a pipe that nobody reads: a line
// does not wait on that reader, and it reaches the pipe once the reader is
// back.
TEST(StreamWriterDeathTest, StandardErrorMovedFromAnAppendedFileToAStuckPipeHoldsNoCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a line that waits on the reader fails the test
        int status = 0;
        {
          ScratchDir dir;
          const int file = ::open(dir.File("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          if (file < 0 || ::dup2(file, STDERR_FILENO) != STDERR_FILENO) ::_exit(2);
          ::close(file);
          auto log = NewStdLogger(false, false, false, false, false);
          log->Noticef("to the file");
          Pipe pipe;
          const size_t filled = pipe.Fill();
          if (::dup2(pipe.in, STDERR_FILENO) != STDERR_FILENO) ::_exit(2);
          log->Noticef("to the pipe");
          const std::string got = pipe.ReadUntil("[INF] to the pipe\n");
          if (got != std::string(filled, 'x') + "[INF] to the pipe\n") status = 1;
          if (FileText(dir.File("stderr")) != "[INF] to the file\n") status = 1;
        }
        ::_exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// A terminal nobody reads, that the process cannot open again (it belongs
// to another user): only the writer's thread waits in a write, the logging
// calls return, and the logger's end stops that thread after the bound and
// joins it; also when the thread that logged, and so started the writer's
// thread, blocks every signal (as threads that leave signals to one
// thread of their program do), which the writer's thread would inherit.
TEST(StreamWriterDeathTest, ATerminalThatCannotBeOpenedAgainHoldsOnlyTheWritersThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool signals_blocked : {false, true}) {
    SCOPED_TRACE(signals_blocked ? "the logging thread blocks every signal" : "no signal blocked");
    EXPECT_EXIT(
        {
          ::alarm(30);  // a call or an end that hangs fails the test
          auto term = testsupport::HeldTerminal::Make(10);
          if (!term) ::_exit(2);
          if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
          const int reopened = ::open(base::Sprintf("/proc/self/fd/%d", term->slave).c_str(), O_WRONLY | O_NOCTTY);
          if (reopened >= 0) ::_exit(4);  // not the fault this test is about
          {
            auto log = std::make_shared<LineLogger>(term->slave, false, LineLoggerOptions{});
            // A thread of its own, not one of the cache's, which would keep
            // the mask.
            std::thread logging([&log, signals_blocked] {
              sigset_t all;
              sigfillset(&all);
              if (signals_blocked) ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
              for (int i = 0; i < 100; ++i) log->Noticef("a line longer than the room that is left, %d", i);
            });
            logging.join();
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tovu::logger
