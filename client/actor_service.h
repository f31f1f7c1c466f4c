// Actor services: the contracts a local service of an actor implements, and
// the registry of service factories by type name.
//
//   RegisterActorService("demo.counter",
//                        [](const ActorPtr& actor) { return std::make_shared<Counter>(actor); });
//   ...
//   ActorServicePtr svc = MakeActorService(actor->Options.Service.Type, actor);
//
// A service is any object derived from ActorService; the client looks at
// which contracts it also implements: ActorProcessService (it processes the
// requests of its actor: the actor is subscribed and Process runs once per
// request, one at a time) and StartupShutdown (its own start and stop, called
// when the client starts and stops its services). A service may implement
// both.
//
// Thread safety: the registry is filled at start-up, before any client
// starts its services (RegisterActorService takes a lock all the same);
// MakeActorService may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovu {

class Actor;
class ActorProcessingContext;
using ActorPtr = std::shared_ptr<Actor>;
using ActorProcessingContextPtr = std::shared_ptr<ActorProcessingContext>;

// Any value made by a factory.
class ActorService {
 public:
  virtual ~ActorService() = default;
};

// A service that processes requests. The context may be kept beyond the
// return of Process by a service that detaches from the request; it stays
// usable (its Context live) until the processing ends or the actor
// unsubscribes.
class ActorProcessService : public virtual ActorService {
 public:
  virtual base::Error Process(const ActorProcessingContextPtr& ctx) = 0;
};

// A service with its own start and stop.
class StartupShutdown : public virtual ActorService {
 public:
  virtual base::Error Shutdown() = 0;
  virtual base::Error Startup() = 0;
};

using ActorServicePtr = std::shared_ptr<ActorService>;

// The factory of one service type.
using NewActorServiceFunc = std::function<ActorServicePtr(const ActorPtr& actor)>;

// The request handler given to Actor::Subscribe.
using ActorProcessHandler = std::function<base::Error(const ActorProcessingContextPtr& ctx)>;

// Stores the factory under `type`. A name registered twice is a programming
// error: the program stops with "ActorService '<name>' already registered".
void RegisterActorService(std::string type, NewActorServiceFunc factory);

// The registered factory called with the actor; nullptr when the name is not
// registered.
ActorServicePtr MakeActorService(std::string_view type, const ActorPtr& actor);

// The name of the service value's type (the %T of messages).
std::string ServiceTypeName(const ActorService& svc);

}  // namespace tovu
