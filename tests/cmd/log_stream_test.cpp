// The program's log on standard error when its reader does not keep up: a
// terminal that nobody reads and that the program, running as another user,
// cannot open again; a pipe left full whose reader comes back late.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cmd/command_suite.h"
#include "cmd/run_binary.h"
#include "logger/held_terminal.h"
#include "support/patience.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovu::testsupport {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Whether every thread of process `pid` sleeps at once (or the process has
// ended); false when that did not happen within `patience`. A moment is
// taken only when a second reading finds the same threads asleep with the
// same counts of switches, none of them having run in between.
bool WaitProcessAsleep(pid_t pid, std::chrono::milliseconds patience = kPatience) {
  auto read_all = [pid](std::map<std::string, std::string>* seen) {
    const std::string tasks = base::Sprintf("/proc/%d/task", pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream status(entry.path() / "status");
      std::string line, state, switches;
      while (std::getline(status, line)) {
        if (line.starts_with("State:")) state = line;
        if (line.find("ctxt_switches:") != std::string::npos) switches += line;
      }
      const size_t at = state.find_first_not_of(" \t", 6);
      if (at == std::string::npos) continue;  // ended meanwhile
      if (state[at] == 'R') return false;
      (*seen)[entry.path().filename()] = switches;
    }
    return true;
  };
  std::map<std::string, std::string> before;
  bool have_before = false;
  return Eventually(
      [&] {
        std::map<std::string, std::string> now;
        if (!read_all(&now)) {
          have_before = false;
          return false;
        }
        const bool settled = now.empty() || (have_before && now == before);
        before = std::move(now);
        have_before = true;
        return settled;
      },
      patience);
}

// Waits for the process to end, at most `patience`; its wait status, or -1.
int WaitExit(pid_t pid, std::chrono::milliseconds patience = kPatience) {
  int status = -1;
  if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, patience)) return -1;
  return status;
}

// A program started as the user nobody, its standard error on a descriptor
// of the test's; killed and reaped when the test leaves it running.
class NobodyProcess {
 public:
  NobodyProcess(const std::vector<std::string>& args, const std::string& dir, int err_fd) {
    std::vector<std::string> argv_strings{TOVU_CLIENT_BIN};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("TOVUC_")) env_strings.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (std::string& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGTERM, SIGINT}) sigaction(sig, &dfl, nullptr);
      if (::dup2(null_in, 0) < 0 || ::dup2(null_out, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(null_in);
    ::close(null_out);
  }
  ~NobodyProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;

  pid_t Pid() const { return pid_; }
  int Wait(std::chrono::milliseconds patience = kPatience) {
    const int status = WaitExit(pid_, patience);
    if (status != -1) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// Gives the user nobody the folder and everything in it.
void GiveToNobody(const std::string& dir) {
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNoGroup), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNoGroup), 0) << entry.path();
  }
}

// Whether another user can run `path`: every directory above it and the
// file itself open to others (a checkout under a private directory is not).
bool OthersCanRun(std::filesystem::path path) {
  for (; !path.empty(); path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (path == path.root_path()) break;
  }
  return true;
}

class LogStreamTest : public CommandSuite {};

