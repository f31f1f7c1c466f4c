#include <unistd.h>

#include <cstddef>
#include <vector>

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

// Hands the event's items to the output in batches of about a fragment's
// size (at least one call, even for no items): the output checksums what it
// is given before its sender sees any of it, so the first fragments go out
// while later items are still being added.
base::Error AddInBatches(EnvelopeSender& out, const api::Event& e) {
  const std::vector<record::Item>& items = e.Items;
  const size_t batch_bytes = static_cast<size_t>(record::EnvelopeMaxSize);
  size_t from = 0;
  do {
    size_t to = from;
    for (size_t bytes = 0; to < items.size() && (to == from || bytes + items[to].size() <= batch_bytes); ++to) {
      bytes += items[to].size();
    }
    const std::vector<record::Item> batch(items.begin() + static_cast<std::ptrdiff_t>(from),
                                          items.begin() + static_cast<std::ptrdiff_t>(to));
    if (base::Error err = out.AddItems(e.Type, batch)) return err;
    from = to;
  } while (from < items.size());
  return nullptr;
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
    if (base::Error err = AddInBatches(*out, e)) {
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
