// tovu-client: the program's entry.
//
// Every part sets itself up here, explicitly and in order, before the
// command line is read: nothing depends on static registration that the
// linker could drop, or on the order of static initialisation.
#include <string>
#include <vector>

#include "api/control/schema.h"
#include "api/schema.h"
#include "api/rpc_metrics.h"
#include "base/format.h"
#include "client/client.h"
#include "cmd/cmd.h"
#include "cmd/standard_streams.h"
#include "demo/services.h"
#include "tools/inbox_adapters.h"
#include "tools/protobuf_encoder.h"
#include "version/version.h"

namespace {

// The entry's own share: the program's name and version in the connection
// name, the version output as the root's action and the version flags on
// the root.
void InitEntry() {
  tovu::ClientName = "tovu-client";
  tovu::ClientVersion = std::string(tovu::version::kVersion);
  tovu::cmd::Command& root = tovu::cmd::RootCmd();
  root.SetAction([](tovu::cmd::Command& c, const std::vector<std::string>& args) {
    tovu::version::Cmd(c, args);
    return 0;
  });
  tovu::version::InitFlags(root.PersistentFlags());
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a closed standard descriptor would be the number of the
  // next file or socket opened, which log lines would then go into.
  if (!tovu::cmd::OpenClosedStandardDescriptors()) return 1;
  // A reader of the log or output that goes away must not end the process.
  if (!tovu::cmd::IgnoreBrokenPipes()) return 1;
  // The RPC metric vectors, created and registered before anything records.
  if (tovu::base::Error err = tovu::api::InitRpcMetrics()) {
    tovu::cmd::WriteErr(tovu::base::Sprintf("tovu-client: cannot register the RPC metrics: %s\n", err));
    return 1;
  }
  // The schemas' records, enumerations and files: the bus schema, then the
  // control schema, which imports it.
  tovu::api::RegisterSchema();
  tovu::api::control::RegisterSchema();
  // Streamed calls take their reply subjects by the program's inbox rule,
  // then the "protobuf" payload encoder.
  tovu::tools::InstallReplyInboxRule();
  tovu::tools::RegisterProtobufEncoder();
  // The front end: configuration store and command tree.
  tovu::cmd::Init();
  // The demonstration actor services, by their type names, once the
  // command tree is complete.
  tovu::demo::RegisterServices();
  InitEntry();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tovu::cmd::Execute(args);
}
