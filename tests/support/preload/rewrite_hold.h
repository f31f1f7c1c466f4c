// RewriteHold: the test's side of the hold points of the preloaded fault
// library (rewrite_fault.cpp). A folder of its own holds the two FIFOs the
// held process talks through; Env gives the variables that preload the
// library and name the hold point; WaitReached waits until the process has
// stopped there, Release lets it go on.
//
//   auto hold = RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
//   spec.env = hold->Env("1:hold-rename");
//   StartedBinary p = StartBinary(program, spec);
//   ASSERT_TRUE(hold->WaitReached(60s));
//   ... act while it is held ...
//   hold->Release();
//
// One process per hold. A process still held when the object goes is let go
// (the FIFOs' ends close); a held process that nobody lets go goes on by
// itself after two minutes.
//
// Thread safety: an object belongs to one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/result.h"
#include "cmd/run_binary.h"
#include "support/temp_dir.h"

namespace tovu::testsupport {

class RewriteHold {
 public:
  // The FIFOs made, and "reached" open for reading, so that the held
  // process can tell without waiting for a reader.
  static base::Result<std::unique_ptr<RewriteHold>> Make(std::string library) {
    auto dir = TempDir::Make("tovu-hold");
    if (!dir) return base::Fail(dir.error());
    std::unique_ptr<RewriteHold> h(new RewriteHold(std::move(*dir), std::move(library)));
    for (const char* name : {"reached", "release"}) {
      if (::mkfifo(h->dir_.File(name).c_str(), 0600) != 0) {
        return base::Fail(base::Errorf("mkfifo %s: %s", h->dir_.File(name), std::strerror(errno)));
      }
    }
    h->reached_ = ::open(h->dir_.File("reached").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (h->reached_ < 0) return base::Fail(base::Errorf("open %s: %s", h->dir_.File("reached"), std::strerror(errno)));
    return h;
  }

  ~RewriteHold() {
    Release();
    if (reached_ >= 0) ::close(reached_);
  }
  RewriteHold(const RewriteHold&) = delete;
  RewriteHold& operator=(const RewriteHold&) = delete;

  // The environment of the process to hold, `fault` being the value of
  // TOVU_REWRITE_FAULT ("<n>:hold-rename", "<n>:kill", ...).
  std::map<std::string, std::string> Env(const std::string& fault) const {
    // The address sanitizer's runtime would otherwise insist on being
    // loaded first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"LD_PRELOAD", library_},
            {"TOVU_REWRITE_FAULT", fault},
            {"TOVU_REWRITE_HOLD", dir_.Path()},
            {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}};
  }

  // Waits at most `within` for the process to stop at its hold point.
  bool WaitReached(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      char b;
      if (::read(reached_, &b, 1) == 1) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd p = {reached_, POLLIN, 0};
      // Before the process opens the FIFO there is no writer: poll then
      // reports nothing and waits.
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
  }

  // Lets the held process go on; nothing when none is held.
  void Release() {
    const int fd = ::open(dir_.File("release").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;  // no reader: nobody held
    const char b = 'g';
    (void)!::write(fd, &b, 1);
    ::close(fd);
  }

 private:
  RewriteHold(TempDir dir, std::string library) : dir_(std::move(dir)), library_(std::move(library)) {}

  TempDir dir_;
  std::string library_;
  int reached_ = -1;
};

// A rewrite of `target` with `content` by the program `bin` (the tests'
// rewriting program), in a process of its own under the fault `fault` of
// the preloaded library ("1:kill", "1:hold-rename", ...); its streams go
// through files in `runs`, which must be another folder than the target's.
inline StartedBinary StartRewriteProcess(const char* bin, const RewriteHold& hold, const std::string& runs,
                                         const std::string& target, const std::string& content,
                                         const std::string& fault) {
  RunSpec spec;
  spec.args = {target, content};
  spec.dir = runs;
  spec.env = hold.Env(fault);
  return StartBinary(bin, spec);
}

}  // namespace tovu::testsupport
