#include "tools/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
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

// A rewrite replaces the file whole with mode 0600 and removes what earlier
// rewrites of that file left when they were killed before their rename;
// other files' leftovers and look-alikes stay.
TEST(WriteFileAtomicTest, ReplacesTheFileAndRemovesItsOwnLeftovers) {
  ScratchDir dir;
  const std::string target = dir.Write("f.certs", "old");
  chmod(target.c_str(), 0644);
  const std::vector<std::string> stale = {".f.certs.tmp-abc123", ".f.certs.tmp-ZZZZZZ"};
  const std::vector<std::string> kept = {".f.certs.tmp-abc12", ".f.certs.tmp-abc1234", "f.certs.tmp-abc123",
                                         ".g.certs.tmp-abc123", ".f.certs.tmp-ab_123"};
  for (const auto& n : stale) dir.Write(n, "secret");
  for (const auto& n : kept) dir.Write(n, "x");
  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  EXPECT_EQ(ModeOf(target), 0600u);
  std::vector<std::string> want = kept;
  want.push_back("f.certs");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(dir.path()), want);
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

}  // namespace
}  // namespace tovu::tools
