/*
 * Starts child programs with posix_spawn and follows them with waitpid until they are reaped.
 * Running polls once without blocking and stores the wait status; WaitFor repeats it up to a
 * deadline, and Stop escalates from SIGTERM to SIGKILL on top of both. A pid_ of -1 means there is
 * no child left to signal or wait for, so it is set as soon as a child is reaped or moved away.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tovu::testsupport {

void SetShellSignals(posix_spawnattr_t* attr) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGINT);
  posix_spawnattr_setsigdefault(attr, &dfl);
  // posix_spawn ignores the mask and the default set stored above unless these flags name them.
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

base::Result<ChildProcess> ChildProcess::Spawn(const std::vector<std::string>& argv, const std::string& log_file,
                                               const std::string& stdin_file) {
  if (argv.empty()) return base::Fail(base::Error::New("Spawn: no program"));
  std::vector<char*> args;
  // The pointers lead into argv's own strings, which stay in place until the spawn has returned.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added: descriptor 2 becomes a copy of the log just
  // opened as 1, so both streams share one open file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Sockets of this process (client connections) must not live on in the
  // child, or closing them here would not close them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  SetShellSignals(&attr);

  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::Errorf("cannot start %s: %s", argv[0], std::strerror(rc)));
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first, which can take the whole grace period; otherwise its
    // pid would be lost unreaped.
    Stop();
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

bool ChildProcess::Running() {
  if (pid_ < 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  // ECHILD means there is no such child left to wait for, which counts as ended. The pid is
  // dropped because the system may give it to another process.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    status_ = st;
    pid_ = -1;
    return false;
  }
  return true;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child is looked at before the clock, so even a zero timeout notices one that has already
  // ended.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  if (WaitFor(grace)) return;
  kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  pid_ = -1;
}

base::Error RunProgram(const std::vector<std::string>& argv, const std::string& log_file,
                       std::chrono::milliseconds timeout, const std::string& stdin_file) {
  auto child = ChildProcess::Spawn(argv, log_file, stdin_file);
  if (!child) return child.error();
  if (!child->WaitFor(timeout)) {
    child->Stop();
    return base::Errorf("%s did not finish in %v", argv[0], timeout);
  }
  int st = child->Status();
  // The status is the raw wait status: on Linux an exit code of 1 is printed as 256, a death by
  // SIGKILL as 9.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return nullptr;
  auto log = ReadFile(log_file);
  return base::Errorf("%s failed (status %d): %s", argv[0], st, log ? *log : std::string());
}

}  // namespace tovu::testsupport
