#include "tools/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/temp_dir.h"
#include "tools/files.h"

namespace tovu::tools {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// The exit status of a child process that tries the lock once (or waits
// for it at most `within`, when given): 0 when it got it, 1 when the lock
// was held, 2 on another failure.
int TryInChild(const std::string& path, std::chrono::milliseconds within = std::chrono::milliseconds(-1)) {
  pid_t pid = fork();
  if (pid == 0) {
    LockFile l(path);
    base::Error err = within.count() < 0 ? l.TryLock() : l.LockWithin(within);
    _exit(!err ? 0 : err == ErrLockHeld ? 1 : 2);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Make("tovu-lock");
    ASSERT_TRUE(d);
    dir_ = std::move(*d);
    path_ = dir_.File("x.lock");
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(LockFileTest, HoldsAgainstOtherProcessesAndWritesTheProcessID) {
  LockFile l(path_);
  ASSERT_FALSE(l.TryLock());
  auto content = ReadFile(path_);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A child process, though it inherited this process's memory and
  // descriptors, does not hold the lock.
  EXPECT_EQ(TryInChild(path_), 1);

  ASSERT_FALSE(l.Unlock());
  EXPECT_EQ(*ReadFile(path_), "");
  EXPECT_EQ(TryInChild(path_), 0);
}

TEST_F(LockFileTest, TheHoldingProcessMayTakeItAgain) {
  LockFile a(path_);
  LockFile b(path_);
  ASSERT_FALSE(a.TryLock());
  ASSERT_FALSE(a.TryLock());
  ASSERT_FALSE(b.TryLock());
  ASSERT_FALSE(a.Unlock());
  ASSERT_FALSE(b.Unlock());
  EXPECT_EQ(TryInChild(path_), 1);  // one take of a is still held
  ASSERT_FALSE(a.Unlock());
  EXPECT_EQ(TryInChild(path_), 0);
  // Releasing more than was taken does nothing.
  EXPECT_FALSE(b.Unlock());
}

TEST_F(LockFileTest, DestructorReleases) {
  {
    LockFile l(path_);
    ASSERT_FALSE(l.TryLock());
    ASSERT_FALSE(l.TryLock());
  }
  EXPECT_EQ(TryInChild(path_), 0);
}

// A wait for a lock that another process keeps ends once its time is up;
// a free lock is taken at once, even with no time to wait at all.
TEST_F(LockFileTest, AWaitForTheLockIsBounded) {
  LockFile l(path_);
  ASSERT_FALSE(l.TryLock());
  EXPECT_EQ(TryInChild(path_, std::chrono::milliseconds(200)), 1);
  ASSERT_FALSE(l.Unlock());
  EXPECT_EQ(TryInChild(path_, std::chrono::milliseconds(0)), 0);
  EXPECT_FALSE(l.LockWithin(std::chrono::milliseconds(0)));
}

TEST_F(LockFileTest, ADeadHolderLeavesTheLockFree) {
  pid_t pid = fork();
  if (pid == 0) {
    LockFile l(path_);
    if (l.TryLock()) _exit(1);
    raise(SIGKILL);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(*ReadFile(path_), std::to_string(pid) + "\n");
  LockFile l(path_);
  EXPECT_FALSE(l.TryLock());
}

TEST_F(LockFileTest, RefusesASymbolicLinkAndAMissingDirectory) {
  ASSERT_FALSE(dir_.Write("victim", "keep me"));
  ASSERT_EQ(symlink(dir_.File("victim").c_str(), path_.c_str()), 0);
  LockFile l(path_);
  base::Error err = l.TryLock();
  ASSERT_TRUE(err);
  EXPECT_EQ(OSErrorCode(err), ELOOP);
  EXPECT_EQ(*ReadFile(dir_.File("victim")), "keep me");

  LockFile m(dir_.File("no/such.lock"));
  err = m.TryLock();
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

}  // namespace
}  // namespace tovu::tools
