/*
 * Keeps one process-wide table of service factories by type name and makes services from it.
 * Registration and lookup share the table's mutex, while the type-name helper uses no shared
 * state.
 */
#include "client/actor_service.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

#include "logger/logger.h"

namespace tovu {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, NewActorServiceFunc, std::less<>> factories;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // used by initialisers of other files: never destroyed
  return *r;
}

}  // namespace

void RegisterActorService(std::string type, NewActorServiceFunc factory) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.factories.contains(type)) {
    std::string line = "ActorService '" + type + "' already registered\n";
    std::fputs(line.c_str(), stderr);
    logger::Exit(1);
    return;
  }
  r.factories.emplace(std::move(type), std::move(factory));
}

ActorServicePtr MakeActorService(std::string_view type, const ActorPtr& actor) {
  NewActorServiceFunc factory;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.factories.find(type);
    if (it == r.factories.end()) return nullptr;
    // Copied so that the factory runs after the lock is released. A factory that called back into
    // the registry under the lock would deadlock, since std::mutex is not recursive.
    factory = it->second;
  }
  // An empty function registered under the name gives nullptr instead of throwing
  // std::bad_function_call.
  return factory ? factory(actor) : nullptr;
}

std::string ServiceTypeName(const ActorService& svc) {
  const char* mangled = typeid(svc).name();
  int status = 0;
  // The demangled text is allocated with malloc, so it is copied into `out` and then freed; on
  // failure the mangled name is used.
  char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : mangled;
  std::free(name);
  return out;
}

}  // namespace tovu
