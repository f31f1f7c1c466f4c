// TcpRelay: a TCP relay on a free 127.0.0.1 port that forwards each
// connection it accepts to a target port of 127.0.0.1, and that a test can
// freeze, and shape one direction at a time.
//
//   auto relay = TcpRelay::Start(server->Port());
//   opts.url = (*relay)->Url();             // the client connects through it
//   (*relay)->Freeze();                     // the path goes silent
//   ...
//   (*relay)->Thaw();                       // and carries again
//   (*relay)->Pace(TcpRelay::Direction::kUp, 32 << 10);  // a slow uplink
//
// Frozen, the relay forwards nothing in either direction, accepts no new
// connection and keeps every socket open, as a path that lost its state
// does (an expired address translation, a firewall that forgot the flow, a
// paused machine): neither end sees a close or a reset, what they send waits
// in the socket buffers and, once those are full, their writes block. Thawed,
// it carries on with what waited. CutAll() closes every relayed connection
// (both ends see the close) and goes on accepting.
//
// Each direction of every connection (kUp: client to target, kDown: target
// to client) can be shaped; a setting holds for the connections open and
// those to come, and applies to each connection's flow on its own:
//   - FreezeOne(d): that direction forwards nothing, the other carries on and
//     new connections are still accepted. Freeze() comes on top: Thaw() lifts
//     only Freeze(), ThawOne(d) only FreezeOne(d); a direction carries when
//     neither holds it.
//   - Pace(d, rate): at most `rate` bytes a second, written in bursts of at
//     most 1/20 s worth. The relay reads from the source only what the pace
//     lets through and a few KiB more, and keeps its receive buffer of that
//     socket as small, so back-pressure reaches the sender as on a slow link:
//     its writes block once its own send buffer is full (which Linux grows to
//     a few MiB against a slow reader unless the sender sets SO_SNDBUF). On a
//     connection open before the pace, the window it had already been offered
//     is taken first. Unpaced, those sockets (and the listener) get back the
//     system's default receive buffer size, though no longer one that grows.
//   - Delay(d, delay): bytes read at time t are written no earlier than
//     t + delay. The relay goes on reading meanwhile and holds up to
//     kLineLimit bytes a flow, beyond which it stops reading, so back-pressure
//     reaches the sender. With a pace as well, bytes wait out the delay and
//     then their turn at the pace.
// Whatever the shape, each direction keeps the order of its bytes and loses
// none while the connection lasts; a close of either end closes the
// connection once what that end sent before it has been written out (a
// reset, an error or CutAll() closes it at once, dropping what the relay
// holds).
//
// With `record` set, the bytes each client sent are kept (at most
// kRecordLimit per connection), for tests that check what crossed the path.
//
// One owned thread does all the relaying, waiting in poll() for the sockets,
// the next due time and the commands; the destructor closes every socket and
// joins it. Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/task.h"

namespace tovu::testsupport {

struct TcpRelayOptions {
  bool record = false;  // keep the bytes each client sends
};

class TcpRelay {
 public:
  static constexpr std::size_t kRecordLimit = 16 << 20;
  // Most bytes a delayed flow holds.
  static constexpr std::size_t kLineLimit = 8 << 20;

  enum class Direction { kUp, kDown };  // kUp: client to target; kDown: target to client

  static base::Result<std::unique_ptr<TcpRelay>> Start(int target_port, TcpRelayOptions opts = {});
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int Port() const { return port_; }
  // "tls://127.0.0.1:PORT".
  std::string Url() const;

  // Stops forwarding (see above); returns once the relaying thread has
  // stopped moving bytes.
  void Freeze();
  // Forwards again.
  void Thaw();
  // Closes every relayed connection, both ends.
  void CutAll();

  // Each returns once the relaying thread has applied it (see above).
  void FreezeOne(Direction d);
  void ThawOne(Direction d);
  // 0: no limit.
  void Pace(Direction d, std::size_t bytes_per_second);
  // 0: none.
  void Delay(Direction d, std::chrono::milliseconds delay);

  // Bytes written out in direction `d` so far, over all connections.
  std::size_t Carried(Direction d);

  // How many connections were accepted so far.
  int Accepted();
  // With `record`: what each client sent, one string per connection in the
  // order they were accepted.
  std::vector<std::string> ClientBytes();

 private:
  struct Shared;
  TcpRelay(int listen_fd, int port, int target_port, TcpRelayOptions opts);
  void Run();
  // Asks the thread to apply a change and waits until it has.
  void Apply(int op, Direction d = Direction::kUp, std::uint64_t value = 0);

  const int port_;
  std::shared_ptr<Shared> shared_;
  base::Task thread_;  // last: joined first, while the rest lives
};

}  // namespace tovu::testsupport
