#include "client/persistent_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/run_binary.h"
#include "record/uuid.h"
#include "support/log_test_util.h"
#include "support/preload/rewrite_hold.h"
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

// What a journal says: each key that has a value, with that value. The last
// "put:" line of a key sets it, a "del:" line of exactly the key clears it,
// a torn last line says nothing.
std::map<std::string, std::string> Replay(const std::string& text) {
  std::map<std::string, std::string> live;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string line = text.substr(pos, nl - pos);
    if (line.starts_with("put:") && line.find(':', 4) != std::string::npos) {
      const size_t colon = line.find(':', 4);
      live[line.substr(4, colon - 4)] = line.substr(colon + 1);
    } else if (line.starts_with("del:")) {
      live.erase(line.substr(4));
    }
  }
  return live;
}

// The names in a folder besides "." and "..".
std::set<std::string> FolderNames(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  closedir(d);
  return names;
}

// A text's size and a hash of it, made of the hashes of its 64 KiB blocks.
struct Digest {
  static constexpr size_t kBlock = 65536;
  size_t size = 0;
  size_t hash = 0;
  void AddBlock(std::string_view block) {
    hash = hash * 1099511628211ull + std::hash<std::string_view>{}(block);
    size += block.size();
  }
  bool operator==(const Digest&) const = default;
};
Digest DigestOf(std::string_view text) {
  Digest d;
  for (size_t at = 0; at < text.size(); at += Digest::kBlock) d.AddBlock(text.substr(at, Digest::kBlock));
  return d;
}
// The digest of a file, read through one small buffer: a test that forks
// often keeps the memory it touches small, since after a fork each first
// write to a page costs a fault (and a sanitizer writes its shadow of what
// is read too).
Digest DigestOfFile(const std::string& path) {
  Digest d;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return d;
  char buf[Digest::kBlock];
  for (;;) {
    size_t got = 0;
    for (ssize_t n; got < sizeof buf && (n = read(fd, buf + got, sizeof buf - got)) > 0;) got += static_cast<size_t>(n);
    if (got == 0) break;
    d.AddBlock(std::string_view(buf, got));
  }
  close(fd);
  return d;
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A journal key and value as the processing-end delivery writes them: the
// actor's ID, the process ID and the node ID, and the status name.
struct Result {
  std::string key;
  std::string status;
};
Result MakeResult(int i) {
  static const std::string actor = record::UUIDV4()->String();
  return {actor + "/" + record::UUIDV4()->String() + "/node-" + std::to_string(i % 7) + "/processingend",
          i % 5 == 0 ? "ERROR" : "SUCCESS"};
}

// Lines of delivered results ("put:" then "del:") up to at least `bytes`,
// with `live` results left undelivered among them; `want` gets those.
std::string DeadJournal(size_t bytes, int live, std::map<std::string, std::string>& want) {
  std::string text;
  std::vector<Result> kept;
  for (int i = 0; static_cast<int>(kept.size()) < live || text.size() < bytes; ++i) {
    Result r = MakeResult(i);
    text += "put:" + r.key + ":" + r.status + "\n";
    if (i % 97 == 0 && static_cast<int>(kept.size()) < live) {
      kept.push_back(r);
    } else {
      text += "del:" + r.key + "\n";
    }
  }
  for (const auto& r : kept) want[r.key] = r.status;
  return text;
}

// Runs a store operation again while it is refused with ErrCouldNotGetLock
// (30 times at most). Writers in several processes can keep one of them from
// the lock file for more than its one-second wait (the lock is not fair, and
// a loaded machine makes that likely); such a refusal is reported, not a lost
// record, so tests about lost records try again.
template <class Op>
base::Error Retried(Op op) {
  base::Error err = op();
  for (int i = 0; i < 30 && err == ErrCouldNotGetLock; ++i) err = op();
  return err;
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
        if (Retried([&] { return (*s)->Put(key, std::string(100 + i % 50, 'a' + static_cast<char>(p))); })) return 3;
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
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::SplitLines(Journal()).size() >= 200; }));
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

