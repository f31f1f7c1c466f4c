/*
 * Binds each demonstration service's type name to the factory that builds it, so that a service
 * can be created from its name without the creator knowing the class.
 */
#include "demo/services.h"

#include "client/actor_service.h"
#include "demo/counter.h"
#include "demo/hello.h"
#include "demo/hello_world.h"
#include "demo/print_to_console.h"
#include "demo/relay.h"

namespace tovu::demo {

void RegisterServices() {
  RegisterActorService("demo.counter", NewCounterEmitter);
  RegisterActorService("demo.hello", NewHelloWorker);
  RegisterActorService("demo.helloworld", NewHelloWorldEmitter);
  RegisterActorService("demo.print-to-console", NewPrintToConsoleConsumer);
  RegisterActorService("demo.relay", NewRelayWorker);
}

}  // namespace tovu::demo
