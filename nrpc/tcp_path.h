// Internal: the TCP socket under a NATS connection, which the NATS client
// does not give away, found by its addresses, and what it tells of the path.
//
//   TcpPath path = FindTcpPath(nc);               // after the connect
//   if (path.Found()) path.LimitUnacknowledgedTime(90s);
//   auto p = path.Progress();                     // bytes taken by each side
//
// The descriptor stays the NATS client's: this never closes it, and every
// reading first checks that the descriptor is still that socket (same local
// and peer addresses), since the client closes it with the connection and
// the process may then reuse its number.
//
// Thread safety: a TcpPath is a value; its calls may run on any thread.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovu::nrpc::detail {

struct PathProgress {
  uint64_t received = 0;  // bytes the peer sent that arrived
  uint64_t acked = 0;     // bytes sent that the peer acknowledged
  uint64_t waiting = 0;   // bytes written and not acknowledged yet (sent or not)
};

class TcpPath {
 public:
  TcpPath() = default;
  bool Found() const { return fd_ >= 0; }

  // Bounds how long the socket keeps data that the path does not take (sent
  // and not acknowledged, or waiting for a window that stays closed); the
  // kernel then ends the connection, so a write waiting on a path that
  // carries nothing fails. A link that carries, however slowly, keeps being
  // acknowledged and is never cut.
  void LimitUnacknowledgedTime(std::chrono::nanoseconds limit) const;

  // The counts of the socket; none when it is not that socket any more.
  std::optional<PathProgress> Progress() const;

 private:
  friend TcpPath FindTcpPath(natsConnection* nc);
  bool StillOurs() const;

  int fd_ = -1;
  std::string local_ip_;
  int local_port_ = 0;
  int peer_port_ = 0;
};

// The socket of a connected `nc`: the TCP socket of this process whose local
// address is the connection's and whose peer port is that of the server URL
// it connected to (and, when several are, whose peer is an address of the
// URL's host); not found when there is not exactly one.
TcpPath FindTcpPath(natsConnection* nc);

}  // namespace tovu::nrpc::detail
