// TcpRelay: a TCP relay on a free 127.0.0.1 port that forwards each
// connection it accepts to a target port of 127.0.0.1, and that a test can
// freeze.
//
//   auto relay = TcpRelay::Start(server->Port());
//   opts.url = (*relay)->Url();             // the client connects through it
//   (*relay)->Freeze();                     // the path goes silent
//   ...
//   (*relay)->Thaw();                       // and carries again
//
// Frozen, the relay forwards nothing in either direction, accepts no new
// connection and keeps every socket open, as a path that lost its state
// does (an expired address translation, a firewall that forgot the flow, a
// paused machine): neither end sees a close or a reset, what they send waits
// in the socket buffers and, once those are full, their writes block. Thawed,
// it carries on with what waited. CutAll() closes every relayed connection
// (both ends see the close) and goes on accepting.
//
// With `record` set, the bytes each client sent are kept (at most
// kRecordLimit per connection), for tests that check what crossed the path.
//
// One owned thread does all the relaying; the destructor closes every socket
// and joins it. Thread safety: every method may be called from any thread.
#pragma once

#include <cstddef>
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
  void Apply(int command);

  const int port_;
  std::shared_ptr<Shared> shared_;
  base::Task thread_;  // last: joined first, while the rest lives
};

}  // namespace tovu::testsupport