// `serve` run as another user (a service user started from the login
// terminal of someone else's): its standard error is a terminal nobody
// reads, with room for less than a line, which it cannot open a second
// time. SIGTERM still stops it in order: the worker leaves the bus and the
// program ends with status 0, also when the reader never comes back; a
// reader that comes back once the program has stopped its actors gets the
// lines, the signal's notice included.
TEST_F(LogStreamTest, ServeObeysSigtermWhileATerminalThatItCannotOpenAgainIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user: needs root";
  if (!OthersCanRun(std::filesystem::absolute(TOVU_CLIENT_BIN))) {
    GTEST_SKIP() << "another user cannot reach the program under a private directory";
  }
  ASSERT_NO_FATAL_FAILURE(Register());
  WriteConfig(server_->Url());
  std::string cfg = Text(dir_.File("tovu-client.yaml")) + "    service:\n      type: demo.relay\n";
  ASSERT_FALSE(dir_.Write("tovu-client.yaml", cfg));
  ASSERT_NO_FATAL_FAILURE(GiveToNobody(dir_.Path()));
  const std::string ready = "tovu.default.sentinel.actorready." + std::string(kWorkerID);
  const std::string leaving = "tovu.default.sentinel.actorleaving." + std::string(kWorkerID);
  size_t round = 0;
  for (const bool reader_comes_back : {false, true}) {
    SCOPED_TRACE(reader_comes_back ? "the reader comes back" : "the reader never comes back");
    ++round;
    auto term = HeldTerminal::Make(10);
    ASSERT_TRUE(term.has_value());
    NobodyProcess serve({"--config", dir_.File("tovu-client.yaml"), "serve"}, dir_.Path(), term->slave);
    ASSERT_GT(serve.Pid(), 0);
    term->CloseSlave();
    ASSERT_TRUE(WaitUntil([&] { return SentinelCount(ready) == round; }, 30s));
    ASSERT_EQ(::kill(serve.Pid(), SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([&] { return SentinelCount(leaving) == round; }, 30s));
    std::string seen;
    if (reader_comes_back) {
      // The program has stopped its actors and waits for its lines to go
      // out before it ends; the reader lags a second more.
      EXPECT_TRUE(WaitProcessAsleep(serve.Pid()));
      // Not an ordering wait (the point is the one above): the time the
      // reader stays away, which the exit drain must outlast.
      std::this_thread::sleep_for(1s);
      seen = term->ReadAll(kPatience);
    }
    const int status = serve.Wait(30s);
    ASSERT_NE(status, -1) << "still running after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (reader_comes_back) {
      EXPECT_NE(seen.find("Now Running\r\n"), std::string::npos) << seen.substr(seen.find_first_not_of('x'));
      EXPECT_NE(seen.find("Signal 'terminated' caught, shutting down\r\n"), std::string::npos)
          << seen.substr(seen.find_first_not_of('x'));
    }
  }
}

// Standard error is a pipe left full whose reader comes back a second after
// the program has got to its last words: a configuration that cannot be
// read (a fatal line), or a command line it cannot read (the error and the
// usage, written outside the loggers). Those words reach the reader, and the
// program ends with its status.
TEST(LogStreamFatalTest, TheLastWordsReachAFullPipeWhoseReaderComesBack) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string starts;  // what follows the filling; empty: the fatal line
  } cases[] = {
      {"configuration", {"serve"}, 1, ""},
      {"command line", {"serve", "--no-such-flag"}, 255, "Error: unknown flag: --no-such-flag\nUsage:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = TempDir::Make("tovu-log-stream");
    ASSERT_TRUE(dir) << dir.error().Message();
    ASSERT_FALSE(dir->Write("tovu-client.yaml", "a: [\n"));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int out = fds[0], in = fds[1];
    ::fcntl(in, F_SETFL, O_NONBLOCK);
    size_t filled = 0;
    for (ssize_t n; (n = ::write(in, std::string(512, 'x').data(), 512)) > 0;) filled += static_cast<size_t>(n);
    while (::write(in, "x", 1) == 1) ++filled;
    ::fcntl(in, F_SETFL, 0);
    RunSpec spec;
    spec.args = c.args;
    spec.dir = dir->Path();
    spec.stderr_fd = in;
    StartedBinary serve = StartBinary(TOVU_CLIENT_BIN, spec);
    ASSERT_GT(serve.pid, 0);
    ::close(in);
    EXPECT_TRUE(WaitProcessAsleep(serve.pid));
    // Not an ordering wait (the point is the one above): the time the reader
    // stays away, which the exit drain must outlast.
    std::this_thread::sleep_for(1s);
    std::string got;  // to the end: the program has gone
    for (;;) {
      struct pollfd p {out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) break;
      char buf[65536];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    RunResult r = FinishBinary(serve, 30s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, c.status);
    if (c.starts.empty()) {
      EXPECT_EQ(got, std::string(filled, 'x') + LogLine(r, "FTL",
                                                        "Could not read configuration file. Error was "
                                                        "'tovu-client.yaml:2:1: end of sequence flow not found'"));
    } else {
      EXPECT_EQ(got.substr(0, filled + c.starts.size()), std::string(filled, 'x') + c.starts);
    }
  }
}

}  // namespace
}  // namespace tovu::testsupport
