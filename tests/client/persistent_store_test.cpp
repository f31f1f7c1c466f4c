#include "client/persistent_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/log_test_util.h"
#include "support/temp_dir.h"
#include "support/thread_states.h"
#include "tools/lock_file.h"

namespace tovu {
namespace {

using testsupport::TempDir;

// Counts the openings of the files of a folder (inotify). Each try of the
// file lock opens the lock file once, so the counts show whether and how often
// an operation tried the lock, however fast or slow the machine runs.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // The openings of each file since the last call. The kernel queues an event
  // before open returns, so every opening by a finished operation is there.
  std::map<std::string, int> Take() {
    std::map<std::string, int> opened;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        if (ev->len > 0) ++opened[ev->name];
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return opened;
  }

 private:
  int fd_ = -1;
};

// True when the line is a whole record that a store could have written.
bool WellFormed(const std::string& line) {
  if (line.starts_with("del:")) return line.find(':', 4) == std::string::npos;
  if (!line.starts_with("put:")) return false;
  return line.find(':', 4) != std::string::npos;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Make("tovu-store");
    ASSERT_TRUE(d) << d.error().Message();
    dir_ = std::move(*d);
    journal_ = dir_.File("pstore.db");
    auto s = NewFilePersistentStore(journal_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
  }

  std::string Journal() const {
    auto r = testsupport::ReadFile(journal_);
    return r ? *r : std::string();
  }

  // Runs `body` in a child process and returns its wait status.
  template <class F>
  static pid_t Fork(F body) {
    pid_t pid = fork();
    if (pid == 0) {
      int code = body();
      _exit(code);
    }
    return pid;
  }
  // A child process that takes the store's lock and holds it until it is
  // killed (for 30 s at most); returns once the lock is held, or -1 when
  // the child could not take it.
  pid_t HoldLockInChild() const {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const std::string lock_path = store_->lock_path();
    pid_t holder = Fork([&] {
      tools::LockFile l(lock_path);
      if (l.TryLock()) return 1;
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) return 1;
      sleep(30);
      return 0;
    });
    close(ready[1]);  // a child that ends without the lock leaves an empty pipe
    char c;
    const bool held = holder > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!held && holder > 0) Wait(holder);
    return held ? holder : -1;
  }
  static int Wait(pid_t pid) {
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  }

  TempDir dir_;
  std::string journal_;
  std::shared_ptr<FilePersistentStore> store_;
};

TEST_F(StoreTest, GetReadsTheLastRecordOfAKey) {
  struct Case {
    std::string journal;  // nullopt-like: "<none>" means no file
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"<none>", "k", ""},
      {"put:k:a\nput:k:b\n", "k", "b"},
      {"put:k:a\ndel:k\n", "k", ""},
      {"put:k:a\ndel:k\nput:k:c\n", "k", "c"},
      // Deleting a longer key that begins with k leaves k alone.
      {"put:k:a\ndel:kx\n", "k", "a"},
      {"put:kx:a\n", "k", ""},
      {"put:k:a:b::c\n", "k", "a:b::c"},
      {"put:k:\n", "k", ""},
      {"garbage\nput:k:a\nput:\n\n", "k", "a"},
      // A torn last line (no line feed) is not a record.
      {"put:k:a\nput:k:b", "k", "a"},
      {"put:k:a\ndel:k", "k", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journal);
    ::unlink(journal_.c_str());
    if (c.journal != "<none>") {
      ASSERT_FALSE(dir_.Write("pstore.db", c.journal));
    }
    auto got = store_->Get(c.key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(StoreTest, WritesOneLinePerOperationWithMode0600) {
  ASSERT_FALSE(store_->Put("a", "1"));
  ASSERT_FALSE(store_->Put("b", "x:y"));
  ASSERT_FALSE(store_->Del("a"));
  ASSERT_FALSE(store_->Put("c", ""));
  EXPECT_EQ(Journal(), "put:a:1\nput:b:x:y\ndel:a\nput:c:\n");
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*store_->Get("a"), "");
  EXPECT_EQ(*store_->Get("b"), "x:y");
  EXPECT_EQ(store_->lock_path(), journal_ + ".lock");
}

TEST_F(StoreTest, RelativePathIsTakenFromTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  auto s = NewFilePersistentStore("./sub/../pstore.db");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->path(), journal_);
  EXPECT_EQ((*s)->lock_path(), journal_ + ".lock");
}

