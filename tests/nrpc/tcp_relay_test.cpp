// The test relay's shapes of one direction (a freeze, a pace, a delay), on a
// plain TCP connection between two sockets of the test: what crosses, when
// at the earliest, in what order, and that a slow direction pushes back on
// its sender.

#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "support/nats_server.h"
#include "support/patience.h"

namespace tovu::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Direction = TcpRelay::Direction;

// How long we look for bytes that must not come.
constexpr auto kQuietWindow = 300ms;

// A socket descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Bytes that differ from one position to the next over a long stretch, so
// that a loss, a repeat or a swap shows.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % 251) ^ (i / 251 * 7) ^ seed);
  return s;
}

// Whether `got` is `want`; else their sizes and where they part.
::testing::AssertionResult Same(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
  return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size() << ", parting at " << at;
}

bool Readable(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// Reads `n` bytes, waiting at most kPatience in all; what came.
std::string ReadExactly(int fd, std::size_t n) {
  const auto deadline = Clock::now() + kPatience;
  std::string got;
  char buf[16 << 10];
  while (got.size() < n && Clock::now() < deadline) {
    if (!Readable(fd, 100ms)) continue;
    ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
  }
  return got;
}

// Sends all of `bytes` on a blocking socket (small amounts, which the socket
// buffers take at once).
void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// A server socket and a relay in front of it; Connect() makes a client
// connection through the relay and takes the server's end of it.
class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = BindLocalPort();
    ASSERT_TRUE(bound) << bound.error().Message();
    listener_ = std::make_unique<Fd>(bound->fd);
    ASSERT_EQ(listen(bound->fd, 8), 0);
    auto relay = TcpRelay::Start(bound->port);
    ASSERT_TRUE(relay) << relay.error().Message();
    relay_ = std::move(*relay);
  }

  struct Pair {
    std::unique_ptr<Fd> client;
    std::unique_ptr<Fd> server;
  };

  // With `client_sndbuf` > 0, the client's send buffer is that small (the
  // system would grow it to a few MiB against a slow reader).
  Pair Connect(int client_sndbuf = 0) {
    Pair p;
    p.client = std::make_unique<Fd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client_sndbuf > 0) setsockopt(p.client->get(), SOL_SOCKET, SO_SNDBUF, &client_sndbuf, sizeof(client_sndbuf));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(relay_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(p.client->get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_TRUE(Readable(listener_->get(), kPatience)) << "the relay never connected to the server";
    p.server = std::make_unique<Fd>(accept4(listener_->get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(p.server->get(), 0);
    return p;
  }

  std::unique_ptr<Fd> listener_;
  std::unique_ptr<TcpRelay> relay_;
};

// One direction frozen holds what the client sends while the server's bytes
// still reach it, on the connection that was open and on a new one alike;
// Freeze() holds on top of it whatever ThawOne() does, and once both are
// lifted what waited arrives in order.
TEST_F(TcpRelayTest, FreezeOneHoldsOneDirectionWhileTheOtherCarries) {
  Pair open = Connect();
  relay_->FreezeOne(Direction::kUp);
  Pair late = Connect();  // accepted while frozen one way
  ASSERT_FALSE(HasFailure());

  const std::string up = Pattern(16 << 10, 1);
  const std::string down = Pattern(16 << 10, 2);
  for (Pair* p : {&open, &late}) {
    SendAll(p->client->get(), up);
    SendAll(p->server->get(), down);
    EXPECT_TRUE(Same(ReadExactly(p->client->get(), down.size()), down));
  }
  auto up_held = [&] {
    pollfd p[2] = {{open.server->get(), POLLIN, 0}, {late.server->get(), POLLIN, 0}};
    return poll(p, 2, static_cast<int>(kQuietWindow.count())) == 0;
  };
  EXPECT_TRUE(up_held()) << "bytes crossed a frozen direction";
  EXPECT_EQ(relay_->Carried(Direction::kUp), 0u);
  // Counted just after the write that the client may have read already.
  EXPECT_TRUE(Eventually([&] { return relay_->Carried(Direction::kDown) == 2 * down.size(); }));

  relay_->Freeze();
  relay_->ThawOne(Direction::kUp);
  EXPECT_TRUE(up_held()) << "ThawOne() lifted Freeze()";

  relay_->Thaw();
  for (Pair* p : {&open, &late}) EXPECT_TRUE(Same(ReadExactly(p->server->get(), up.size()), up));
}

// A paced direction takes its time, at most one burst ahead of the pace,
// loses nothing, and holds back reading so that the sender's writes block.
TEST_F(TcpRelayTest, PaceSlowsADirectionAndPushesBackOnTheSender) {
  constexpr std::size_t kRate = 32 << 10;
  relay_->Pace(Direction::kUp, kRate);
  Pair p = Connect(4096);
  ASSERT_FALSE(HasFailure());
  fcntl(p.client->get(), F_SETFL, fcntl(p.client->get(), F_GETFL) | O_NONBLOCK);

  const std::string sent = Pattern(96 << 10, 3);
  std::string got;
  std::size_t off = 0;
  bool pushed_back = false;  // a send found the path full before everything crossed
  std::size_t lead = 0;      // most bytes the client had handed over ahead of the server
  const auto start = Clock::now();
  const auto deadline = start + kPatience;
  char buf[16 << 10];
  while (got.size() < sent.size() && Clock::now() < deadline) {
    pollfd fds[2] = {{p.server->get(), POLLIN, 0}, {off < sent.size() ? p.client->get() : -1, POLLOUT, 0}};
    poll(fds, 2, 100);
    if (off < sent.size()) {
      ssize_t n = send(p.client->get(), sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        lead = std::max(lead, off - got.size());
      }
      if (n < 0 && errno == EAGAIN) pushed_back = true;
    }
    ssize_t r = recv(p.server->get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) got.append(buf, static_cast<std::size_t>(r));
  }
  const auto took = Clock::now() - start;

  EXPECT_TRUE(Same(got, sent));
  EXPECT_TRUE(pushed_back) << "the sender's writes never blocked";
  // What the client gets ahead is what the buffers on the way hold (its own
  // 8 KiB, the relay's few KiB and its receive buffer), not the whole.
  EXPECT_LT(lead, sent.size() / 2) << "the relay took what the pace does not let through";
  // (96 KiB less one burst) at 32 KiB/s is near 3 s.
  EXPECT_GE(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(Eventually([&] { return relay_->Carried(Direction::kUp) == sent.size(); }));
}

// A delayed direction holds every piece back by the delay at least, and
// keeps the order of the bytes across the pieces.
TEST_F(TcpRelayTest, DelayHoldsEachByteBackAndKeepsTheOrder) {
  constexpr auto kDelay = 300ms;
  Pair p = Connect();
  ASSERT_FALSE(HasFailure());
  relay_->Delay(Direction::kDown, kDelay);

  const std::string stream = Pattern(3 * (100 << 10) + 1, 4);
  std::string got;
  // A single byte, then pieces, each once the one before arrived.
  for (std::size_t from = 0, len = 1; from < stream.size(); from += len, len = 100 << 10) {
    const auto sent_at = Clock::now();
    SendAll(p.server->get(), stream.substr(from, len));
    ASSERT_TRUE(Readable(p.client->get(), kPatience));
    const auto came = Clock::now() - sent_at;
    EXPECT_GE(came, kDelay) << "piece at " << from << " came after "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(came).count() << " ms";
    got += ReadExactly(p.client->get(), len);
  }
  EXPECT_TRUE(Same(got, stream));
}

}  // namespace
}  // namespace tovu::testsupport
