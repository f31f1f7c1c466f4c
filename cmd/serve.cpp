#include "base/select.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/signal_queue.h"

namespace tovu::cmd {

int DoServe() {
  Logger& log = *Log();
  auto client = GetClient(false);
  if (!client) {
    log.Errorf("Error initializing: %s", client.error());
    return 1;
  }
  // The stop signals are caught before the start: one that comes while the
  // actors announce themselves waits in the queue and stops them in order,
  // instead of ending the process unannounced.
  auto signals = SignalQueue::Start();
  if (!signals) {
    log.Errorf("Cannot catch the stop signals: %s", signals.error());
    return 1;
  }
  if (base::Error err = (*client)->Startup(true)) {
    log.Errorf("Error starting: %s", err);
    return 1;
  }
  log.Noticef("Now Running");
  std::optional<int> sig;
  int fired = base::Select().Recv((*signals)->C(), &sig).Closed((*client)->Done()).Wait();
  if (fired == 0 && sig.has_value()) {
    log.Noticef("Signal '%s' caught, shutting down", SignalDescription(*sig));
    (*client)->Shutdown();
    return 0;
  }
  log.Noticef("The client stopped by itself");
  return 1;
}

}  // namespace tovu::cmd
