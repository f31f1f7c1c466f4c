#include <unistd.h>

#include "client/actor.h"
#include "client/envelope_sender.h"
#include "cmd/cmd.h"
#include "cmd/commands.h"
#include "cmd/emit_input.h"

namespace tovu::cmd {

namespace {

// The emitter named by `reference`: by ID when it reads as a UUID (never
// then by name; the zero UUID names none), else by name.
ActorPtr FindEmitter(Client& client, const std::string& reference) {
  if (auto id = record::UUIDFromString(reference)) {
    return id->IsZero() ? nullptr : client.GetActor(*id);
  }
  return client.GetActorByName(reference);
}

int Emit(Client& client, const std::string& reference, const std::string& source) {
  Logger& log = *Log();
  ActorPtr actor = FindEmitter(client, reference);
  if (!actor) {
    log.Errorf("No such emitter: %s", reference);
    return 1;
  }
  auto env = LoadEnvelope(source, STDIN_FILENO);
  if (!env) {
    log.Errorf("%s", env.error());
    return 1;
  }
  std::unique_ptr<EnvelopeSender> out = actor->OpenOutput(nullptr, "default", EventTypes(*env));
  for (const api::Event& e : env->Events) {
    if (base::Error err = out->AddItems(e.Type, e.Items)) {
      log.Errorf("Error adding items: %s", err);
      out->Cancel();
      return 1;
    }
  }
  if (base::Error err = out->Close()) {
    log.Errorf("Error sending: %s", err);
    return 1;
  }
  return 0;
}

}  // namespace

int DoEmit(const std::string& reference, const std::string& source) {
  Logger& log = *Log();
  auto client = GetClient(false);
  if (!client) {
    log.Errorf("Error initializing: %s", client.error());
    return 1;
  }
  if (base::Error err = (*client)->Startup(false)) {
    log.Errorf("Error starting client: %s", err);
    return 1;
  }
  int status = Emit(**client, reference, source);
  (*client)->Shutdown();
  return status;
}

}  // namespace tovu::cmd
