#include "nrpc/timed_work.h"

#include <utility>

#include "logger/standard_log.h"

namespace tovu::nrpc {

TimedWork::TimedWork(Decide decide, Work work, std::string what, base::TimerService& service)
    : decide_(std::move(decide)),
      work_(std::move(work)),
      what_(std::move(what)),
      timer_([this](uint64_t generation) { OnTimer(generation); }, service) {}

TimedWork::~TimedWork() { Stop(); }

void TimedWork::ArmAt(base::TimePoint when) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return;
  armed_ = true;
  timer_.ResetAt(when);
}

void TimedWork::Disarm() {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = false;
  timer_.Stop();
}

void TimedWork::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    armed_ = false;
    timer_.Stop();
  }
  // No firing runs after this, and none starts a task.
  timer_.StopAndWait();
  base::Task task;
  {
    std::lock_guard<std::mutex> lock(mu_);
    task = std::move(task_);
  }
  task.Join();
}

void TimedWork::OnTimer(uint64_t generation) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    if (timer_.Fired(generation)) armed_ = false;  // else armed again meanwhile
  }
  // Without mu_: the decision takes its owner's lock, under which the owner
  // arms.
  if (!decide_()) return;
  base::Error failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    if (working_) {
      again_ = true;
      return;
    }
    // The previous task has ended but for its thread's exit: the new one
    // joins it, so that this thread never waits for it.
    auto task = base::Task::Start([this, previous = std::move(task_)]() mutable {
      previous.Join();
      RunWork();
    });
    if (task) {
      working_ = true;
      task_ = std::move(*task);
    } else {
      failed = task.error();
      if (!armed_) {
        armed_ = true;
        timer_.Reset(kStartRetry);
      }
    }
  }
  if (failed) logger::StandardLogf("nrpc: cannot start the %s task: %s", what_, failed);
}

void TimedWork::RunWork() {
  for (;;) {
    work_();
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || !again_) {
      working_ = false;
      return;
    }
    again_ = false;
  }
}

}  // namespace tovu::nrpc
