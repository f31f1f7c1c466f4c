/*
 * Brings up the control schema once per process; a metrics failure skips the record registration
 * and ends in abort().
 */
#include "api/control/schema.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "api/control/control.rec.h"
#include "api/control/rpc_metrics.h"
#include "api/schema.h"
#include "base/error.h"

namespace tovu::api::control {

void RegisterSchema() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The qualifier matters: the bare name would call this function again from inside its own
    // call_once.
    api::RegisterSchema();
    base::Error err = InitControlRpcMetrics();
    if (!err) err = RegisterControlSchema();
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::abort();
    }
  });
}

}  // namespace tovu::api::control
