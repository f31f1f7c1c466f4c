// Start-up of the bus schema: registers the records, enumerations and schema
// files of the RPC conventions and of the bus schema in the record registry
// (record/registry.h), in that order (the bus schema imports the RPC
// conventions).
//
// Call it once at process start, before anything looks records up by name;
// later calls do nothing. A registration that fails (a name registered twice)
// stops the process with its message.
//
// Thread safety: may be called from any thread; concurrent callers wait for
// the one that registers.
#pragma once

namespace tovu::api {

void RegisterSchema();

}  // namespace tovu::api
