// Which certificate authorities a TLS connection to the bus trusts.
//
// With root CAs given for a connection, they alone are trusted; without any,
// the system's trust store is. The NATS client (libnats 3.4.1) cannot be told
// so: the moment it makes a connection's SSL_CTX (in natsOptions_SetSecure,
// or in the first option that needs the context) it calls
// SSL_CTX_set_default_verify_paths, which adds OpenSSL's default locations
// (the system's store, or SSL_CERT_FILE and SSL_CERT_DIR when set) to the
// context's store; the root CAs given later are only added beside them. Any
// certificate from a public CA valid for the server's name would pass.
//
// The ways around it that change the environment (pointing SSL_CERT_FILE and
// SSL_CERT_DIR at an empty file and directory) act on the whole process: on
// every other TLS user (the error-reporting client) and on connections that
// must keep the system's store, and setenv races every getenv of the running
// threads. The SSL_CTX is the NATS client's own and cannot be reached to
// take the default locations out of its store afterwards.
//
// So this program defines SSL_CTX_set_default_verify_paths itself. A
// definition in the executable comes first in the dynamic linker's search,
// so the NATS client's call (through its PLT) reaches it; it passes every
// call on to OpenSSL's own function (found with dlsym(RTLD_NEXT)) except one
// made on a thread that holds a OnlyGivenRootCAs at that moment, which it
// answers with success and no change: the new context then trusts only what
// is added to it. The decision is per thread and per call, so connections
// made at the same time, with and without root CAs, and other TLS users keep
// their own trust, and nothing global changes.
//
// Thread safety: OnlyGivenRootCAs acts on its own thread only.
#pragma once

namespace tovu::nrpc {

// While alive, an SSL_CTX made on this thread gets none of OpenSSL's default
// trust locations. Scopes may nest.
class OnlyGivenRootCAs {
 public:
  OnlyGivenRootCAs();
  ~OnlyGivenRootCAs();
  OnlyGivenRootCAs(const OnlyGivenRootCAs&) = delete;
  OnlyGivenRootCAs& operator=(const OnlyGivenRootCAs&) = delete;
};

}  // namespace tovu::nrpc
