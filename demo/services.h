// The demonstration actor services, by the type name that an actor's
// "service.type" gives:
//
//   "demo.counter"           CounterEmitter           (counter.h)
//   "demo.hello"             HelloWorker              (hello.h)
//   "demo.helloworld"        HelloWorldEmitter        (hello_world.h)
//   "demo.print-to-console"  PrintToConsoleConsumer   (print_to_console.h)
//   "demo.relay"             RelayWorker              (relay.h)
//
// Thread safety: RegisterServices is called once, by the program's entry,
// before any client starts its services.
#pragma once

namespace tovu::demo {

// Registers the five factories in the actor service registry, in the order
// above. A second call is a programming error that stops the program (a
// type name registered twice).
void RegisterServices();

}  // namespace tovu::demo