TEST_F(StoreTest, RefusesBadKeysAndValuesBeforeTouchingAnything) {
  // Another process holds the lock: a refusal must come at once, not after
  // the lock's time-out.
  const pid_t holder = HoldLockInChild();
  ASSERT_GT(holder, 0);

  // The lock is held by a live process: an operation that tried it would
  // wait about a second and fail with ErrCouldNotGetLock. These are refused
  // before the lock or the journal is even opened.
  OpenWatch opens(dir_.Path());
  EXPECT_EQ(store_->Put("a:b", "v"), ErrInvalidKey);
  EXPECT_EQ(store_->Del("a:b"), ErrInvalidKey);
  EXPECT_EQ(store_->Get("a:b").error(), ErrInvalidKey);
  EXPECT_EQ(store_->Put("a:\nb", "v"), ErrInvalidKey);
  for (std::string bad : {"a\nb", "a\rb", "\n"}) {
    EXPECT_EQ(store_->Put(bad, "v"), ErrLineBreak);
    EXPECT_EQ(store_->Put("k", bad), ErrLineBreak);
    EXPECT_EQ(store_->Del(bad), ErrLineBreak);
    EXPECT_EQ(store_->Get(bad).error(), ErrLineBreak);
  }
  EXPECT_EQ(store_->Put("k", std::string(kMaxJournalLine, 'v')), ErrRecordTooLong);
  EXPECT_EQ(opens.Take(), (std::map<std::string, int>{}));
  EXPECT_EQ(access(journal_.c_str(), F_OK), -1);

  kill(holder, SIGKILL);
  Wait(holder);
}

TEST_F(StoreTest, LongestRecordFitsAndLongerLinesFailTheRead) {
  // "put:k:" + value + "\n" of exactly kMaxJournalLine bytes.
  std::string value(kMaxJournalLine - 7, 'v');
  ASSERT_FALSE(store_->Put("k", value));
  EXPECT_EQ(*store_->Get("k"), value);
  ASSERT_FALSE(dir_.Write("pstore.db", "put:k:" + value + "v\nput:j:1\n"));
  EXPECT_FALSE(store_->Get("j"));
}

TEST_F(StoreTest, TornLastLineIsCutOffByTheNextWrite) {
  ASSERT_FALSE(dir_.Write("pstore.db", "put:a:1\nput:b:2\nput:c:tor"));
  EXPECT_EQ(*store_->Get("c"), "");
  ASSERT_FALSE(store_->Put("d", "4"));
  EXPECT_EQ(Journal(), "put:a:1\nput:b:2\nput:d:4\n");
  EXPECT_EQ(*store_->Get("c"), "");
  EXPECT_EQ(*store_->Get("d"), "4");

  // A journal that is one torn line only.
  ASSERT_FALSE(dir_.Write("pstore.db", std::string(10000, 'x')));
  ASSERT_FALSE(store_->Del("a"));
  EXPECT_EQ(Journal(), "del:a\n");
}

