#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>

#include "base/format.h"
#include "support/nats_server.h"

namespace tovu::testsupport {

namespace {

enum Command : int { kFreeze, kThaw, kCut, kStop };

constexpr std::size_t kChunk = 64 << 10;

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLocal(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// One direction of a relayed connection: what was read from `from` and is
// not written to `to` yet.
struct Flow {
  int from = -1;
  int to = -1;
  std::string buf;
  std::size_t off = 0;
  bool Pending() const { return off < buf.size(); }
};

struct Relayed {
  Flow up;    // client to target
  Flow down;  // target to client
  std::size_t record = 0;  // index into Shared::records, or SIZE_MAX
  bool dead = false;
};

}  // namespace

struct TcpRelay::Shared {
  int listen_fd = -1;
  int wake_fd = -1;
  int target_port = 0;
  TcpRelayOptions opts;

  std::mutex mu;
  std::condition_variable applied_cv;
  std::deque<std::pair<uint64_t, int>> commands;  // guarded by mu
  uint64_t issued = 0;                            // guarded by mu
  uint64_t applied = 0;                           // guarded by mu
  int accepted = 0;                               // guarded by mu
  std::vector<std::string> records;               // guarded by mu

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

int TcpRelay::Accepted() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->accepted;
}

std::vector<std::string> TcpRelay::ClientBytes() {
  std::lock_guard<std::mutex> lock(shared_->mu);
  return shared_->records;
}

void TcpRelay::Apply(int command) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  const uint64_t seq = ++shared_->issued;
  shared_->commands.emplace_back(seq, command);
  const uint64_t one = 1;
  (void)!write(shared_->wake_fd, &one, sizeof(one));
  shared_->applied_cv.wait(lock, [&] { return shared_->applied >= seq; });
}

void TcpRelay::Run() {
  Shared& sh = *shared_;
  std::list<Relayed> conns;
  bool frozen = false;
  bool stop = false;
  std::vector<char> chunk(kChunk);

  auto close_conn = [](Relayed& c) {
    close(c.up.from);
    close(c.down.from);
    c.dead = true;
  };

  // Reads into an empty flow, or writes what it holds. False when the
  // connection is over (a close or an error on either end).
  auto move_bytes = [&](Flow& f, short revents, Relayed& c, bool up) {
    if (!f.Pending()) {
      if (!(revents & (POLLIN | POLLHUP | POLLERR))) return true;
      ssize_t n = read(f.from, chunk.data(), chunk.size());
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (n == 0) return false;
      f.buf.assign(chunk.data(), static_cast<std::size_t>(n));
      f.off = 0;
      if (up && c.record != SIZE_MAX) {
        std::lock_guard<std::mutex> lock(sh.mu);
        std::string& r = sh.records[c.record];
        r.append(f.buf, 0, std::min(f.buf.size(), kRecordLimit - std::min(kRecordLimit, r.size())));
      }
    }
    if (f.Pending() && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
      ssize_t n = write(f.to, f.buf.data() + f.off, f.buf.size() - f.off);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      f.off += static_cast<std::size_t>(n);
    }
    return true;
  };

  while (!stop) {
    // Poll set: the wake-up, the listener, and per flow its source (empty)
    // or its destination (holding bytes).
    std::vector<pollfd> fds;
    fds.push_back({sh.wake_fd, POLLIN, 0});
    if (!frozen) {
      fds.push_back({sh.listen_fd, POLLIN, 0});
      for (Relayed& c : conns) {
        for (Flow* f : {&c.up, &c.down}) {
          fds.push_back(f->Pending() ? pollfd{f->to, POLLOUT, 0} : pollfd{f->from, POLLIN, 0});
        }
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!read(sh.wake_fd, &n, sizeof(n));
      std::lock_guard<std::mutex> lock(sh.mu);
      while (!sh.commands.empty()) {
        auto [seq, cmd] = sh.commands.front();
        sh.commands.pop_front();
        switch (cmd) {
          case kFreeze: frozen = true; break;
          case kThaw: frozen = false; break;
          case kCut:
            for (Relayed& c : conns) close_conn(c);
            conns.clear();
            break;
          default: stop = true; break;
        }
        sh.applied = seq;
      }
      sh.applied_cv.notify_all();
      continue;  // the poll set may be stale
    }
    if (frozen) continue;

    std::size_t i = 2;
    for (Relayed& c : conns) {
      const short up_ev = fds[i++].revents;
      const short down_ev = fds[i++].revents;
      if (!move_bytes(c.up, up_ev, c, true) || !move_bytes(c.down, down_ev, c, false)) close_conn(c);
    }
    conns.remove_if([](const Relayed& c) { return c.dead; });

    if (fds[1].revents & POLLIN) {
      int client = accept4(sh.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int target = ConnectLocal(sh.target_port);
      if (target < 0) {
        close(client);
        continue;
      }
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      SetNonBlocking(client);
      SetNonBlocking(target);
      Relayed& c = conns.emplace_back();
      c.up.from = client;
      c.up.to = target;
      c.down.from = target;
      c.down.to = client;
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
    sh.applied = sh.commands.front().first;
    sh.commands.pop_front();
  }
  sh.applied_cv.notify_all();
}

}  // namespace tovu::testsupport
