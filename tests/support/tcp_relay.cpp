#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>

#include "base/format.h"
#include "support/nats_server.h"

namespace tovu::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

enum Op : int { kFreeze, kThaw, kCut, kStop, kFreezeOne, kThawOne, kPace, kDelay };

constexpr std::size_t kChunk = 64 << 10;  // most bytes a read takes
constexpr std::size_t kSlack = 4 << 10;   // what a paced flow holds beyond a burst

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The kernel doubles what it is given (for its bookkeeping), and reports that.
void SetReceiveBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

// A connected socket to 127.0.0.1:port, or -1; with `rcvbuf` > 0, its
// receive buffer is set to that before the handshake offers a window.
int ConnectLocal(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) SetReceiveBuffer(fd, rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// How one direction is shaped.
struct Shape {
  bool frozen = false;
  std::size_t rate = 0;  // bytes a second, 0: no limit
  std::chrono::milliseconds delay{0};

  std::size_t Burst() const { return std::max<std::size_t>(rate / 20, 1); }
  // Most bytes a flow holds before it stops reading its source.
  std::size_t Hold() const {
    if (delay.count() > 0) return TcpRelay::kLineLimit;
    return rate > 0 ? Burst() + kSlack : kChunk;
  }
  // The relay's receive buffer of a paced source (0: the system's).
  int ReceiveBuffer() const {
    return rate > 0 ? static_cast<int>(std::min<std::size_t>(std::max(Burst(), kSlack), INT_MAX / 2)) : 0;
  }
};

// Bytes read together, and when they may be written.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction of a relayed connection: what was read from `from` and is
// not written to `to` yet.
struct Flow {
  int from = -1;
  int to = -1;
  std::deque<Chunk> line;  // oldest first
  std::size_t off = 0;     // of line.front(), written already
  std::size_t held = 0;    // bytes in the line, less `off`
  double credit = 0;       // paced: bytes it may write now
  Clock::time_point credited{};
  bool ended = false;  // the source closed: over once the line is empty

  // How many bytes it may write at `now` (0: none); when none, brings
  // `next` forward to when it may, if time alone will tell.
  std::size_t Allowed(const Shape& s, Clock::time_point now, Clock::time_point& next) {
    if (s.frozen || line.empty()) return 0;
    if (line.front().due > now) {
      next = std::min(next, line.front().due);
      return 0;
    }
    if (s.rate == 0) return SIZE_MAX;
    const double burst = static_cast<double>(s.Burst());
    const double elapsed = std::chrono::duration<double>(now - credited).count();
    credit = std::min(burst, credit + static_cast<double>(s.rate) * elapsed);
    credited = now;
    // Waits for a whole burst rather than writing a few bytes at a time.
    const double want = std::min(burst, static_cast<double>(line.front().bytes.size() - off));
    if (credit >= want) return static_cast<std::size_t>(credit);
    const std::chrono::duration<double> wait((want - credit) / static_cast<double>(s.rate));
    next = std::min(next, now + std::chrono::ceil<Clock::duration>(wait));
    return 0;
  }

  // Reads what it may still hold; the bytes read (0 at the end or when
  // none waited), or -1 when the source failed.
  ssize_t Read(const Shape& s, Clock::time_point now, std::vector<char>& chunk) {
    ssize_t n = read(from, chunk.data(), std::min(chunk.size(), s.Hold() - held));
    if (n < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
    if (n == 0) {
      ended = true;
      return 0;
    }
    line.push_back({now + s.delay, std::string(chunk.data(), static_cast<std::size_t>(n))});
    held += static_cast<std::size_t>(n);
    return n;
  }

  // Writes what is due and allowed, until the destination is full; false
  // when it failed.
  bool Write(const Shape& s, Clock::time_point now, std::atomic<std::size_t>& carried) {
    Clock::time_point unused = Clock::time_point::max();
    for (std::size_t allowed; (allowed = Allowed(s, now, unused)) > 0;) {
      const std::string& bytes = line.front().bytes;
      const std::size_t len = std::min(allowed, bytes.size() - off);
      ssize_t n = send(to, bytes.data() + off, len, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      const auto sent = static_cast<std::size_t>(n);
      off += sent;
      held -= sent;
      if (s.rate > 0) credit -= static_cast<double>(sent);
      carried.fetch_add(sent, std::memory_order_relaxed);
      if (off == bytes.size()) {
        line.pop_front();
        off = 0;
      }
      if (sent < len) break;
    }
    return true;
  }
};

struct Relayed {
  Flow flows[2];  // by Direction: [kUp] client to target, [kDown] target to client
  std::size_t record = 0;  // index into Shared::records, or SIZE_MAX
  bool dead = false;
};

}  // namespace

struct TcpRelay::Shared {
  struct Command {
    uint64_t seq;
    int op;   // an Op
    int dir;  // a Direction
    uint64_t value;
  };

  int listen_fd = -1;
  int wake_fd = -1;
  int target_port = 0;
  int default_rcvbuf = 0;  // the listener's receive buffer as it came
  TcpRelayOptions opts;
  std::atomic<std::size_t> carried[2] = {0, 0};

  std::mutex mu;
  std::condition_variable applied_cv;
  std::deque<Command> commands;      // guarded by mu
  uint64_t issued = 0;               // guarded by mu
  uint64_t applied = 0;              // guarded by mu
  int accepted = 0;                  // guarded by mu
  std::vector<std::string> records;  // guarded by mu

  ~Shared() {
    if (listen_fd >= 0) close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }
};

base::Result<std::unique_ptr<TcpRelay>> TcpRelay::Start(int target_port, TcpRelayOptions opts) {
  auto bound = BindLocalPort();
  if (!bound) return base::Fail(bound.error());
  if (listen(bound->fd, 64) != 0) {
    int e = errno;
    close(bound->fd);
    return base::Fail(base::Errorf("listen: %s", std::strerror(e)));
  }
  return std::unique_ptr<TcpRelay>(new TcpRelay(bound->fd, bound->port, target_port, opts));
}

TcpRelay::TcpRelay(int listen_fd, int port, int target_port, TcpRelayOptions opts)
    : port_(port), shared_(std::make_shared<Shared>()) {
  shared_->listen_fd = listen_fd;
  shared_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared_->target_port = target_port;
  shared_->opts = opts;
  socklen_t len = sizeof(shared_->default_rcvbuf);
  getsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &shared_->default_rcvbuf, &len);
  thread_ = base::Task([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  Apply(kStop);
  thread_.Join();
}

std::string TcpRelay::Url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

void TcpRelay::Freeze() { Apply(kFreeze); }
void TcpRelay::Thaw() { Apply(kThaw); }
void TcpRelay::CutAll() { Apply(kCut); }
void TcpRelay::FreezeOne(Direction d) { Apply(kFreezeOne, d); }
void TcpRelay::ThawOne(Direction d) { Apply(kThawOne, d); }
void TcpRelay::Pace(Direction d, std::size_t bytes_per_second) { Apply(kPace, d, bytes_per_second); }
void TcpRelay::Delay(Direction d, std::chrono::milliseconds delay) {
  Apply(kDelay, d, static_cast<uint64_t>(std::max<std::chrono::milliseconds::rep>(delay.count(), 0)));
}

std::size_t TcpRelay::Carried(Direction d) {
  return shared_->carried[static_cast<int>(d)].load(std::memory_order_relaxed);
}

int TcpRelay::Accepted() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->accepted;
}

std::vector<std::string> TcpRelay::ClientBytes() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->records;
}

void TcpRelay::Apply(int op, Direction d, uint64_t value) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  const uint64_t seq = ++shared_->issued;
  shared_->commands.push_back({seq, op, static_cast<int>(d), value});
  const uint64_t one = 1;
  (void)!write(shared_->wake_fd, &one, sizeof(one));
  shared_->applied_cv.wait(lock, [&] { return shared_->applied >= seq; });
}

