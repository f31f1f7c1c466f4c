#include "tools/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tovu::tools
