/*
 * Finds a NATS connection's socket by comparing the addresses of the process's open descriptors
 * with what the client reports, then tunes and measures it through that descriptor. FindTcpPath
 * scans once by ports and local IP, and resolves the server's host for a second scan only if
 * several sockets match. The resulting TcpPath keeps the number with the ports and local IP, which
 * StillOurs compares again before a socket option is set or read.
 */
#include "nrpc/tcp_path.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace tovu::nrpc::detail {

namespace {

struct Addresses {
  std::string local_ip;
  std::string peer_ip;
  int local_port = 0;
  int peer_port = 0;
};

// Takes any descriptor number: files and closed numbers fail getsockname, listening or unconnected
// sockets fail getpeername, and Unix sockets fall through to the last branch.
std::optional<Addresses> AddressesOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof(local);
  socklen_t peer_len = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  Addresses a;
  if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    inet_ntop(AF_INET, &l.sin_addr, text, sizeof(text));
    a.local_port = ntohs(l.sin_port);
    a.peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    char peer_text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, peer_text, sizeof(peer_text));
    a.peer_ip = peer_text;
  } else if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    inet_ntop(AF_INET6, &l.sin6_addr, text, sizeof(text));
    a.local_port = ntohs(l.sin6_port);
    a.peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    char peer_text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, peer_text, sizeof(peer_text));
    a.peer_ip = peer_text;
  } else {
    return std::nullopt;
  }
  a.local_ip = text;
  return a;
}

// Calls `f` with each open descriptor of the process (all that may be open
// when /proc is not there).
template <class F>
void ForEachDescriptor(F&& f) {
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      // The listing contains the descriptor opendir itself uses, which is gone after closedir.
      if (fd != dirfd(dir)) f(fd);
    }
    closedir(dir);
  } else {
    rlimit lim{};
    // The cap keeps an unlimited or huge limit from turning this into billions of calls.
    const rlim_t n = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? std::min<rlim_t>(lim.rlim_cur, 65536) : 1024;
    for (rlim_t fd = 0; fd < n; ++fd) f(static_cast<int>(fd));
  }
}

}  // namespace

TcpPath FindTcpPath(natsConnection* nc) {
  TcpPath path;
  char* ip = nullptr;
  int port = 0;
  if (natsConnection_GetLocalIPAndPort(nc, &ip, &port) != NATS_OK || ip == nullptr) return path;
  // The client allocates the text for its caller, so it is copied and freed before any later
  // return.
  const std::string local_ip(ip);
  std::free(ip);
  char url[512] = {0};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof(url)) != NATS_OK) return path;
  const std::string_view u(url);
  const size_t colon = u.rfind(':');
  if (colon == std::string_view::npos) return path;
  const int peer_port = std::atoi(std::string(u.substr(colon + 1)).c_str());

  int found = -1;
  int count = 0;
  auto look = [&](int fd) {
    std::optional<Addresses> a = AddressesOf(fd);
    // The peer's IP is not compared yet: the URL may hold a host name, and resolving it can block.
    if (a && a->local_port == port && a->peer_port == peer_port && a->local_ip == local_ip) {
      found = fd;
      ++count;
    }
  };
  ForEachDescriptor(look);
  if (count > 1) {
    // The same local port may serve connections to several hosts: the one
    // whose peer is an address of the server's host is ours.
    const size_t scheme = u.find("://");
    const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::string host(u.substr(from, colon > from ? colon - from : 0));
    found = -1;
    count = 0;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addrs = nullptr;
    std::string bare = host;
    // getaddrinfo takes IPv6 literals without brackets: "[::1]" becomes "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (getaddrinfo(bare.c_str(), nullptr, &hints, &addrs) == 0) {
      auto look_again = [&](int fd) {
        std::optional<Addresses> a = AddressesOf(fd);
        if (!a || a->local_port != port || a->peer_port != peer_port || a->local_ip != local_ip) return;
        for (addrinfo* ai = addrs; ai != nullptr; ai = ai->ai_next) {
          char text[INET6_ADDRSTRLEN] = {0};
          const void* where = ai->ai_family == AF_INET
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
          inet_ntop(ai->ai_family, where, text, sizeof(text));
          // Both sides were written by inet_ntop, so equal addresses have equal text.
          if (a->peer_ip == text) {
            found = fd;
            ++count;
            // One descriptor counts once, even if the host's list repeats an address.
            return;
          }
        }
      };
      ForEachDescriptor(look_again);
      freeaddrinfo(addrs);
    }
  }
  // Still ambiguous, no match or a failed lookup: the path stays not found, so no other
  // connection's socket is touched.
  if (count != 1) return path;
  path.fd_ = found;
  path.local_ip_ = local_ip;
  path.local_port_ = port;
  path.peer_port_ = peer_port;
  return path;
}

bool TcpPath::StillOurs() const {
  if (fd_ < 0) return false;
  std::optional<Addresses> a = AddressesOf(fd_);
  return a && a->local_port == local_port_ && a->peer_port == peer_port_ && a->local_ip == local_ip_;
}

void TcpPath::LimitUnacknowledgedTime(std::chrono::nanoseconds limit) const {
  if (!StillOurs()) return;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  // At least 1, because 0 would select the system's default timeout. Rounding goes up: 1.5 ms
  // becomes 2, 90 s becomes 90000.
  const unsigned int value = static_cast<unsigned int>(std::clamp<int64_t>(ms, 1, INT_MAX));
  setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof(value));
}

std::optional<PathProgress> TcpPath::Progress() const {
  if (!StillOurs()) return std::nullopt;
  // Zeroed first: an older kernel may fill only the front of the structure, and the remaining
  // counters then read 0.
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  int queued = 0;  // written and not acknowledged, sent or not
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0) queued = 0;
  PathProgress p;
  p.received = info.tcpi_bytes_received;
  p.acked = info.tcpi_bytes_acked;
  // Clamped before the cast, which would turn a negative count into a huge one.
  p.waiting = static_cast<uint64_t>(std::max(queued, 0));
  return p;
}

}  // namespace tovu::nrpc::detail
