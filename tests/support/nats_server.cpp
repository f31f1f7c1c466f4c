/*
 * Runs a real nats-server child process for tests on a loopback port, and offers ports that refuse
 * connections or accept them in silence. Starting a server writes the certificates and a
 * configuration into a temporary directory, launches the process and polls the port until the
 * right server greets. Restart and reload reuse that directory, port and name, so the URL stays
 * the same throughout. The log file in the directory supplies the text of start errors and is also
 * how a reload is confirmed.
 */
#include "support/nats_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/format.h"

namespace tovu::testsupport {

namespace {

using Ms = std::chrono::milliseconds;

// True when a server on the port accepts a connection and greets it with
// its INFO line (sent before the TLS handshake) under the name `name`.
bool Greets(int port, Ms wait, const std::string& name) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string line;
  // A refused connection leaves the line empty, so the checks at the end return false and the
  // caller can try again.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[1024];
    // TCP may deliver the line in pieces, so reading goes on until its CRLF. The size limit ends
    // the loop if a peer keeps sending without one.
    while (line.find("\r\n") == std::string::npos && line.size() < 16384) {
      const auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // The time left is checked first because poll takes a negative time-out as no limit. With a
      // wait of 500 ms, a piece arriving after 120 ms leaves at most 380 ms for the next.
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  // The name is compared with its closing quote, so a server named "ab" does not pass for "a".
  // This tells our server from another process that took the port.
  return line.rfind("INFO ", 0) == 0 && line.find("\r\n") != std::string::npos &&
         line.find("\"server_name\":\"" + name + "\"") != std::string::npos;
}

}  // namespace

base::Result<BoundPort> BindLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: %s", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // Binding to port 0 lets the kernel choose a free port; getsockname then reads which one it
  // chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    close(fd);
    return base::Fail(base::Errorf("bind 127.0.0.1:0: %s", std::strerror(e)));
  }
  // The caller now owns the descriptor, and the port stays reserved until it is closed.
  return BoundPort{fd, static_cast<int>(ntohs(addr.sin_port))};
}

// The port is released before returning, so another process can take it before the caller binds
// it.
base::Result<int> FreeLocalPort() {
  auto bound = BindLocalPort();
  if (!bound) return base::Fail(bound.error());
  close(bound->fd);
  return bound->port;
}

// The socket is bound but never listens: connections are refused, while holding the descriptor
// keeps others off the port.
base::Result<std::unique_ptr<ClosedLocalPort>> ClosedLocalPort::Make() {
  auto bound = BindLocalPort();
  if (!bound) return base::Fail(bound.error());
  return std::unique_ptr<ClosedLocalPort>(new ClosedLocalPort(bound->fd, bound->port));
}

ClosedLocalPort::~ClosedLocalPort() { close(fd_); }

// The kernel completes TCP connections into the backlog, but nothing is ever sent on them, so a
// client waits in vain for a greeting.
base::Result<std::unique_ptr<SilentLocalPort>> SilentLocalPort::Make() {
  auto bound = BindLocalPort();
  if (!bound) return base::Fail(bound.error());
  if (listen(bound->fd, 16) != 0) {
    int e = errno;
    close(bound->fd);
    return base::Fail(base::Errorf("listen: %s", std::strerror(e)));
  }
  return std::unique_ptr<SilentLocalPort>(new SilentLocalPort(bound->fd, bound->port));
}

SilentLocalPort::~SilentLocalPort() { close(fd_); }

std::string SilentLocalPort::Url() const { return "tls://127.0.0.1:" + std::to_string(port_); }

// Accepts and closes every waiting connection without blocking. The answer therefore covers only
// arrivals since the previous call.
bool SilentLocalPort::ConnectionArrived() {
  bool arrived = false;
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return arrived;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return arrived;
    close(c);
    arrived = true;
  }
}

// The new certificates are stored before the server starts, so they are replaced even when the
// start fails; the old server is replaced only after a successful start.
base::Error StartWithNewCerts(std::unique_ptr<TestCerts>& certs, std::unique_ptr<NatsServer>& server,
                              NatsServerOptions opts) {
  auto made = TestCerts::Make();
  if (!made) return made.error();
  certs = std::move(*made);
  auto started = NatsServer::Start(*certs, opts);
  if (!started) return started.error();
  server = std::move(*started);
  return {};
}

base::Result<std::unique_ptr<NatsServer>> NatsServer::Start(const TestCerts& certs, NatsServerOptions opts) {
  auto dir = TempDir::Make("tovu-nats");
  if (!dir) return base::Fail(dir.error());
  std::unique_ptr<NatsServer> server(new NatsServer(std::move(*dir), opts));
  const TempDir& d = server->dir_;
  if (auto err = d.Write("server.crt", certs.Server().cert_pem)) return base::Fail(err);
  if (auto err = d.Write("server.key", certs.Server().key_pem)) return base::Fail(err);
  if (auto err = d.Write("ca.crt", certs.CaPem())) return base::Fail(err);
  // Another process may take the port between the probe and the start: try a
  // few ports.
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (opts.port > 0) {
      server->port_ = opts.port;
    } else {
      auto port = FreeLocalPort();
      if (!port) return base::Fail(port.error());
      server->port_ = *port;
    }
    // Written anew for each attempt because the port may have changed.
    if (auto err = server->WriteConfig()) return base::Fail(err);
    last = server->Launch(Ms(10000));
    if (!last) return server;
    server->proc_.Stop();
  }
  return base::Fail(last);
}