TEST_F(StoreTest, DeliveredResultsLeaveASmallJournalOfTheUndelivered) {
  // Results delivered in the order of their ends, a few at a time behind the
  // newest; one in 500 stays undelivered for good and one in 61 is delivered
  // only at the end, as after a long loss of the bus.
  constexpr int kResults = 100000;
  std::deque<Result> in_flight;
  std::vector<Result> late;
  std::map<std::string, std::string> undelivered;
  off_t largest = 0;
  auto deliver = [&](const Result& r) {
    base::Error err = store_->Del(r.key);
    largest = std::max(largest, FileSize(journal_));
    return err;
  };
  for (int i = 0; i < kResults; ++i) {
    Result r = MakeResult(i);
    ASSERT_FALSE(store_->Put(r.key, r.status));
    largest = std::max(largest, FileSize(journal_));
    if (i % 500 == 0) {
      undelivered[r.key] = r.status;
    } else if (i % 61 == 0) {
      late.push_back(r);
    } else {
      in_flight.push_back(r);
    }
    if (in_flight.size() > 8) {
      ASSERT_FALSE(deliver(in_flight.front()));
      in_flight.pop_front();
    }
  }
  for (const auto& r : late) ASSERT_FALSE(deliver(r));
  for (int i = 0; i < 3; ++i) {  // three stay in flight
    ASSERT_FALSE(deliver(in_flight.front()));
    in_flight.pop_front();
  }
  for (const auto& r : in_flight) undelivered[r.key] = r.status;

  EXPECT_LE(largest, static_cast<off_t>(kCompactAbove));
  const std::string text = Journal();
  EXPECT_LT(text.size(), kCompactAbove);
  EXPECT_EQ(Replay(text), undelivered);
  for (const auto& [key, status] : undelivered) EXPECT_EQ(*store_->Get(key), status);
  for (size_t i = 0; i < late.size(); i += 100) EXPECT_EQ(*store_->Get(late[i].key), "");
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FolderNames(dir_.Path()), (std::set<std::string>{"pstore.db", "pstore.db.lock"}));
}

TEST_F(StoreTest, CompactionKeepsWhatEveryKeySays) {
  // Every kind of line, then enough dead ones to pass the bound, then a torn
  // line; the write that follows compacts.
  const std::string head =
      "put:a:1\nput:b:x:y::z\nput:a:2\ndel:b\nput:c:\nput:d:old\ngarbage\nput:nokey\n\nput:e:5\n"
      "del:ex\ndel:d\nput:d:new\nput:f:6\ndel:f\ndel:neverput\nput:b:back\n";
  std::map<std::string, std::string> kept;
  std::string text = head + DeadJournal(kCompactAbove, 3, kept) + "put:g:torn";
  ASSERT_FALSE(dir_.Write("pstore.db", text));
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "ex", "f", "g", "h", "nokey", "neverput"};
  std::map<std::string, std::string> before;
  for (const auto& k : keys) before[k] = *store_->Get(k);

  ASSERT_FALSE(store_->Put("h", "8"));
  std::string want = "put:a:2\nput:c:\nput:e:5\nput:d:new\nput:b:back\n";
  for (const auto& line : testsupport::SplitLines(text)) {
    if (line.starts_with("put:") && kept.count(line.substr(4, line.find(':', 4) - 4)) == 1) want += line + "\n";
  }
  want += "put:h:8\n";
  EXPECT_EQ(Journal(), want);
  before["h"] = "8";
  for (const auto& k : keys) EXPECT_EQ(*store_->Get(k), before[k]) << k;
  for (const auto& [key, status] : kept) EXPECT_EQ(*store_->Get(key), status);
  struct stat st;
  ASSERT_EQ(stat(journal_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, CompactsOnlyPastTheBoundAndWhenMostOfTheJournalIsDead) {
  struct Case {
    const char* name;
    size_t dead;  // bytes of delivered results
    size_t live;  // bytes of live records after them
    bool compacted;
  };
  const Case cases[] = {
      {"small and all dead", kCompactAbove - 4096, 0, false},
      {"large and all dead", kCompactAbove + 4096, 0, true},
      {"large, half of it live", kCompactAbove / 2, kCompactAbove / 2 + 4096, false},
      {"large, a third live", 2 * kCompactAbove / 3, kCompactAbove / 3 + 4096, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A journal of its own, which no store of this process has looked at.
    const std::string path = dir_.File("case" + std::to_string(++n) + ".db");
    std::map<std::string, std::string> none;
    std::string text = c.dead > 0 ? DeadJournal(c.dead, 0, none) : "";
    std::string live;
    for (int i = 0; live.size() < c.live; ++i) live += "put:live" + std::to_string(i) + ":" + std::string(200, 'v') + "\n";
    ASSERT_FALSE(dir_.Write("case" + std::to_string(n) + ".db", text + live));
    auto s = NewFilePersistentStore(path);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->Put("k", "v"));
    auto got = testsupport::ReadFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (c.compacted ? live : text + live) + "put:k:v\n");
  }
}

