// The actions of the commands that build a client: serve, register and
// renew-cert, emit. Each runs on the main thread after the configuration
// step, logs through the front end's logger and returns the process's exit
// status (0 or 1).
//
// Thread safety: main thread only.
#pragma once

#include <string>

namespace tovu::cmd {

// serve: builds and starts the client with every configured actor service
// (restarted after each reconnection), logs "Now Running", then waits for
// SIGINT or SIGTERM (logged, then the client is shut down: 0) or for the
// client to end by itself (1).
int DoServe();

// register (`new_key` and `renew` false) and renew-cert (`renew` true): an
// anonymous connection, the private key and the signing request made when
// missing (or anew; a stored request over another key counts as missing)
// and stored together before anything is sent, the registration request
// sent, and its outcome logged. PENDING and ACCEPTED succeed; a REJECTED or unknown status is an
// error line and 1, as is any other reply to renew-cert than PENDING.
int DoRegister(bool new_key, bool renew);

// emit: starts the client without restarting its services, finds the
// emitter by ID (a UUID text; the zero UUID names none) or else by name,
// reads the envelope from standard input (`source` "-" only) and sends its
// events' items on the emitter's output "default", waiting until the last
// fragment is acknowledged. The client is shut down before it returns.
int DoEmit(const std::string& reference, const std::string& source);

}  // namespace tovu::cmd
