#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/signal.h"

namespace tovu::base {
namespace {

using namespace std::chrono_literals;

TEST(Task, DestructorAndMoveAssignmentJoin) {
  std::atomic<int> done{0};
  {
    Task t([&] {
      std::this_thread::sleep_for(10ms);
      ++done;
    });
    EXPECT_TRUE(t.Joinable());
  }
  EXPECT_EQ(done.load(), 1);

  Task t([&] {
    std::this_thread::sleep_for(10ms);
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
  Task starter([&] {
    std::this_thread::sleep_for(10ms);
    go.Close();
  });
  group.JoinAll();
  EXPECT_EQ(done.load(), 11);
}

}  // namespace
}  // namespace tovu::base
