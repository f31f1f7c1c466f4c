#include "tools/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "cmd/run_binary.h"
#include "support/preload/rewrite_hold.h"
#include "tools/config_test_util.h"

namespace tovu::tools {
namespace {

using testing_util::ScratchDir;

TEST(ReadTextInputTest, ReadsFilesAndFIFOsUpToTheBound) {
  ScratchDir dir;
  const size_t bound = 100000;
  const std::string exact(bound, 'x');
  const std::string nul_late = std::string(70000, 'y') + '\0' + "z";  // past the first read block
  struct Case {
    std::string name, text;
    std::string error;  // empty: read whole
  };
  const std::vector<Case> cases = {
      {"exact", exact, ""},
      {"empty", "", ""},
      {"over", exact + "x", "f is larger than 100000 bytes"},
      {"nul", nul_late, "f holds a NUL byte at offset 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.Write(c.name, c.text);
    const std::string fifo = dir.path() + "/" + c.name + ".fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO's writer opens it once the reader has (the open waits for that).
    base::Task writer([&] {
      // The reader may stop early: the write then fails instead of raising SIGPIPE.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::string_view rest = c.text;
      for (ssize_t n; !rest.empty() && (n = write(fd, rest.data(), rest.size())) > 0;) rest.remove_prefix(n);
      close(fd);
    });
    for (const std::string& path : {file, fifo}) {
      auto text = ReadTextInput(path, bound, "f");
      if (c.error.empty()) {
        ASSERT_TRUE(text) << text.error().Message();
        EXPECT_TRUE(*text == c.text);
      } else {
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().Message(), c.error);
      }
    }
  }
  auto missing = ReadTextInput(dir.path() + "/none", bound, "f");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto directory = ReadTextInput(dir.path(), bound, "f");
  ASSERT_FALSE(directory);
  EXPECT_EQ(OSErrorCode(directory.error()), EISDIR);
}

TEST(ReadBlocksTest, StopsWhenTakenAndTurnsAnAllocationFailureIntoAnError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(write(fds[1], "abcdef", 6), 6);
  char block[4];
  // The writing end stays open: the read must end when `take` is done.
  std::string seen;
  base::Error err = ReadBlocks(fds[0], 100, "pipe", block, [&](std::string_view b) -> base::Result<bool> {
    seen += b;
    return seen.size() >= 4;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(seen, "abcd");
  err = ReadBlocks(fds[0], 100, "pipe", block, [](std::string_view) -> base::Result<bool> { throw std::bad_alloc(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "pipe: out of memory after 2 bytes");
  ASSERT_EQ(write(fds[1], "xyz", 3), 3);
  err = ReadBlocks(fds[0], 100, "pipe", block,
                   [](std::string_view) -> base::Result<bool> { return base::Fail(base::Errorf("refused")); });
  EXPECT_EQ(err.Message(), "refused");
  close(fds[0]);
  close(fds[1]);
}


// Runs `body` in a child process (as the user `uid` when it is not -1, and
// with the file size limit `max_file_size` when it is not 0) and gives what
// it returned, or a text saying how the child failed.
std::string InChild(const std::function<std::string()>& body, uid_t uid = static_cast<uid_t>(-1),
                    rlim_t max_file_size = 0) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bool ready = true;
    if (uid != static_cast<uid_t>(-1)) ready = setgid(uid) == 0 && setuid(uid) == 0;
    if (max_file_size != 0) {
      // A write past the limit then fails with EFBIG instead of raising SIGXFSZ.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit {max_file_size, max_file_size};
      ready = ready && setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    const std::string out = ready ? body() : "the child could not be set up";
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return out;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Content(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

#ifndef TOVU_REWRITE_FILE_BIN
#error "TOVU_REWRITE_FILE_BIN must name the program that rewrites one file"
#endif
#ifndef TOVU_REWRITE_FAULT_LIB
#error "TOVU_REWRITE_FAULT_LIB must name the preloaded fault library"
#endif

// A rewrite of `target` with `content` by a process of its own, under the
// fault `fault` of the preloaded library ("1:kill", "1:hold-rename", ...);
// its streams go through files in `runs`, which must be another folder.
testsupport::StartedBinary StartRewrite(const testsupport::RewriteHold& hold, const std::string& runs,
                                        const std::string& target, const std::string& content,
                                        const std::string& fault) {
  return testsupport::StartRewriteProcess(TOVU_REWRITE_FILE_BIN, hold, runs, target, content, fault);
}

// The names that the rewrites of a writer killed before its rename left in
// `dir`, beside the names `before`.
std::vector<std::string> LeftByKilledWriters(const std::string& dir, const std::string& runs,
                                             const std::string& target, int writers) {
  const std::vector<std::string> before = Names(dir);
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  EXPECT_TRUE(hold) << hold.error().Message();
  if (!hold) return {};
  for (int i = 0; i < writers; ++i) {
    auto started = StartRewrite(**hold, runs, target, "secret", "1:kill");
    testsupport::RunResult r = testsupport::FinishBinary(started, std::chrono::seconds(60));
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
  }
  std::vector<std::string> left;
  for (const std::string& n : Names(dir)) {
    if (std::find(before.begin(), before.end(), n) == before.end()) left.push_back(n);
  }
  EXPECT_EQ(left.size(), static_cast<size_t>(writers));
  return left;
}

// A rewrite removes the temporary files that earlier rewrites of the same
// file left when they were killed before their rename, and nothing else:
// a user's files of similar names, the names of earlier versions, a name
// of the writers' form with a character more, less or other, another
// file's, and whatever is not a regular file. RemoveStaleTemporaries keeps
// to the same rules.
TEST(WriteFileAtomicTest, RemovesOnlyTheLeftoversOfKilledWriters) {
  ScratchDir dir;
  ScratchDir runs;
  const std::string target = dir.Write("f.certs", "old");
  chmod(target.c_str(), 0644);
  const std::vector<std::string> stale = LeftByKilledWriters(dir.path(), runs.path(), target, 2);
  ASSERT_EQ(stale.size(), 2u);
  for (const std::string& n : stale) EXPECT_EQ(Content(dir.path() + "/" + n), "secret") << n;
  const std::string made = stale[0];
  const std::string cut = made.substr(0, made.size() - 1);
  std::vector<std::string> kept = {
      // Names people give, of the shape of earlier versions' temporaries.
      ".f.certs.tmp-backup", ".f.certs.tmp-2024v1", ".f.certs.tmp-v1.bak", ".f.certs.tmp-abc123",
      ".f.certs.tmp-abc12", ".f.certs.tmp-abc1234", ".f.certs.tmp-ab_123", "f.certs.tmp-abc123",
      ".g.certs.tmp-abc123",
      // The writers' own form, not quite.
      cut, made + "x", made + "~", made + ".bak", cut + ".", cut + "_", cut + "-", made.substr(1),
      "." + std::string("g") + made.substr(2), ".f.certsx" + made.substr(8)};
  for (const auto& n : kept) dir.Write(n, "x");
  // Of the writers' form exactly, but no regular file: a directory, a FIFO
  // (which must not hold the sweep up) and a link to a leftover.
  std::vector<std::string> not_files;
  for (char c : std::string("0123")) {
    if (c != made.back() && not_files.size() < 3) not_files.push_back(cut + c);
  }
  ASSERT_EQ(mkdir((dir.path() + "/" + not_files[0]).c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/" + not_files[1]).c_str(), 0600), 0);
  ASSERT_EQ(symlink(stale[1].c_str(), (dir.path() + "/" + not_files[2]).c_str()), 0);
  kept.insert(kept.end(), not_files.begin(), not_files.end());
  std::vector<std::string> want = kept;
  want.push_back("f.certs");
  std::sort(want.begin(), want.end());

  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(Content(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(dir.path()), want);

  const std::vector<std::string> again = LeftByKilledWriters(dir.path(), runs.path(), target, 1);
  ASSERT_EQ(again.size(), 1u);
  RemoveStaleTemporaries(target);
  EXPECT_EQ(Names(dir.path()), want);
  EXPECT_EQ(Content(target), "new");
}

// A second process held at a point of its rewrite of a file, while this
// one rewrites the same file and so runs its sweep, then let go: it
// completes its rename, and nothing is left behind. Held after its write,
// it keeps its temporary file; held the instant its temporary file is made,
// before it has locked it, it may lose it to the sweep and makes another.
TEST(WriteFileAtomicTest, AWriterHeldDuringAnotherWritersSweepCompletes) {
  for (const char* fault : {"1:hold-rename", "1:hold-made"}) {
    SCOPED_TRACE(fault);
    ScratchDir dir;
    ScratchDir runs;
    const std::string target = dir.Write("f.certs", "old");
    auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
    ASSERT_TRUE(hold) << hold.error().Message();
    auto held = StartRewrite(**hold, runs.path(), target, "held", fault);
    ASSERT_GT(held.pid, 0);
    ASSERT_TRUE((*hold)->WaitReached(std::chrono::seconds(60))) << held.ErrSoFar();
    ASSERT_EQ(Names(dir.path()).size(), 2u);
    ASSERT_FALSE(WriteFileAtomic(target, "swept", 0600));
    EXPECT_EQ(Content(target), "swept");
    RemoveStaleTemporaries(target);
    (*hold)->Release();
    testsupport::RunResult r = testsupport::FinishBinary(held, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Content(target), "held");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.certs"});
  }
}

// Takes a lock of the open file description on the whole of `fd` without
// waiting, shared or exclusive, as a sweep or a writer of a temporary file
// does; true when it is had.
bool LockWhole(int fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &l) == 0;
}

// The names in `dir` that are not in `before`.
std::vector<std::string> NewNames(const std::string& dir, const std::vector<std::string>& before) {
  std::vector<std::string> out;
  for (const std::string& n : Names(dir)) {
    if (std::find(before.begin(), before.end(), n) == before.end()) out.push_back(n);
  }
  return out;
}

// A writer whose new temporary file a sweep locked before the writer could
// (the sweep now between its lock and its removal) does not use that file:
// it makes another and completes. The file locked is left to the sweeps
// (the writer's own, whose lock goes with a shared one, may take it).
TEST(WriteFileAtomicTest, AWriterLeavesToTheSweepATemporaryThatTheSweepLockedFirst) {
  ScratchDir dir;
  ScratchDir runs;
  const std::string target = dir.Write("f.certs", "old");
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  auto held = StartRewrite(**hold, runs.path(), target, "held", "1:hold-made");
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE((*hold)->WaitReached(std::chrono::seconds(60))) << held.ErrSoFar();
  const std::vector<std::string> made = NewNames(dir.path(), {"f.certs"});
  ASSERT_EQ(made.size(), 1u);
  const std::string taken = dir.path() + "/" + made[0];
  const int fd = open(taken.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LockWhole(fd, F_RDLCK));
  (*hold)->Release();
  testsupport::RunResult r = testsupport::FinishBinary(held, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Content(target), "held");
  struct stat locked {};
  struct stat now {};
  ASSERT_EQ(fstat(fd, &locked), 0);
  ASSERT_EQ(stat(target.c_str(), &now), 0);
  EXPECT_FALSE(locked.st_dev == now.st_dev && locked.st_ino == now.st_ino)
      << "the writer renamed the file that a sweep held";
  EXPECT_EQ(locked.st_size, 0);
  close(fd);
  RemoveStaleTemporaries(target);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.certs"});
}

// A sweep that has locked a leftover and, looking at its name again, finds
// it taken by another file, a live writer's, leaves that file alone.
TEST(WriteFileAtomicTest, ASweepLeavesTheFileThatTookTheNameOfTheLeftoverItLocked) {
  ScratchDir dir;
  ScratchDir runs;
  const std::string target = dir.Write("f.certs", "old");
  const std::vector<std::string> stale = LeftByKilledWriters(dir.path(), runs.path(), target, 1);
  ASSERT_EQ(stale.size(), 1u);
  const std::string name = dir.path() + "/" + stale[0];
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  // The writer's sweep after its rename, stopped once it has the lock of
  // the leftover.
  auto sweeping = StartRewrite(**hold, runs.path(), target, "new", "1:hold-sweep");
  ASSERT_GT(sweeping.pid, 0);
  ASSERT_TRUE((*hold)->WaitReached(std::chrono::seconds(60))) << sweeping.ErrSoFar();
  EXPECT_EQ(Content(target), "new");
  // The leftover goes and a live writer's file takes its name, locked.
  ASSERT_EQ(unlink(name.c_str()), 0);
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LockWhole(fd, F_WRLCK));
  ASSERT_EQ(write(fd, "live", 4), 4);
  (*hold)->Release();
  testsupport::RunResult r = testsupport::FinishBinary(sweeping, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{stale[0], "f.certs"}));
  EXPECT_EQ(Content(name), "live");
  close(fd);
}

// Where the file system has no locks (they fail with ENOLCK), a rewrite
// goes on without its lock and succeeds, and its sweep removes nothing:
// without a lock a killed writer's leftover cannot be told from a live
// writer's file.
TEST(WriteFileAtomicTest, WithoutLocksARewriteSucceedsAndRemovesNothing) {
  ScratchDir dir;
  ScratchDir runs;
  const std::string target = dir.Write("f.certs", "old");
  const std::vector<std::string> stale = LeftByKilledWriters(dir.path(), runs.path(), target, 1);
  ASSERT_EQ(stale.size(), 1u);
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  auto unlocked = StartRewrite(**hold, runs.path(), target, "new", "1:no-locks");
  testsupport::RunResult r = testsupport::FinishBinary(unlocked, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Content(target), "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{stale[0], "f.certs"}));
}

// Threads of one process rewriting one file at the same time: every
// rewrite succeeds, the file ends whole with one of the contents written,
// and no temporary file is left.
TEST(WriteFileAtomicTest, ConcurrentWritersInThreadsAllSucceed) {
  ScratchDir dir;
  const std::string target = dir.Write("f.certs", "old");
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::atomic<int> failed{0};
  std::string first_failure;
  std::mutex mu;
  {
    std::vector<base::Task> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kWrites; ++i) {
          base::Error err = WriteFileAtomic(target, base::Sprintf("writer %d, write %d", t, i), 0600);
          if (!err) continue;
          if (failed.fetch_add(1) == 0) {
            std::lock_guard<std::mutex> l(mu);
            first_failure = err.Message();
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0) << first_failure;
  EXPECT_TRUE(Content(target).starts_with("writer ")) << Content(target);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.certs"});
}

// A write that fails for real (the file size limit: EFBIG) leaves the old
// file and no temporary file, and names the target.
TEST(WriteFileAtomicTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir;
  const std::string target = dir.Write("f.certs", "old");
  const std::string got = InChild(
      [&] {
        base::Error err = WriteFileAtomic(target, std::string(4096, 'n'), 0600);
        return err ? err.Message() : std::string("written");
      },
      static_cast<uid_t>(-1), 1024);
  EXPECT_EQ(got, "write " + target + ": File too large");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.certs"});
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old");
}

// In a folder the writer may not write to, the error names the file and
// says that its folder must be writable; the file is not touched.
TEST(WriteFileAtomicTest, AFolderThatIsNotWritableIsNamed) {
  ScratchDir dir;
  const std::string sub = dir.path() + "/ro";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string target = sub + "/f.certs";
  {
    std::ofstream out(target);
    out << "old";
  }
  chmod(target.c_str(), 0666);
  // The super-user writes anywhere: the write is then made as another user.
  const uid_t as = geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);
  if (as == static_cast<uid_t>(-1)) {
    ASSERT_EQ(chmod(sub.c_str(), 0555), 0);
  } else {
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  }
  const std::string got = InChild([&] {
    base::Error err = WriteFileAtomic(target, "new", 0600);
    return err ? err.Message() : std::string("written");
  }, as);
  chmod(sub.c_str(), 0755);
  EXPECT_EQ(got, "Cannot rewrite '" + target + "': its folder '" + sub + "' must be writable: Permission denied");
  EXPECT_EQ(Names(sub), std::vector<std::string>{"f.certs"});
}

// The super-user rewriting another user's file leaves it that user's.
TEST(WriteFileAtomicTest, TheFileKeepsItsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only the super-user can give a file away";
  ScratchDir dir;
  const std::string target = dir.Write("f.certs", "old");
  ASSERT_EQ(chown(target.c_str(), 65534, 65533), 0);
  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}


// A disk that the leftovers of killed writers fill: the next rewrite needs
// the room they hold, removes them and is done.
TEST(WriteFileAtomicTest, LeftoversThatHoldTheRoomAWriteNeedsAreRemovedFirst) {
  ScratchDir dir;
  const std::string disk = dir.path() + "/disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string block(20 << 10, 'k');
  const std::string target = disk + "/f.certs";
  ASSERT_EQ(WriteFileAtomic(target, block, 0600), nullptr);
  // What a writer killed before its rename leaves: its whole content under
  // a name of the writers' form, unlocked.
  for (const char* name : {".f.certs.tmp-tovu-a1B2c3", ".f.certs.tmp-tovu-Z9y8X7"}) {
    std::ofstream(disk + "/" + name) << block;
  }
  EXPECT_EQ(WriteFileAtomic(target, std::string(20 << 10, 'n'), 0600), nullptr);
  EXPECT_EQ(Content(target), std::string(20 << 10, 'n'));
  EXPECT_EQ(Names(disk), std::vector<std::string>{"f.certs"});
}

}  // namespace
}  // namespace tovu::tools
