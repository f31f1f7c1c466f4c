// SignalQueue: SIGINT and SIGTERM delivered to a queue instead of ending
// the process, for `serve` to wait on beside the client's done signal.
//
//   auto signals = SignalQueue::Start();
//   std::optional<int> sig;
//   base::Select().Recv((*signals)->C(), &sig).Closed(client_done).Wait();
//
// The handlers only write the signal's number into a pipe; a thread of the
// queue moves each number to a channel of capacity 1, dropping it when the
// channel is full, so further signals neither end the process nor pile up.
// The destructor puts the previous handlers back, stops the thread and
// joins it. One queue at a time per process.
//
// Thread safety: C() may be read from any thread; Start and the destructor
// belong to one thread.
#pragma once

#include <memory>
#include <string>

#include "base/chan.h"
#include "base/result.h"
#include "base/task.h"

namespace tovu::cmd {

class SignalQueue {
 public:
  // Installs the handlers and starts the thread; fails when a queue exists
  // already or the pipe or a handler cannot be set up.
  static base::Result<std::unique_ptr<SignalQueue>> Start();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The caught signals' numbers.
  const base::Chan<int>& C() const { return queue_; }

 private:
  SignalQueue() = default;
  void Pump();

  base::Chan<int> queue_{1};
  int signal_pipe_[2] = {-1, -1};
  int stop_pipe_[2] = {-1, -1};
  bool installed_ = false;
  base::Task pump_;
};

// The description of a signal for the log: "interrupt" (SIGINT),
// "terminated" (SIGTERM), else the system's text.
std::string SignalDescription(int sig);

}  // namespace tovu::cmd
