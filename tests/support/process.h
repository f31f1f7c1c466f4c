// Child processes for tests: runs a program with arguments (never through a
// shell), with standard output and error going to a file.
//
// Thread safety: functions may be called from any thread; a ChildProcess
// object belongs to one thread.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tovu::testsupport {

// Sets `attr` so that a program starts as a shell would start it: no signal
// blocked, and SIGPIPE, SIGTERM and SIGINT at their default actions,
// whatever this test process (or a library in it) blocks or ignores.
void SetShellSignals(posix_spawnattr_t* attr);

// A started child process. The destructor stops it (see Stop).
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with the arguments; standard input is
  // read from `stdin_file`, standard output and error are appended to
  // `log_file`. No descriptor of this process other than those three is
  // inherited.
  static base::Result<ChildProcess> Spawn(const std::vector<std::string>& argv, const std::string& log_file,
                                          const std::string& stdin_file = "/dev/null");

  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t Pid() const { return pid_; }
  // True while the child runs (reaps it when it has ended).
  bool Running();
  // Waits at most `timeout` for the child to end; true when it has ended.
  bool WaitFor(std::chrono::milliseconds timeout);
  // The wait status of an ended child.
  int Status() const { return status_; }
  // Sends SIGTERM, waits up to `grace`, then SIGKILL, and reaps the child.
  // Does nothing when no child runs.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int status_ = 0;
};

// Runs a program to its end (at most `timeout`), its standard input read
// from `stdin_file`; an error with the program's output when it fails or
// exits with a status other than 0.
base::Error RunProgram(const std::vector<std::string>& argv, const std::string& log_file,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(30000),
                       const std::string& stdin_file = "/dev/null");

}  // namespace tovu::testsupport
