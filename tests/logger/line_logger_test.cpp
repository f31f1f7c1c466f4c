/*
 * Checks the exact bytes that loggers write to files, standard error and a pseudo-terminal, and
 * how they open files, share one between threads and end the process. File tests log into a
 * scratch directory and compare the text read back with lines built from an optional process id, a
 * label and the message. Standard error is captured before the logger writes and released before
 * the result is checked. Timestamps vary, so those lines are matched by pattern instead.
 */
#include "logger/line_logger.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// <regex> of g++ 12 draws false -Wmaybe-uninitialized warnings under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <thread>

#include "support/log_test_util.h"

namespace tovu::logger {
namespace {

using testsupport::FileText;
using testsupport::SplitLines;
using testsupport::StderrCapture;
using testsupport::ExitRecorder;
using testsupport::ScratchDir;

// The trailing space belongs to the prefix, so expected lines are built by plain concatenation.
std::string Pid() { return "[" + std::to_string(::getpid()) + "] "; }

// Gives four lines with debug and trace off, six with both on. The last two calls are the edge
// cases: a message that already ends in a line feed gets no second one, and an empty message still
// makes a line.
void LogEveryLevel(Logger& log) {
  log.Noticef("Now Running");
  log.Errorf("Error starting: %s", std::string("boom"));
  log.Debugf("debug %d", 1);
  log.Tracef("trace %q", std::string("x"));
  log.Noticef("ends with a line feed\n");
  log.Noticef("%s", std::string());
}

TEST(LineLogger, FileLinesAreByteExactForEachLevelAndSwitch) {
  struct Case {
    bool debug, trace, pid;
    std::string want;
  };
  const std::string p = Pid();
  const Case cases[] = {
      {false, false, true,
       p + "[INF] Now Running\n" + p + "[ERR] Error starting: boom\n" + p + "[INF] ends with a line feed\n" + p +
           "[INF] \n"},
      {true, true, true,
       p + "[INF] Now Running\n" + p + "[ERR] Error starting: boom\n" + p + "[DBG] debug 1\n" + p +
           "[TRC] trace \"x\"\n" + p + "[INF] ends with a line feed\n" + p + "[INF] \n"},
      {true, false, false,
       "[INF] Now Running\n[ERR] Error starting: boom\n[DBG] debug 1\n[INF] ends with a line feed\n[INF] \n"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    // The second argument turns the timestamp off; with it on, the text could not be compared byte
    // for byte.
    auto log = NewFileLogger(dir.File("out.log"), false, c.debug, c.trace, c.pid);
    ASSERT_TRUE(log.has_value()) << log.error().Message();
    LogEveryLevel(**log);
    // The logger is still open here, so each line must have reached the file by the time its call
    // returned.
    EXPECT_EQ(FileText(dir.File("out.log")), c.want) << "debug=" << c.debug << " trace=" << c.trace;
  }
}

TEST(LineLogger, StandardErrorLinesWithAndWithoutColours) {
  StderrCapture capture;
  NewStdLogger(false, true, true, false, true)->Noticef("plain");
  auto colored = NewStdLogger(false, true, true, true, true);
  colored->Noticef("n");
  colored->Errorf("e");
  colored->Debugf("d");
  colored->Tracef("t");
  colored->Fatal("f");  // the line only: Fatal itself does not end the process
  const std::string p = Pid();
  // Only the three letters of a label are coloured: the reset comes before the closing bracket, so
  // the message keeps the terminal's own colour.
  EXPECT_EQ(capture.Stop(), p + "[INF] plain\n" + p + "[\x1b[32mINF\x1b[0m] n\n" + p +
                                "[\x1b[31mERR\x1b[0m] e\n" + p + "[\x1b[36mDBG\x1b[0m] d\n" + p +
                                "[\x1b[33mTRC\x1b[0m] t\n" + p + "[\x1b[31mFTL\x1b[0m] f\n");
}

TEST(LineLogger, TimestampIsLocalTimeWithMicroseconds) {
  ScratchDir dir;
  auto log = NewFileLogger(dir.File("t.log"), true, false, false, true);
  ASSERT_TRUE(log.has_value());
  time_t before = ::time(nullptr);
  (*log)->Errorf("x");
  time_t after = ::time(nullptr);
  std::string line = FileText(dir.File("t.log"));
  std::smatch m;
  std::regex shape(R"(^\[(\d+)\] (\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})\.\d{6} \[ERR\] x\n$)");
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  struct tm tm {};
  ASSERT_NE(strptime(m[2].str().c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  // Lets mktime work out whether daylight saving applies; the zero from the initialiser would put
  // a summer stamp an hour off.
  tm.tm_isdst = -1;
  time_t stamped = mktime(&tm);
  // The stamp was cut to whole seconds and time() may lag a finer clock, hence one second of slack
  // on both sides.
  EXPECT_GE(stamped, before - 1);
  EXPECT_LE(stamped, after + 1);
}

TEST(LineLogger, FileIsCreatedWithMode0660AndAppendedTo) {
  ScratchDir dir;
  std::string path = dir.File("app.log");
  // umask can be read only by setting it, so it is cleared and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  {
    auto log = NewFileLogger(path, false, false, false, false);
    ASSERT_TRUE(log.has_value());
    (*log)->Noticef("first");
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A mask of 022 gives 0660 & ~022 = 0640.
  EXPECT_EQ(st.st_mode & 0777, 0660u & ~mask);
  {
    auto log = NewFileLogger(path, false, false, false, false);
    ASSERT_TRUE(log.has_value());
    (*log)->Noticef("second");
  }
  // Both lines are there because the second open appends instead of truncating.
  EXPECT_EQ(FileText(path), "[INF] first\n[INF] second\n");
}

TEST(LineLogger, FileThatCannotBeOpenedIsAnError) {
  ScratchDir dir;
  // The scratch directory has no "missing/dir", and the logger does not create parent directories,
  // so the open fails.
  std::string path = dir.File("missing/dir/app.log");
  auto log = NewFileLogger(path, false, false, false, true);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().Message(), "error opening file: open " + path + ": No such file or directory");
}

TEST(LineLogger, LinesOfEightThreadsNeverInterleave) {
  ScratchDir dir;
  std::string path = dir.File("mt.log");
  auto opened = NewFileLogger(path, true, false, false, true);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<LineLogger> log = *opened;
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  const std::string filler(300, 'x');  // long lines make torn writes visible
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; the rest
      // outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) log->Noticef("thread %d line %d %s end", t, i, filler);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::string> lines = SplitLines(FileText(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::regex shape("^\\[\\d+\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\[INF\\] thread (\\d) line (\\d+) x{300} end$");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    int t = std::stoi(m[1].str());
    // Each thread's lines appear whole and in its own order.
    ASSERT_EQ(std::stoi(m[2].str()), next[t]);
    ++next[t];
  }
}

TEST(LineLogger, FatalfWritesTheLineThenExitsWithStatusOne) {
  ScratchDir dir;
  auto log = NewFileLogger(dir.File("f.log"), false, false, false, false);
  ASSERT_TRUE(log.has_value());
  // Must exist before Fatalf is called: it records the status and lets the test carry on to read
  // the file.
  ExitRecorder exit;
  (*log)->Fatalf("giving up: %d", 3);
  EXPECT_EQ(exit.status(), 1);
  EXPECT_EQ(FileText(dir.File("f.log")), "[FTL] giving up: 3\n");
}

TEST(LineLoggerDeathTest, FatalfEndsTheProcess) {
  // This style runs the child from a fresh start of the test binary instead of a bare fork, which
  // suits a program that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NewStdLogger(false, false, false, false, true)->Fatalf("bye %s", std::string("now")),
              ::testing::ExitedWithCode(1), "\\[FTL\\] bye now\n");
}

TEST(LineLogger, StandardErrorRedirectedToAFileIsNotACharDevice) {
  StderrCapture capture;
  // Asked while the capture is in place, since the answer depends on where the descriptor points
  // at that moment.
  bool is_char = StandardErrorIsCharDevice();
  capture.Stop();
  EXPECT_FALSE(is_char);
}

// Standard error on a pseudo-terminal: the colour choice made from the
// descriptor gives coloured labels.
TEST(LineLogger, ColoursOnATerminal) {
  struct termios raw {};
  cfmakeraw(&raw);  // no "\r\n" translation of the line feed
  int master = -1;
  // In the child the terminal becomes standard input, output and error; the parent reads what is
  // written there through master.
  pid_t child = ::forkpty(&master, nullptr, &raw, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto log = NewStdLogger(false, false, false, StandardErrorIsCharDevice(), true);
    log->Noticef("on a terminal");
    log->Errorf("bad");
    ::_exit(0);
  }
  std::string out;
  for (;;) {
    // Bounds each wait, so a silent child ends the loop after ten seconds.
    if (!testsupport::WaitReadable(master, std::chrono::seconds(10))) break;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child wrote the lines, so the prefix has its process id and Pid() would not match.
  std::string p = "[" + std::to_string(child) + "] ";
  EXPECT_EQ(out, p + "[\x1b[32mINF\x1b[0m] on a terminal\n" + p + "[\x1b[31mERR\x1b[0m] bad\n");
}

}  // namespace
}  // namespace tovu::logger
