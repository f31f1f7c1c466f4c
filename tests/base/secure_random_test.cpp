/*
 * Checks that SecureRandom fills the buffers it is given and does not hand out the same bytes
 * twice across refills, threads and a fork. Most tests draw 16-byte blocks through MustDraw and
 * collect them in a set, where a failed insertion reveals a repeat. With 128 random bits a chance
 * repeat is negligible, so a duplicate points to reused state.
 */
#include "base/secure_random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace tovu::base {
namespace {

using Draw = std::array<uint8_t, 16>;

Draw MustDraw() {
  Draw d{};
  Error err = SecureRandom(d.data(), d.size());
  // A fatal ASSERT needs a function returning void, so a failure is recorded here and the draw is
  // still returned.
  EXPECT_FALSE(err) << err.Message();
  return d;
}

TEST(SecureRandomTest, DrawsAcrossManyRefillsAreAllDifferent) {
  // 2000 draws of 16 bytes go through the process-wide block several times.
  std::set<Draw> seen;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(seen.insert(MustDraw()).second) << "draw " << i << " repeated";
}

TEST(SecureRandomTest, SizesAroundTheDirectLimitAreFilled) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4096},
                   size_t{3} << 20}) {
    std::vector<uint8_t> a(n, 0), b(n, 0);
    ASSERT_FALSE(SecureRandom(a.data(), n));
    ASSERT_FALSE(SecureRandom(b.data(), n));
    // Short draws can match by chance, one time in 256 for a single byte, so only longer ones are
    // compared.
    if (n >= 16) {
      EXPECT_NE(a, b) << n;
    }
    if (n >= 1024) {
      // Every 64 KiB part of a large draw is written, not only the first.
      for (size_t at = 0; at + 64 <= n; at += 65536) {
        EXPECT_NE(std::vector<uint8_t>(a.begin() + at, a.begin() + at + 64), std::vector<uint8_t>(64, 0))
            << n << " at " << at;
      }
    }
  }
}

TEST(SecureRandomTest, AForkedChildDoesNotRepeatItsParent) {
  MustDraw();  // the block is filled and partly used before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Draw d{};
    bool ok = !SecureRandom(d.data(), d.size());
    ok = ok && write(fds[1], d.data(), d.size()) == static_cast<ssize_t>(d.size());
    // _exit leaves the child at once, without running the rest of the test or flushing output
    // buffers copied from the parent.
    _exit(ok ? 0 : 1);
  }
  // While the parent held its own write end open, read would never report end of file, and a child
  // that failed before writing would leave the loop below waiting forever.
  close(fds[1]);
  const Draw mine = MustDraw();
  Draw child{};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(child.size())) {
    ssize_t n = read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += n;
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(child.size()));
  EXPECT_NE(mine, child) << "the child handed out the parent's next bytes";
}

TEST(SecureRandomTest, ConcurrentDrawsAreAllDifferent) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // The outer vector has its full size before the threads start and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<Draw>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(MustDraw());
    });
  }
  for (auto& th : threads) th.join();
  std::set<Draw> seen;
  for (const auto& v : got) {
    for (const Draw& d : v) EXPECT_TRUE(seen.insert(d).second);
  }
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace tovu::base