#ifndef TOVU_REWRITE_FILE_BIN
#error "TOVU_REWRITE_FILE_BIN must name the program that rewrites one file"
#endif
#ifndef TOVU_REWRITE_FAULT_LIB
#error "TOVU_REWRITE_FAULT_LIB must name the preloaded fault library"
#endif

// A rewrite of the journal `path` with `content` as a compaction makes it,
// by a process of its own under the fault `fault` of the preloaded library;
// its streams go through files in `runs`, another folder than the journal's.
testsupport::StartedBinary StartJournalRewrite(const testsupport::RewriteHold& hold, const std::string& runs,
                                        const std::string& path, const std::string& content,
                                        const std::string& fault) {
  return testsupport::StartRewriteProcess(TOVU_REWRITE_FILE_BIN, hold, runs, path, content, fault);
}

// The leftovers of compactions cut short (the process killed before its
// rename) go, at the opening of a store and at the next compaction; files of
// similar names that no rewrite made stay, and are never read.
TEST_F(StoreTest, LeftoversOfACompactionCutShortAreRemoved) {
  const std::vector<std::string> look_alikes = {
      ".pstore.db.tmp-v1.bak", ".pstore.db.tmp-a1B2c3", ".pstore.db.tmp-zzzzzz", ".pstore.db.tmp-a1B2c",
      ".pstore.db.tmp-a1B2c3d", "pstore.db.tmp-a1B2c3", ".pstore.dbx.tmp-a1B2c3", ".config.yaml.tmp-a1B2c3",
      ".pstore.db.tmp-tovu-a1B2c", ".pstore.db.tmp-tovu-a1B2c3d", ".pstore.db.tmp-tovu-a1.2c3",
  };
  auto runs = TempDir::Make("tovu-store-runs");
  ASSERT_TRUE(runs) << runs.error().Message();
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  // Look-alikes, and two compactions killed before their rename; the names
  // that these left.
  auto plant = [&] {
    const std::set<std::string> before = FolderNames(dir_.Path());
    for (const auto& n : look_alikes) EXPECT_FALSE(dir_.Write(n, "put:planted:1\n"));
    for (int i = 0; i < 2; ++i) {
      auto killed = StartJournalRewrite(**hold, runs->Path(), journal_, "put:planted:1\n", "1:kill");
      testsupport::RunResult r = testsupport::FinishBinary(killed, std::chrono::seconds(60));
      EXPECT_EQ(r.signal, SIGKILL) << r.err;
    }
    std::set<std::string> left;
    for (const auto& n : FolderNames(dir_.Path())) {
      if (!before.contains(n) && std::find(look_alikes.begin(), look_alikes.end(), n) == look_alikes.end()) {
        left.insert(n);
      }
    }
    EXPECT_EQ(left.size(), 2u);
    return left;
  };
  auto check = [&](const char* when, const std::set<std::string>& stale) {
    SCOPED_TRACE(when);
    const auto names = FolderNames(dir_.Path());
    for (const auto& n : look_alikes) EXPECT_EQ(names.count(n), 1u) << n;
    for (const auto& n : stale) EXPECT_EQ(names.count(n), 0u) << n;
  };
  ASSERT_FALSE(dir_.Write("pstore.db", "put:k:1\n"));
  const std::set<std::string> at_open = plant();
  ASSERT_TRUE(NewFilePersistentStore(journal_));
  check("at open", at_open);
  EXPECT_EQ(*store_->Get("planted"), "");

  // Left after the store was made: the next compaction removes them.
  for (const auto& n : look_alikes) std::filesystem::remove(dir_.File(n));
  const std::set<std::string> later = plant();
  std::map<std::string, std::string> want;
  ASSERT_FALSE(dir_.Write("pstore.db", DeadJournal(kCompactAbove, 2, want)));
  ASSERT_FALSE(store_->Put("k", "2"));
  check("at compaction", later);
  want["k"] = "2";
  EXPECT_EQ(Replay(Journal()), want);

  // A folder without leftovers is left alone by the opening: no lock file.
  auto other = TempDir::Make("tovu-store");
  ASSERT_TRUE(other);
  ASSERT_TRUE(NewFilePersistentStore(other->File("pstore.db")));
  EXPECT_EQ(FolderNames(other->Path()), std::set<std::string>{});
}

