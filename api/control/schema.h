// Start-up of the control schema: registers the bus schema first
// (api::RegisterSchema), then makes and registers the control services'
// metric vectors (api/control/rpc_metrics.h), then registers the control
// schema's records, its enumeration and the file "tovu/control.proto" in the
// record registry (record/registry.h).
//
// Call it once at process start, before anything looks control records up by
// name; later calls do nothing. A registration that fails stops the process
// with its message.
//
// Thread safety: may be called from any thread; concurrent callers wait for
// the one that registers.
#pragma once

namespace tovu::api::control {

void RegisterSchema();

}  // namespace tovu::api::control
