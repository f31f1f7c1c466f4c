// HeldTerminal: a pseudo-terminal that nobody reads, filled up to a few
// bytes of room, for tests of writers that must not wait on a terminal's
// reader.
//
//   auto term = HeldTerminal::Make(10);   // poll() says "writable", 10 bytes of room
//   ... a program writes its log lines on term->slave ...
//   std::string seen = term->ReadAll(kPatience);   // the reader comes back
//
// With room left, poll() reports the terminal writable, yet a blocking write
// of a longer line waits until the terminal is read: the output processing
// ("\n" to "\r\n") takes the line only when all of it fits. How much a
// terminal holds is found on a fresh one first (the system's buffers, about
// 19 KiB here), filled a byte at a time until it takes no more, once the
// other side has taken what it takes on its own.
//
// Thread safety: one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tovu::testsupport {

class HeldTerminal {
 public:
  // A terminal that has `room` bytes of room left; nothing when the system
  // gives no pseudo-terminal.
  static std::optional<HeldTerminal> Make(size_t room) {
    std::optional<HeldTerminal> probe = Open();
    if (!probe) return std::nullopt;
    const size_t holds = probe->FillUpTo(static_cast<size_t>(-1));
    if (holds <= room) return std::nullopt;
    std::optional<HeldTerminal> term = Open();
    if (!term) return std::nullopt;
    if (term->FillUpTo(holds - room) != holds - room) return std::nullopt;
    return term;
  }

  HeldTerminal(HeldTerminal&& o) noexcept
      : master(std::exchange(o.master, -1)), slave(std::exchange(o.slave, -1)), name(std::move(o.name)) {}
  HeldTerminal& operator=(HeldTerminal&&) = delete;
  ~HeldTerminal() {
    CloseSlave();
    if (master >= 0) ::close(master);
  }

  // The test's own copy of the terminal side, closed once a program has it,
  // so that the reader sees the end when that program ends.
  void CloseSlave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }

  // Reads the other side until every holder of the terminal side has closed
  // it (EIO) or `patience` has passed.
  std::string ReadAll(std::chrono::milliseconds patience) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      struct pollfd p {master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int master = -1;
  int slave = -1;
  std::string name;  // the terminal side's device

 private:
  HeldTerminal() = default;

  static std::optional<HeldTerminal> Open() {
    HeldTerminal t;
    char name[128];
    if (::openpty(&t.master, &t.slave, name, nullptr, nullptr) != 0) return std::nullopt;
    ::fcntl(t.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(t.slave, F_SETFD, FD_CLOEXEC);
    t.name = name;
    return t;
  }

  // Writes single bytes through a non-blocking open file of the terminal
  // side until `limit` or until it takes no more even after the other side
  // took what it takes on its own; how many went in.
  size_t FillUpTo(size_t limit) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t n = 0;
    int tries = 0;  // looks since the last byte went in
    while (n < limit && tries < 10) {
      if (::write(fd, "x", 1) == 1) {
        ++n;
        tries = 0;
        continue;
      }
      // Full for now: the other side may still take some on its own.
      ++tries;
      ::usleep(20000);
    }
    ::close(fd);
    return n;
  }
};

}  // namespace tovu::testsupport