// A rewrite of the journal by another process, held after its write, keeps
// its temporary file through the sweeps of a store's opening and of a
// compaction, and completes its rename once let go.
TEST_F(StoreTest, ARewriteHeldByAnotherProcessKeepsItsTemporaryFile) {
  auto runs = TempDir::Make("tovu-store-runs");
  ASSERT_TRUE(runs) << runs.error().Message();
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  ASSERT_FALSE(dir_.Write("pstore.db", "put:k:1\n"));
  auto held = StartJournalRewrite(**hold, runs->Path(), journal_, "put:held:1\n", "1:hold-rename");
  ASSERT_GT(held.pid, 0);
  ASSERT_TRUE((*hold)->WaitReached(std::chrono::seconds(60))) << held.ErrSoFar();
  ASSERT_EQ(FolderNames(dir_.Path()).size(), 2u);
  ASSERT_TRUE(NewFilePersistentStore(journal_));
  std::map<std::string, std::string> want;
  ASSERT_FALSE(dir_.Write("pstore.db", DeadJournal(kCompactAbove, 2, want)));
  ASSERT_FALSE(store_->Put("k", "2"));
  ASSERT_LT(Journal().size(), kCompactAbove);  // compacted
  (*hold)->Release();
  testsupport::RunResult r = testsupport::FinishBinary(held, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Journal(), "put:held:1\n");
  EXPECT_EQ(*store_->Get("held"), "1");
}