TEST_F(StoreTest, AJournalThatIsALinkIsRefusedAndItsTargetUntouched) {
  // The target ends with a torn line, which a write through the link would
  // cut off.
  const std::string target = dir_.File("elsewhere");
  const std::string content = "not a journal\nput:k:half";
  ASSERT_FALSE(dir_.Write("elsewhere", content));
  ASSERT_EQ(symlink(target.c_str(), journal_.c_str()), 0);
  const std::string want = journal_ + " is a symbolic link; the journal is not opened through a link";

  base::Error put = store_->Put("k", "v");
  ASSERT_TRUE(put);
  EXPECT_EQ(put.Message(), want);
  base::Error del = store_->Del("k");
  ASSERT_TRUE(del);
  EXPECT_EQ(del.Message(), want);
  auto got = store_->Get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), want);

  auto after = testsupport::ReadFile(target);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, content);

  // A dangling link is refused too, and nothing is made at its target.
  ASSERT_EQ(unlink(journal_.c_str()), 0);
  const std::string nowhere = dir_.File("nowhere");
  ASSERT_EQ(symlink(nowhere.c_str(), journal_.c_str()), 0);
  EXPECT_TRUE(store_->Put("k", "v"));
  EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
}

TEST_F(StoreTest, ConcurrentOperationsFromThreads) {
  constexpr int kThreads = 8;
  constexpr int kOps = 150;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOps; ++i) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i % 10);
        std::string value = "v" + std::to_string(i);
        if (store_->Put(key, value) || store_->Put("shared", value)) {
          failures[t] = "put failed";
          return;
        }
        auto got = store_->Get(key);
        if (!got || *got != value) {
          failures[t] = "read back " + (got ? *got : got.error().Message()) + " for " + value;
          return;
        }
        if (i % 7 == 0 && store_->Del(key)) {
          failures[t] = "del failed";
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");

  auto lines = testsupport::SplitLines(Journal());
  for (const auto& l : lines) ASSERT_TRUE(WellFormed(l)) << l;
  for (int t = 0; t < kThreads; ++t) {
    // The last operation on key t-9 was the put of i = 149 (149 % 7 != 0).
    EXPECT_EQ(*store_->Get("t" + std::to_string(t) + "-9"), "v149");
    // i = 140 was the last on key t-0, and 140 % 7 == 0 deleted it.
    EXPECT_EQ(*store_->Get("t" + std::to_string(t) + "-0"), "");
  }
  EXPECT_EQ(*store_->Get("shared"), "v149");
}

TEST_F(StoreTest, TwoProcessesWritingAtOnceLoseNoRecord) {
  constexpr int kWrites = 300;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(Fork([&, p] {
      auto s = NewFilePersistentStore(journal_);
      if (!s) return 2;
      for (int i = 0; i < kWrites; ++i) {
        std::string key = "p" + std::to_string(p) + "-" + std::to_string(i);
        if ((*s)->Put(key, std::string(100 + i % 50, 'a' + static_cast<char>(p)))) return 3;
      }
      return 0;
    }));
  }
  for (pid_t k : kids) {
    int st = Wait(k);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  auto lines = testsupport::SplitLines(Journal());
  ASSERT_EQ(lines.size(), 2u * kWrites);
  for (const auto& l : lines) ASSERT_TRUE(WellFormed(l)) << l;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kWrites; i += 37) {
      auto got = store_->Get("p" + std::to_string(p) + "-" + std::to_string(i));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::string(100 + i % 50, 'a' + static_cast<char>(p)));
    }
  }
}

