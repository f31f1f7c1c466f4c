// NatsServer: a TLS-only nats-server on a free 127.0.0.1 port, run for one
// test from a configuration written into a temporary directory.
//
//   auto certs = TestCerts::Make();
//   auto server = NatsServer::Start(**certs);          // waits until it serves
//   opts.url = (*server)->Url();                       // "tls://127.0.0.1:PORT"
//   (*server)->Stop();  ...  (*server)->Restart();     // same port
//
// The server presents the server certificate of the given TestCerts and, in
// `verify` mode, requires client certificates signed by its CA. The
// destructor stops the process (SIGTERM, then SIGKILL) and reaps it, and
// removes the directory. The server's output (with `trace`, every protocol
// line) is kept in a log file, readable with LogText().
//
// The free port is found by binding and closing a socket, so a test running
// beside may start its own server on it first: each server is given a name
// of its own (its directory's), and a start only counts once the server
// that answers greets with that name. Otherwise a client would meet another
// test's server, and its certificate.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tovu::testsupport {

struct NatsServerOptions {
  bool verify = false;  // require a client certificate
  bool trace = false;   // log every protocol line (-DV)
  int64_t max_payload = 0;  // the largest payload a message may carry; 0: the server's default (1 MiB)
  int port = 0;             // the port to listen on; 0: one that is free
};

class NatsServer {
 public:
  // Starts a server and waits (at most 10 s) until it answers on its port.
  static base::Result<std::unique_ptr<NatsServer>> Start(const TestCerts& certs, NatsServerOptions opts = {});
  ~NatsServer();

  // Stops the server; clients see their connections lost.
  void Stop();
  // Starts it again on the same port and waits until it answers.
  base::Error Restart();
  // The same with other options from now on.
  base::Error Restart(NatsServerOptions opts);
  // Gives the running server other options (its configuration reloaded on
  // SIGHUP) and waits (at most 10 s) until it has taken them; connections
  // made before stay. `trace` is fixed at start and stays.
  base::Error Reload(NatsServerOptions opts);
  bool IsRunning();

  int Port() const { return port_; }
  std::string Url() const;
  std::string LogText() const;

 private:
  NatsServer(TempDir dir, NatsServerOptions opts);
  base::Error WriteConfig();
  base::Error Launch(std::chrono::milliseconds ready_within);

  TempDir dir_;
  NatsServerOptions opts_;
  std::string name_;  // the server's name, unique on the machine while it runs
  int port_ = 0;
  ChildProcess proc_;
};

// What most fixtures begin with: new test certificates in `certs`, and a
// server started with them in `server`.
base::Error StartWithNewCerts(std::unique_ptr<TestCerts>& certs, std::unique_ptr<NatsServer>& server,
                              NatsServerOptions opts = {});

// A TCP port of 127.0.0.1 that was free a moment ago.
base::Result<int> FreeLocalPort();

// A TCP socket (close-on-exec) bound to a port of 127.0.0.1 that the system
// chose, not listening yet; the caller owns the descriptor.
struct BoundPort {
  int fd;
  int port;
};
base::Result<BoundPort> BindLocalPort();

// A TCP port of 127.0.0.1 where nobody listens, held for as long as this
// lives: the port is bound but not listening, so a connection to it is
// refused and no other test can start a server on it meanwhile.
class ClosedLocalPort {
 public:
  static base::Result<std::unique_ptr<ClosedLocalPort>> Make();
  ~ClosedLocalPort();
  ClosedLocalPort(const ClosedLocalPort&) = delete;
  ClosedLocalPort& operator=(const ClosedLocalPort&) = delete;

  int Port() const { return port_; }

 private:
  ClosedLocalPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// A TCP port of 127.0.0.1 that listens and never answers, held for as long
// as this lives: a client's connection is completed by the system and waits
// in the backlog, with nothing sent to it. Tells whether any arrived.
class SilentLocalPort {
 public:
  static base::Result<std::unique_ptr<SilentLocalPort>> Make();
  ~SilentLocalPort();
  SilentLocalPort(const SilentLocalPort&) = delete;
  SilentLocalPort& operator=(const SilentLocalPort&) = delete;

  int Port() const { return port_; }
  std::string Url() const;
  // True when a connection has arrived since the last call (it is taken and
  // closed); does not wait.
  bool ConnectionArrived();

 private:
  SilentLocalPort(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace tovu::testsupport