// A symbolic link put at the journal's path while a compaction reads the
// journal is replaced by the compacted journal; the file it names is not
// written.
TEST_F(StoreTest, ACompactionReplacesALinkPutAtTheJournalsPath) {
  auto runs = TempDir::Make("tovu-store-runs");
  ASSERT_TRUE(runs) << runs.error().Message();
  auto elsewhere = TempDir::Make("tovu-store-elsewhere");
  ASSERT_TRUE(elsewhere) << elsewhere.error().Message();
  const std::string victim = elsewhere->File("victim");
  ASSERT_FALSE(elsewhere->Write("victim", "precious\n"));
  auto hold = testsupport::RewriteHold::Make(TOVU_REWRITE_FAULT_LIB);
  ASSERT_TRUE(hold) << hold.error().Message();
  std::map<std::string, std::string> want;
  ASSERT_FALSE(dir_.Write("pstore.db", DeadJournal(kCompactAbove, 2, want)));
  // A live writer's temporary file beside the journal: the sweeps of the
  // other process try its lock, the first at the store's opening, the
  // second in the compaction once the journal is read, and stops there.
  const std::string live = dir_.File(".pstore.db.tmp-tovu-Live01");
  const int fd = open(live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct flock exclusive {};
  exclusive.l_type = F_WRLCK;
  exclusive.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &exclusive), 0);
  testsupport::RunSpec spec;
  spec.args = {"--journal-put", journal_, "k", "2"};
  spec.dir = runs->Path();
  spec.env = (*hold)->Env("2:hold-sweep");
  auto compacting = testsupport::StartBinary(TOVU_REWRITE_FILE_BIN, spec);
  ASSERT_GT(compacting.pid, 0);
  ASSERT_TRUE((*hold)->WaitReached(std::chrono::seconds(60))) << compacting.ErrSoFar();
  ASSERT_EQ(symlink(victim.c_str(), dir_.File("link").c_str()), 0);
  ASSERT_EQ(rename(dir_.File("link").c_str(), journal_.c_str()), 0);
  (*hold)->Release();
  testsupport::RunResult r = testsupport::FinishBinary(compacting, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  close(fd);
  EXPECT_EQ(*testsupport::ReadFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(lstat(journal_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  want["k"] = "2";
  EXPECT_EQ(Replay(Journal()), want);
}

TEST_F(StoreTest, WritersInThreadsAndProcessesLoseNothingToCompactions) {
  // Two processes, each with two threads writing through stores of their
  // own on the same journal. Delivered results carry large values, so the
  // journal passes the bound every few dozen records and compactions run
  // while the other writers wait for the locks.
  constexpr int kResults = 150;
  auto key = [](int p, int t, int i) { return "p" + std::to_string(p) + "t" + std::to_string(t) + "-" + std::to_string(i); };
  auto kept = [](int i) { return i % 10 == 0; };
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(Fork([&, p] {
      std::atomic<int> failed = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          auto s = NewFilePersistentStore(journal_);
          if (!s) {
            failed = 2;
            return;
          }
          for (int i = 0; i < kResults; ++i) {
            const std::string k = key(p, t, i);
            const std::string value = kept(i) ? "kept" : std::string(20000, 'a' + static_cast<char>(i % 26));
            if (Retried([&] { return (*s)->Put(k, value); })) failed = 3;
            if (!kept(i) && Retried([&] { return (*s)->Del(k); })) failed = 4;
          }
        });
      }
      for (auto& th : threads) th.join();
      return failed.load();
    }));
  }
  for (pid_t k : kids) {
    int st = Wait(k);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  std::map<std::string, std::string> want;
  for (int p = 0; p < 2; ++p) {
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < kResults; ++i) {
        if (kept(i)) want[key(p, t, i)] = "kept";
      }
    }
  }
  const std::string text = Journal();
  EXPECT_EQ(Replay(text), want);
  // 12 MB were written: only compactions keep it near the bound.
  EXPECT_LE(text.size(), kCompactAbove + 32768);
  for (const auto& l : testsupport::SplitLines(text)) ASSERT_TRUE(WellFormed(l)) << l.substr(0, 80);
}

TEST_F(StoreTest, CompactionKilledAtAnyPointLeavesTheOldOrTheNewJournal) {
  std::map<std::string, std::string> want;
  const std::string old = DeadJournal(kCompactAbove + 65536, 400, want);
  const std::string put = "put:trigger:SUCCESS\n";
  std::string compacted;
  for (const auto& line : testsupport::SplitLines(old)) {
    if (line.starts_with("put:") && want.count(line.substr(4, line.find(':', 4) - 4)) == 1) compacted += line + "\n";
  }
  compacted += put;
  const Digest states[3] = {DigestOf(old), DigestOf(old + put), DigestOf(compacted)};

  // How long one compaction takes here, from the write to its end.
  ASSERT_FALSE(dir_.Write("pstore.db", old));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(store_->Put("trigger", "SUCCESS"));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(Journal(), compacted);

  // Each kill comes at a random moment up to `limit` after the child's
  // signal. The limit shrinks after a kill that came too late (the
  // compaction had ended) and grows after one that came before it ended, so
  // the kills keep landing across the compaction however fast the disk is
  // at the moment.
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  long limit = std::max<long>(took.count(), 100);
  int outcomes[3] = {0, 0, 0};  // how many kills left each of the states: old, old with the write, compacted
  int with_leftover = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_FALSE(dir_.Write("pstore.db", old));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = Fork([&] {
      auto s = NewFilePersistentStore(journal_);
      if (!s) return 2;
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) return 2;
      if ((*s)->Put("trigger", "SUCCESS")) return 3;
      pause();  // until killed
      return 0;
    });
    ASSERT_GT(child, 0);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, limit)(rng)));
    kill(child, SIGKILL);
    const int st = Wait(child);
    ASSERT_TRUE(WIFSIGNALED(st)) << st;

    const bool leftover = FolderNames(dir_.Path()).size() > 2;
    with_leftover += leftover;
    const Digest now = DigestOfFile(journal_);
    int outcome = 0;
    while (outcome < 3 && !(now == states[outcome])) ++outcome;
    ASSERT_LT(outcome, 3) << "a journal neither old nor new, of " << FileSize(journal_) << " bytes";
    ++outcomes[outcome];
    limit = outcome == 2 ? std::max<long>(limit * 3 / 4, 20) : std::min<long>(limit * 5 / 4 + 1, 10000000);
    // Opened again: no leftover stays, and the journal works (a read and a
    // write, which compacts the journal again and takes a while, after the
    // rounds that left a temporary file and after the last).
    auto s = NewFilePersistentStore(journal_);
    ASSERT_TRUE(s);
    EXPECT_EQ(FolderNames(dir_.Path()), (std::set<std::string>{"pstore.db", "pstore.db.lock"}));
    if (leftover || round == kRounds - 1) {
      EXPECT_EQ(*(*s)->Get(want.begin()->first), want.begin()->second);
      ASSERT_FALSE((*s)->Put("after", "1"));
      EXPECT_EQ(*(*s)->Get("after"), "1");
      EXPECT_EQ(Replay(Journal()).size(), want.size() + (outcome == 0 ? 1 : 2));
    }
  }
  std::printf("kills: %d before the write, %d after it, %d after the compaction; %d left a temporary file\n",
              outcomes[0], outcomes[1], outcomes[2], with_leftover);
  // Kills came both before and after the compaction's end.
  EXPECT_GT(outcomes[0] + outcomes[1], 0);
  EXPECT_GT(outcomes[2], 0);
}

