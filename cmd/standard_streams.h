// The process's standard descriptors made safe to use.
//
// A program started with descriptor 0, 1 or 2 closed would hand that number
// to the next file or socket it opens, and whatever it then writes as log or
// output would go there: into a TLS connection, a certificate file or an
// internal pipe. OpenClosedStandardDescriptors opens each of the three that
// is closed on /dev/null. It must run first in main, before anything opens a
// file or a socket.
//
// A write to a pipe whose reader has gone raises SIGPIPE, which ends the
// process: a log reader that restarts, or a shell pipeline that stops
// reading, would kill an agent that is meant to run for years.
// IgnoreBrokenPipes makes such a write fail with EPIPE instead, which the
// writers handle as any failed write (a log line is dropped and counted).
//
// Thread safety: main thread, before any other thread is started.
#pragma once

namespace tovu::cmd {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. False
// when that fails; the process cannot then say so and should end.
bool OpenClosedStandardDescriptors();

// Ignores SIGPIPE for the whole process. False when that fails.
bool IgnoreBrokenPipes();

}  // namespace tovu::cmd
