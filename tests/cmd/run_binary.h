// Runs a program as a black box for a test: arguments (no shell), its own
// working directory, an environment without the caller's TOVUC_ variables
// plus the ones given (which replace the caller's of the same name),
// standard input from a text, and standard output and standard error
// captured apart (or standard error closed, or given). RunBinary runs it to
// its end; StartBinary and FinishBinary let the test act while it runs.
//
// Thread safety: one call at a time per RunSpec; calls are independent.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/sanitized.h"

extern char** environ;

namespace tovu::testsupport {

struct RunSpec {
  std::vector<std::string> args;            // after the program's name
  std::string dir;                          // working directory (must exist)
  std::map<std::string, std::string> env;   // added to the environment
  std::string stdin_text;                   // standard input
  int stdin_fd = -1;                        // standard input instead of stdin_text, when set
  int stderr_fd = -1;                       // standard error instead of the captured file, when set
  bool close_stderr = false;                // standard error closed (nothing captured)
  // A program that works ends well within it, however loaded the machine;
  // one that hangs is killed. Instrumented, a long run (an emit of 20,000
  // events under ThreadSanitizer, beside a whole suite on two busy cores)
  // was seen to take 128 s: there it is 8 minutes, under ctest's 10.
  std::chrono::milliseconds timeout{kSanitized ? 480000 : 120000};
};

struct RunResult {
  int status = -1;    // exit status; -1 when killed or not started
  int signal = 0;     // the signal that ended it, if one did
  pid_t pid = -1;
  std::string out;    // standard output
  std::string err;    // standard error
  bool timed_out = false;
  long max_rss_kb = 0;  // the peak resident memory of the program
};

// A log line as the program writes it on standard error: "[pid] [LABEL] "
// and the message, with a line break unless the message ends with one.
inline std::string LogLine(const RunResult& r, const std::string& label, const std::string& msg) {
  return "[" + std::to_string(r.pid) + "] [" + label + "] " + msg + (msg.ends_with("\n") ? "" : "\n");
}

// Polls `cond` until it holds or `within` has passed; its last answer.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A program started by StartBinary; its captured streams go through files
// in spec.dir/.run-<n>, removed by FinishBinary. One that a test leaves
// without FinishBinary (a failed assertion) is killed and reaped when this
// goes.
struct StartedBinary {
  pid_t pid = -1;  // -1 when it could not be started, or once reaped
  std::string base;

  StartedBinary() = default;
  StartedBinary(StartedBinary&& o) noexcept : pid(o.pid), base(std::move(o.base)) { o.pid = -1; }
  StartedBinary& operator=(StartedBinary&&) = delete;
  ~StartedBinary() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // The program's standard error so far.
  std::string ErrSoFar() const { return ReadWhole(base + ".err"); }
};

inline StartedBinary StartBinary(const std::string& program, const RunSpec& spec) {
  static int counter = 0;
  StartedBinary started;
  started.base = spec.dir + "/.run-" + std::to_string(++counter);
  const std::string in_file = started.base + ".in", out_file = started.base + ".out",
                    err_file = started.base + ".err";
  {
    std::ofstream in(in_file, std::ios::binary);
    in << spec.stdin_text;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!name.starts_with("TOVUC_") && !spec.env.contains(name)) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : spec.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (spec.close_stderr) {
    posix_spawn_file_actions_addclose(&fa, 2);
  } else if (spec.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, spec.stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetShellSignals(&attr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data()) == 0) started.pid = pid;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return started;
}

// Waits for the program to end, at most `timeout` from now (then kills it),
// and collects its exit status and streams.
inline RunResult FinishBinary(StartedBinary& started, std::chrono::milliseconds timeout) {
  RunResult r;
  if (started.pid > 0) {
    r.pid = started.pid;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int wstatus = 0;
    struct rusage usage {};
    for (;;) {
      pid_t w = wait4(started.pid, &wstatus, WNOHANG, &usage);
      if (w == started.pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(started.pid, SIGKILL);
        wait4(started.pid, &wstatus, 0, &usage);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    started.pid = -1;
    if (!r.timed_out && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (!r.timed_out && WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
    r.max_rss_kb = usage.ru_maxrss;
  }
  r.out = ReadWhole(started.base + ".out");
  r.err = ReadWhole(started.base + ".err");
  std::error_code ec;
  for (const char* ext : {".in", ".out", ".err"}) std::filesystem::remove(started.base + ext, ec);
  return r;
}

// Runs `program` per `spec` to its end.
inline RunResult RunBinary(const std::string& program, const RunSpec& spec) {
  StartedBinary started = StartBinary(program, spec);
  return FinishBinary(started, spec.timeout);
}

}  // namespace tovu::testsupport
