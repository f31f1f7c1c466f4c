// The program's front end: the command tree of tovu-client, its flags, the
// front end's configuration store and logger, and the configuration step
// that runs before every command's action.
//
//   cmd::Init();                  // after the libraries have set themselves up
//   ... register services, version::InitFlags(cmd::RootCmd().PersistentFlags()) ...
//   return cmd::Execute(args);    // the process's exit status
//
// Package state, made by Init and kept to the end of the process: the
// configuration store (every flag binding, the environment look-up, the
// configuration file and every key the commands read go through this one
// instance), the commands, and the value of the flag "config". The logger
// exists from the configuration step on.
//
// Thread safety: Init, Execute and the configuration step run on the main
// thread before the program starts any other; Store() and Log() may then be
// read from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "client/client.h"
#include "client/coptions.h"
#include "client/logger.h"
#include "cmd/command.h"
#include "tools/config_store.h"

namespace tovu::cmd {

// "You must use a configuration file": no file was named with "config" and
// none was found by the search. Compared by identity.
extern const base::Error ErrNoConfigFile;

// Makes the configuration store and the command tree: emit, register (with
// "hostname"), renew-cert (with "newkey"), the root's flags "config",
// "debug", "trace" and the client's flags, then serve; the configuration
// step is hooked in ahead of every command. Once per process.
void Init();

Command& RootCmd();
Command& EmitCmd();
Command& RegisterCmd();
Command& RenewCertCmd();
Command& ServeCmd();

tools::ConfigStore& Store();
// The front end's logger; null before the configuration step has run.
std::shared_ptr<Logger> Log();

// The configuration step: the configuration file (the flag "config", or
// "tovu-client" with one of the eight extensions searched in "."), the
// environment prefix "TOVUC" with automatic look-up, the logger (from
// logging.debug and logging.trace, read before the file), then the file is
// read. A file that cannot be read or parsed is fatal (status 1). Runs at
// most once per process; later calls do nothing.
void InitConfig();

// Runs the command tree on the program's arguments (without its name) and
// returns the exit status: the action's, 0 for help, or 255 when the parser
// rejected the command line (after its report on standard error, the error
// text is written alone on standard output).
int Execute(const std::vector<std::string>& args);

// The client options of a command that builds a client, read through the
// store after the configuration step: the configuration file in use
// (ErrNoConfigFile without one), the TLS material loaded with its saver put
// into the options, and, when `registering`, the certificate left out so
// that the client connects anonymously. The errors of the client library
// are returned unchanged.
base::Result<COptions> ClientOptions(bool registering);

// The one way the commands build their client: from ClientOptions, logging
// through the front end's logger.
base::Result<std::unique_ptr<Client>> GetClient(bool registering);

}  // namespace tovu::cmd