// A tmpfs mounted for one test, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) {
    const std::string opts = std::string("size=") + size + ",mode=0700";
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
    dir_ = dir;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  size_t Free() const {
    struct statvfs v;
    return statvfs(dir_.c_str(), &v) == 0 ? v.f_bavail * v.f_bsize : 0;
  }

 private:
  bool mounted_ = false;
  std::string why_;
  std::string dir_;
};

TEST_F(StoreTest, DiskFullDuringCompactionLeavesTheJournalWorking) {
  const std::string dir = dir_.File("disk");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  SmallDisk disk(dir, "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  const std::string journal = dir + "/pstore.db";
  std::map<std::string, std::string> want;
  std::string old = DeadJournal(kCompactAbove, 0, want);
  // 100 kB of live records: more than the disk will have left.
  for (int i = 0; i < 400; ++i) {
    const std::string k = "live" + std::to_string(i);
    want[k] = std::string(250, 'v');
    old += "put:" + k + ":" + want[k] + "\n";
  }
  {
    FILE* f = fopen(journal.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(old.data(), 1, old.size(), f), old.size());
    ASSERT_EQ(fclose(f), 0);
  }
  // Fill the disk up to 16 kB.
  const std::string filler = dir + "/filler";
  {
    FILE* f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(disk.Free() - 16384, 'f');
    ASSERT_EQ(fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(fclose(f), 0);
  }
  auto s = NewFilePersistentStore(journal);
  ASSERT_TRUE(s);
  auto& store = **s;

  // The write goes in, the compaction cannot, and the journal is whole.
  ASSERT_FALSE(store.Put("k", "1"));
  want["k"] = "1";
  auto text = testsupport::ReadFile(journal);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, old + "put:k:1\n");
  EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"filler", "pstore.db", "pstore.db.lock"}));
  ASSERT_FALSE(store.Del("k"));
  want.erase("k");
  EXPECT_EQ(*store.Get("live7"), want["live7"]);

  // With room again, the journal is compacted once it has grown by the
  // retry step.
  ASSERT_EQ(unlink(filler.c_str()), 0);
  int writes = 0;
  while (FileSize(journal) > static_cast<off_t>(kCompactAbove) && writes < 1000) {
    ASSERT_FALSE(store.Put("churn", std::string(500, 'x')));
    ASSERT_FALSE(store.Del("churn"));
    writes += 2;
  }
  EXPECT_LE(FileSize(journal), static_cast<off_t>(kCompactAbove));
  text = testsupport::ReadFile(journal);
  ASSERT_TRUE(text);
  EXPECT_EQ(Replay(*text), want);
  EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"pstore.db", "pstore.db.lock"}));
}

}  // namespace
}  // namespace tovu
