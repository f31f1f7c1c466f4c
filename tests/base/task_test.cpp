#include "base/task.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/signal.h"
#include "support/proc_stats.h"
#include "support/thread_limit.h"
#include "support/thread_states.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

// The tasks below end only once their owner waits for them.
TEST(Task, DestructorAndMoveAssignmentJoin) {
  std::atomic<int> done{0};
  testsupport::ThreadMark owner;
  owner.Here();
  {
    Task t([&] {
      EXPECT_TRUE(owner.WaitAsleep());
      ++done;
    });
    EXPECT_TRUE(t.Joinable());
  }
  EXPECT_EQ(done.load(), 1);

  Task t([&] {
    EXPECT_TRUE(owner.WaitAsleep());
    ++done;
  });
  Signal go;
  t = Task([&] {
    go.Wait();
    ++done;
  });  // joins the first before taking the second
  EXPECT_EQ(done.load(), 2);
  go.Close();
  t.Join();
  EXPECT_EQ(done.load(), 3);
  EXPECT_FALSE(t.Joinable());
  t.Join();  // again: nothing to do
  Task empty;
  EXPECT_FALSE(empty.Joinable());
}

TEST(TaskGroup, JoinAllWaitsForTasksStartedMeanwhile) {
  std::atomic<int> done{0};
  TaskGroup group;
  Signal go;
  // A task that starts more tasks in the same group while JoinAll waits.
  group.Start([&] {
    go.Wait();
    for (int i = 0; i < 10; ++i) group.Start([&] { ++done; });
    ++done;
  });
  testsupport::ThreadMark joining;
  joining.Here();
  Task starter([&] {
    EXPECT_TRUE(joining.WaitAsleep());  // in JoinAll
    go.Close();
  });
  group.JoinAll();
  EXPECT_EQ(done.load(), 11);
}

// A long-lived group must not keep the threads of tasks that have ended:
// an unjoined thread keeps its stack mapped until it is joined.
TEST(TaskGroup, TasksThatEndedAreJoinedAsTheGroupGoes) {
  TaskGroup group;
  const std::size_t threads_before = testsupport::ThreadCount();
  const std::size_t maps_before = testsupport::MappingCount();
  for (int i = 0; i < 500; ++i) {
    Signal ran;  // shared with the task: it may still be closing it when the wait returns
    group.Start([ran] { ran.Close(); });
    ran.Wait();
  }
  // Each task ends on its own; only the last may still be on its way out.
  // The threads that ran them go back to the process-wide cache, which keeps
  // at most its bound of them waiting idle.
  const std::size_t cached = ThreadCache::Default().options().max_idle;
  for (int i = 0; i < 1000 && group.Held() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(group.Held(), 1u);
  EXPECT_LE(testsupport::ThreadCount(), threads_before + 1 + cached);
  // 500 threads kept unjoined would keep their stacks: about a thousand
  // mappings more (a stack and its guard each). ThreadSanitizer maps memory
  // of its own for each thread that has run (150 to 330 for 500 seen), so
  // there the count of threads has to do.
  if (!testsupport::kThreadSanitizer) {
    EXPECT_LT(testsupport::MappingCount(), maps_before + 250);
  }
  group.JoinAll();
  EXPECT_EQ(group.Held(), 0u);
}

TEST(TaskGroup, TasksEndingTogetherAreAllJoined) {
  std::atomic<int> done{0};
  for (int round = 0; round < 20; ++round) {
    Signal go;  // outlives the group, whose end waits for the tasks
    TaskGroup group;
    for (int i = 0; i < 16; ++i) {
      group.Start([&] {
        go.Wait();
        ++done;
      });
    }
    go.Close();
    // The tasks end in any order and join each other; the group's end waits
    // for all of them.
  }
  EXPECT_EQ(done.load(), 20 * 16);
}

TEST(TaskGroup, TasksStartedByAnEndingTaskAreJoined) {
  std::atomic<int> done{0};
  TaskGroup group;
  std::function<void(int)> chain = [&](int left) {
    ++done;
    if (left > 0) group.Start([&chain, left] { chain(left - 1); });
  };
  group.Start([&chain] { chain(50); });
  group.JoinAll();
  EXPECT_EQ(done.load(), 51);
  EXPECT_EQ(group.Held(), 0u);
}

// In a death test's child: reports what went wrong and ends the child.
[[noreturn]] void Die(const std::string& what) {
  std::fputs((what + "\n").c_str(), stderr);
  _exit(1);
}

// Where no thread can be started: a group whose Start failed holds nothing
// of the task (JoinAll returns at once, the function is gone unrun), a Task
// reports (Start) or throws (the constructor) the same way, and once threads
// start again the same group works as before. A hang ends with the alarm.
TEST(TaskDeathTest, AStartWithoutAThreadLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        Task([] {}).Join();                // a first thread (a sanitizer's own starts with it)
        ThreadCache::Default().EndIdle();  // no idle thread to hand a task to
        const auto started = ThreadCache::Default().Started();
        auto limit = testsupport::ThreadLimit::Impose();
        if (!limit) Die("the thread limit could not be set");
        auto held = std::make_shared<int>(0);  // what the functions capture
        std::atomic<int> ran{0};
        TaskGroup group;
        Error err = group.Start([&ran, held] { ++ran; });
        if (!err) Die("Start reported no error without a thread");
        if (!err.Message().starts_with("cannot start a thread: ")) Die("Start's error: " + err.Message());
        if (group.Held() != 0) Die("the group holds the task that never started");
        group.JoinAll();
        auto task = Task::Start([&ran, held] { ++ran; });
        if (task) Die("Task::Start reported no error without a thread");
        try {
          Task thrown([&ran, held] { ++ran; });
          Die("the Task constructor did not throw");
        } catch (const std::system_error&) {
        }
        if (held.use_count() != 1) Die("a function that never ran was kept");
        if (ThreadCache::Default().Started() != started) Die("the cache counts threads it never started");
        if (!limit->Lift()) Die("the thread limit could not be lifted");
        if (Error again = group.Start([&ran, held] { ++ran; })) Die("Start after the limit: " + again.Message());
        group.JoinAll();
        if (ran.load() != 1 || held.use_count() != 1) Die("the task that started did not run once");
        std::fputs("all well\n", stderr);
        _exit(0);
      },
      testing::ExitedWithCode(0), "all well");
}

}  // namespace
}  // namespace tovu::base
