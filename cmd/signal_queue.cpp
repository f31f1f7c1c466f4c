/*
 * Carries signals from handler context to ordinary code in two hops: the handler writes a byte to
 * a pipe, and the pump thread polls that pipe and offers the number to the channel. The handler
 * finds the pipe through a process-wide descriptor, which also marks that a queue exists. A second
 * pipe wakes the pump for shutdown.
 */
#include "cmd/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tovu::cmd {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The write end of the queue's signal pipe, or -1: read by the handler.
std::atomic<int> signal_fd{-1};
struct sigaction previous[2];

// Runs in signal context, so it keeps to an atomic load and write(), and restores errno for the
// code it interrupted.
void OnSignal(int sig) {
  int saved = errno;
  int fd = signal_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = write(fd, &b, 1);  // a full pipe drops the signal
    (void)n;
  }
  errno = saved;
}

void CloseBoth(int p[2]) {
  for (int i = 0; i < 2; ++i) {
    if (p[i] >= 0) close(p[i]);
    p[i] = -1;
  }
}

}  // namespace

base::Result<std::unique_ptr<SignalQueue>> SignalQueue::Start() {
  std::unique_ptr<SignalQueue> q(new SignalQueue());
  // The signal pipe is non-blocking so that a full pipe cannot stall the handler. On failure, ends
  // still at -1 are skipped by the destructor.
  if (pipe2(q->signal_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(q->stop_pipe_, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("cannot make the signal pipe: %s", std::strerror(errno)));
  }
  int expected = -1;
  // Claims the single slot. A loser leaves installed_ false, so its destructor does not touch the
  // running queue's handlers.
  if (!signal_fd.compare_exchange_strong(expected, q->signal_pipe_[1], std::memory_order_acq_rel)) {
    return base::Fail(base::Errorf("a signal queue exists already"));
  }
  q->installed_ = true;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) {
    if (sigaction(kSignals[i], &sa, &previous[i]) != 0) {
      // Saved first, because the restoring calls below may change errno.
      int err = errno;
      for (int j = 0; j < i; ++j) sigaction(kSignals[j], &previous[j], nullptr);
      signal_fd.store(-1, std::memory_order_release);
      q->installed_ = false;
      return base::Fail(base::Errorf("cannot catch signal %d: %s", kSignals[i], std::strerror(err)));
    }
  }
  SignalQueue* self = q.get();
  q->pump_ = base::Task([self] { self->Pump(); });
  return q;
}

SignalQueue::~SignalQueue() {
  if (installed_) {
    for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &previous[i], nullptr);
    signal_fd.store(-1, std::memory_order_release);
  }
  // The pump polls without a timeout, so a byte is needed to wake it; it is joined before the
  // pipes it uses are closed.
  if (pump_.Joinable()) {
    unsigned char b = 0;
    ssize_t n = write(stop_pipe_[1], &b, 1);
    (void)n;
    pump_.Join();
  }
  CloseBoth(signal_pipe_);
  CloseBoth(stop_pipe_);
}

void SignalQueue::Pump() {
  pollfd fds[2] = {{signal_pipe_[0], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      unsigned char buf[64];
      ssize_t got = read(signal_pipe_[0], buf, sizeof buf);
      // With the channel empty and unread, bytes 2 and 15 leave 2 queued and drop 15. A failed
      // read gives -1 and sends nothing.
      for (ssize_t i = 0; i < got; ++i) queue_.TrySend(buf[i]);
    } else if (fds[0].revents != 0) {
      return;
    }
  }
}

std::string SignalDescription(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  const char* text = strsignal(sig);
  return text != nullptr ? std::string(text) : base::Sprintf("signal %d", sig);
}

}  // namespace tovu::cmd