NatsServer::NatsServer(TempDir dir, NatsServerOptions opts) : dir_(std::move(dir)), opts_(opts) {
  // The directory's name is unique while it exists, and so is this server.
  name_ = dir_.Path().substr(dir_.Path().find_last_of('/') + 1);
}

NatsServer::~NatsServer() { Stop(); }

void NatsServer::Stop() { proc_.Stop(); }

bool NatsServer::IsRunning() { return proc_.Running(); }

// Uses the configuration file as it stands, with the same port and name.
base::Error NatsServer::Restart() {
  Stop();
  // The port was in use a moment ago; give it a few tries.
  base::Error last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    last = Launch(Ms(10000));
    if (!last) return nullptr;
    proc_.Stop();
    std::this_thread::sleep_for(Ms(200));
  }
  return last;
}

// The port in opts is not read, and the trace setting of the first start is kept.
base::Error NatsServer::Restart(NatsServerOptions opts) {
  opts.trace = opts_.trace;
  opts_ = opts;
  if (base::Error err = WriteConfig()) return err;
  return Restart();
}

base::Error NatsServer::Reload(NatsServerOptions opts) {
  static constexpr std::string_view kReloaded = "Reloaded server configuration";
  // Counts the reload messages in the whole log, earlier reloads included.
  auto count = [this] {
    size_t n = 0;
    const std::string log = LogText();
    for (size_t at = log.find(kReloaded); at != std::string::npos; at = log.find(kReloaded, at + 1)) ++n;
    return n;
  };
  // Tracing is a command-line argument given at launch, so a running process keeps the one it has.
  opts.trace = opts_.trace;
  opts_ = opts;
  if (base::Error err = WriteConfig()) return err;
  // Counted before the signal so that a quick reload is not missed: with two messages already
  // logged, success means seeing a third.
  const size_t before = count();
  if (!proc_.Running() || ::kill(proc_.Pid(), SIGHUP) != 0) return base::Error::New("nats-server is not running");
  auto deadline = std::chrono::steady_clock::now() + Ms(10000);
  while (std::chrono::steady_clock::now() < deadline) {
    if (count() > before) return nullptr;
    std::this_thread::sleep_for(Ms(10));
  }
  return base::Errorf("nats-server did not reload its configuration within 10 s: %s", LogText());
}

std::string NatsServer::Url() const { return base::Sprintf("tls://127.0.0.1:%d", port_); }

std::string NatsServer::LogText() const {
  auto text = ReadFile(dir_.File("server.log"));
  return text ? *text : std::string();
}

base::Error NatsServer::WriteConfig() {
  std::string conf = base::Sprintf(
      "listen: \"127.0.0.1:%d\"\n"
      "server_name: %q\n"
      "tls {\n"
      "  cert_file: %q\n"
      "  key_file: %q\n"
      "  ca_file: %q\n"
      "  verify: %s\n"
      "  timeout: 10\n"  // room for a TLS handshake on a starved machine
      "}\n",
      port_, name_, dir_.File("server.crt"), dir_.File("server.key"), dir_.File("ca.crt"),
      opts_.verify ? "true" : "false");
  // Zero leaves the line out, and the server uses its own default.
  if (opts_.max_payload > 0) conf += base::Sprintf("max_payload: %d\n", opts_.max_payload);
  return dir_.Write("server.conf", conf);
}

// Waits for the greeting, looking first whether the process has ended, so a bad configuration is
// reported at once with its log. The deadline is checked between probes, so the last probe may run
// up to about 500 ms past it. On a time-out the process is left running for the caller to stop.
base::Error NatsServer::Launch(Ms ready_within) {
  std::vector<std::string> argv = {"nats-server", "-c", dir_.File("server.conf")};
  if (opts_.trace) argv.push_back("-DV");
  auto proc = ChildProcess::Spawn(argv, dir_.File("server.log"));
  if (!proc) return proc.error();
  proc_ = std::move(*proc);
  auto deadline = std::chrono::steady_clock::now() + ready_within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!proc_.Running()) {
      return base::Errorf("nats-server ended at start (status %d): %s", proc_.Status(), LogText());
    }
    if (Greets(port_, Ms(500), name_)) return nullptr;
    std::this_thread::sleep_for(Ms(10));
  }
  return base::Errorf("nats-server did not answer on port %d within %v: %s", port_, ready_within, LogText());
}

}  // namespace tovu::testsupport
