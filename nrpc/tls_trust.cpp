#include "nrpc/tls_trust.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

namespace tovu::nrpc {

namespace {
// The number of OnlyGivenRootCAs alive on this thread.
thread_local int t_only_given_roots = 0;
}  // namespace

OnlyGivenRootCAs::OnlyGivenRootCAs() { ++t_only_given_roots; }
OnlyGivenRootCAs::~OnlyGivenRootCAs() { --t_only_given_roots; }

}  // namespace tovu::nrpc

// See the header: this definition stands in for OpenSSL's for the whole
// program, which links it as part of the NATS layer (the link exports it).
extern "C" __attribute__((visibility("default"))) int SSL_CTX_set_default_verify_paths(SSL_CTX* ctx) {
  if (tovu::nrpc::t_only_given_roots > 0) return 1;
  using Fn = int (*)(SSL_CTX*);
  static const Fn openssl = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "SSL_CTX_set_default_verify_paths"));
  // Without OpenSSL's function nothing is added: the context trusts only
  // what is given to it, and says it failed.
  return openssl != nullptr ? openssl(ctx) : 0;
}