TEST_F(StoreTest, ProcessKilledWhileWritingLeavesEveryCompleteRecord) {
  pid_t writer = Fork([&] {
    auto s = NewFilePersistentStore(journal_);
    if (!s) return 2;
    for (int i = 0; i < 200000; ++i) {
      if ((*s)->Put("k" + std::to_string(i), "value-" + std::to_string(i) + std::string(i % 300, 'z'))) return 3;
    }
    return 0;
  });
  // Let it write for a while, then kill it wherever it is.
  for (int i = 0; i < 400 && testsupport::SplitLines(Journal()).size() < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(writer, SIGKILL);
  int st = Wait(writer);
  ASSERT_TRUE(WIFSIGNALED(st)) << "the writer ended before it was killed";

  std::string text = Journal();
  auto lines = testsupport::SplitLines(text);
  ASSERT_GE(lines.size(), 1u);
  size_t complete = text.ends_with('\n') ? lines.size() : lines.size() - 1;
  for (size_t i = 0; i < complete; ++i) {
    ASSERT_EQ(lines[i], "put:k" + std::to_string(i) + ":value-" + std::to_string(i) + std::string(i % 300, 'z'));
  }
  // The lock of the dead writer is free at once: each read takes it at the
  // first try.
  OpenWatch opens(dir_.Path());
  for (size_t i = 0; i < complete; i += complete / 10 + 1) {
    auto got = store_->Get("k" + std::to_string(i));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, "value-" + std::to_string(i) + std::string(i % 300, 'z'));
    EXPECT_EQ(opens.Take()["pstore.db.lock"], 1) << i;
  }
  ASSERT_FALSE(store_->Put("after", "1"));
  EXPECT_EQ(*store_->Get("after"), "1");
}

TEST_F(StoreTest, LockHeldByALiveProcessTimesOut) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  std::string lock_path = store_->lock_path();
  pid_t holder = Fork([&] {
    tools::LockFile l(lock_path);
    if (l.TryLock()) return 1;
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) return 1;
    if (read(release[0], &c, 1) != 1) return 1;
    return l.Unlock() ? 1 : 0;
  });
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->Put("k", "v"), ErrCouldNotGetLock);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(store_->Get("k").error(), ErrCouldNotGetLock);

  // Released while an operation waits: the operation goes through.
  testsupport::ThreadMark waiting;
  waiting.Here();
  std::thread releaser([&] {
    EXPECT_TRUE(waiting.WaitAsleep());
    char r = 'r';
    EXPECT_EQ(write(release[1], &r, 1), 1);
  });
  EXPECT_FALSE(store_->Put("k", "v"));
  releaser.join();
  int st = Wait(holder);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(*store_->Get("k"), "v");
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(StoreTest, LockLeftByADeadOrUnrelatedProcessIsTakenOver) {
  // A holder killed while it holds the lock.
  const std::string lock_path = store_->lock_path();
  const pid_t holder = HoldLockInChild();
  ASSERT_GT(holder, 0);
  kill(holder, SIGKILL);
  Wait(holder);
  auto left = testsupport::ReadFile(lock_path);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::to_string(holder) + "\n");
  OpenWatch opens(dir_.Path());
  EXPECT_FALSE(store_->Put("k", "1"));
  EXPECT_EQ(opens.Take()["pstore.db.lock"], 1);  // taken at the first try

  // A lock file naming a process that runs (this one's parent, say) but
  // holds no lock: the identifier alone keeps nothing.
  ASSERT_FALSE(dir_.Write("pstore.db.lock", std::to_string(getppid()) + "\n"));
  opens.Take();
  EXPECT_FALSE(store_->Put("k", "2"));
  EXPECT_EQ(opens.Take()["pstore.db.lock"], 1);
  EXPECT_EQ(*store_->Get("k"), "2");
}

TEST_F(StoreTest, FileSystemFailuresAreReturned) {
  auto s = NewFilePersistentStore(dir_.File("missing-dir/pstore.db"));
  ASSERT_TRUE(s);
  base::Error err = (*s)->Put("k", "v");
  ASSERT_TRUE(err);
  EXPECT_NE(err, ErrCouldNotGetLock);
  EXPECT_NE(err.Message().find("missing-dir/pstore.db.lock"), std::string::npos) << err.Message();

  // The journal path is a directory.
  ASSERT_EQ(mkdir(dir_.File("dir.db").c_str(), 0700), 0);
  auto d = NewFilePersistentStore(dir_.File("dir.db"));
  ASSERT_TRUE(d);
  EXPECT_TRUE((*d)->Put("k", "v"));
  EXPECT_FALSE((*d)->Get("k"));
}

}  // namespace
}  // namespace tovu
