// Process-wide set-up of the TLS and crypto library.
//
// The crypto library normally registers a cleanup that runs at process exit.
// The NATS client's own threads may still free TLS state at that moment, and
// the two then race over the library's tables (a crash at exit). The
// operating system reclaims everything at exit anyway, so the exit-time
// cleanup is switched off before anything else uses the library.
#include <openssl/crypto.h>

namespace tovu::base {

__attribute__((constructor(101))) static void InitCryptoLibrary() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

// Referenced from format.cpp, which every program links, so this file is
// always part of the program.
void CryptoInitAnchor() {}

}  // namespace tovu::base