void TcpRelay::Run() {
  Shared& sh = *shared_;
  std::list<Relayed> conns;
  Shape shapes[2];  // by Direction
  bool frozen = false;
  bool stop = false;
  std::vector<char> chunk(kChunk);
  std::vector<pollfd> fds;

  auto close_conn = [](Relayed& c) {
    close(c.flows[0].from);
    close(c.flows[1].from);
    c.dead = true;
  };

  // A change of pace sizes the receive buffers of the direction's sources
  // (the listener's for the clients to come), and back once unpaced.
  auto resize = [&](int dir) {
    const int size = shapes[dir].ReceiveBuffer() > 0 ? shapes[dir].ReceiveBuffer() : sh.default_rcvbuf / 2;
    if (dir == static_cast<int>(Direction::kUp)) SetReceiveBuffer(sh.listen_fd, size);
    for (Relayed& c : conns) SetReceiveBuffer(c.flows[dir].from, size);
  };

  auto apply = [&](const Shared::Command& cmd) {
    Shape& s = shapes[cmd.dir];
    switch (cmd.op) {
      case kFreeze: frozen = true; break;
      case kThaw: frozen = false; break;
      case kCut:
        for (Relayed& c : conns) close_conn(c);
        conns.clear();
        break;
      case kFreezeOne: s.frozen = true; break;
      case kThawOne: s.frozen = false; break;
      case kPace: {
        const bool was_paced = s.rate > 0;
        s.rate = static_cast<std::size_t>(cmd.value);
        if (was_paced || s.rate > 0) resize(cmd.dir);
        break;
      }
      case kDelay: s.delay = std::chrono::milliseconds(cmd.value); break;
      default: stop = true; break;
    }
  };

  while (!stop) {
    // Poll set: the wake-up, the listener, and per flow its source (while
    // it may read) and its destination (while it may write), and a timeout
    // for the first flow that time alone lets write.
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    fds.assign(1, pollfd{sh.wake_fd, POLLIN, 0});
    if (!frozen) {
      fds.push_back({sh.listen_fd, POLLIN, 0});
      for (Relayed& c : conns) {
        for (int d : {0, 1}) {
          Flow& f = c.flows[d];
          const bool reads = !shapes[d].frozen && !f.ended && f.held < shapes[d].Hold();
          fds.push_back({reads ? f.from : -1, POLLIN, 0});
          fds.push_back({f.Allowed(shapes[d], now, next) > 0 ? f.to : -1, POLLOUT, 0});
        }
      }
    }
    int timeout = -1;
    if (!frozen && next != Clock::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 1, INT_MAX));
    }
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!read(sh.wake_fd, &n, sizeof(n));
      std::lock_guard<std::mutex> lock(sh.mu);
      while (!sh.commands.empty()) {
        apply(sh.commands.front());
        sh.applied = sh.commands.front().seq;
        sh.commands.pop_front();
      }
      sh.applied_cv.notify_all();
      continue;  // the poll set may be stale
    }
    if (frozen) continue;

    now = Clock::now();
    std::size_t i = 2;
    for (Relayed& c : conns) {
      const std::size_t first = i;
      i += 4;
      for (int d : {0, 1}) {
        Flow& f = c.flows[d];
        const Shape& s = shapes[d];
        ssize_t got = 0;
        if (fds[first + 2 * d].revents != 0) got = f.Read(s, now, chunk);
        if (got > 0 && d == static_cast<int>(Direction::kUp) && c.record != SIZE_MAX) {
          const std::string& bytes = f.line.back().bytes;
          std::lock_guard<std::mutex> lock(sh.mu);
          std::string& r = sh.records[c.record];
          r.append(bytes, 0, std::min(bytes.size(), kRecordLimit - std::min(kRecordLimit, r.size())));
        }
        if (got < 0 || !f.Write(s, now, sh.carried[d]) || (f.ended && f.line.empty())) {
          close_conn(c);
          break;
        }
      }
    }
    conns.remove_if([](const Relayed& c) { return c.dead; });

    if (fds[1].revents & POLLIN) {
      int client = accept4(sh.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int up = static_cast<int>(Direction::kUp);
      const int down = static_cast<int>(Direction::kDown);
      int target = ConnectLocal(sh.target_port, shapes[down].ReceiveBuffer());
      if (target < 0) {
        close(client);
        continue;
      }
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (shapes[up].ReceiveBuffer() > 0) SetReceiveBuffer(client, shapes[up].ReceiveBuffer());
      SetNonBlocking(client);
      SetNonBlocking(target);
      Relayed& c = conns.emplace_back();
      c.flows[up].from = client;
      c.flows[up].to = target;
      c.flows[down].from = target;
      c.flows[down].to = client;
      std::lock_guard<std::mutex> lock(sh.mu);
      ++sh.accepted;
      if (sh.opts.record) {
        c.record = sh.records.size();
        sh.records.emplace_back();
      } else {
        c.record = SIZE_MAX;
      }
    }
  }
  for (Relayed& c : conns) close_conn(c);
  std::lock_guard<std::mutex> lock(sh.mu);
  while (!sh.commands.empty()) {
    sh.applied = sh.commands.front().seq;
    sh.commands.pop_front();
  }
  sh.applied_cv.notify_all();
}

}  // namespace tovu::testsupport
