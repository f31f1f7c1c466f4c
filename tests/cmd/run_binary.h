// Runs a program as a black box for a test: arguments (no shell), its own
// working directory, an environment without the caller's TOVUC_ variables
// plus the ones given, standard input from a text, and standard output and
// standard error captured apart.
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

extern char** environ;

namespace tovu::testsupport {

struct RunSpec {
  std::vector<std::string> args;            // after the program's name
  std::string dir;                          // working directory (must exist)
  std::map<std::string, std::string> env;   // added to the environment
  std::string stdin_text;                   // standard input
  int stdin_fd = -1;                        // standard input instead of stdin_text, when set
  // A program that works ends well within it, however loaded the machine
  // (an instrumented one too); one that hangs is killed.
  std::chrono::milliseconds timeout{120000};
};

struct RunResult {
  int status = -1;    // exit status; -1 when killed or not started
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

// Runs `program` per `spec`; the captured streams go through files in
// spec.dir/.run-<n>, removed afterwards.
inline RunResult RunBinary(const std::string& program, const RunSpec& spec) {
  static int counter = 0;
  RunResult r;
  std::string base = spec.dir + "/.run-" + std::to_string(++counter);
  std::string in_file = base + ".in", out_file = base + ".out", err_file = base + ".err";
  {
    std::ofstream in(in_file, std::ios::binary);
    in << spec.stdin_text;
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TOVUC_", 6) != 0) env_strings.emplace_back(*e);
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
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    r.pid = pid;
    auto deadline = std::chrono::steady_clock::now() + spec.timeout;
    int wstatus = 0;
    struct rusage usage {};
    for (;;) {
      pid_t w = wait4(pid, &wstatus, WNOHANG, &usage);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        wait4(pid, &wstatus, 0, &usage);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!r.timed_out && WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    r.max_rss_kb = usage.ru_maxrss;
  }
  r.out = ReadWhole(out_file);
  r.err = ReadWhole(err_file);
  std::error_code ec;
  for (const std::string& f : {in_file, out_file, err_file}) std::filesystem::remove(f, ec);
  return r;
}

}  // namespace tovu::testsupport
