/*
 * Registers two schemas under one once_flag and aborts the process on failure.
 */
#include "api/schema.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/tovu.rec.h"
#include "base/error.h"
#include "nrpc/nrpc.rec.h"

namespace tovu::api {

void RegisterSchema() {
  static std::once_flag once;
  std::call_once(once, [] {
    base::Error err = nrpc::RegisterNrpcSchema();
    // Skipped when the first fails, so that error is printed.
    if (!err) err = RegisterTovuSchema();
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::abort();
    }
  });
}

}  // namespace tovu::api
