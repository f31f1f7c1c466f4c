/*
 * One process-wide map holds the encoders by name, and registering and finding take the same
 * mutex.
 */
#include "nrpc/payload_encoders.h"

#include <map>
#include <mutex>

namespace tovu::nrpc {

namespace {

struct Registry {
  std::mutex mu;
  // The transparent std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<const PayloadEncoder>, std::less<>> encoders;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // never destroyed: usable during exit
  return *r;
}

}  // namespace

void RegisterPayloadEncoder(std::string name, std::shared_ptr<const PayloadEncoder> encoder) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.encoders[std::move(name)] = std::move(encoder);
}

std::shared_ptr<const PayloadEncoder> FindPayloadEncoder(std::string_view name) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.encoders.find(name);
  // The pointer is copied under the lock, so a later replacement cannot destroy an encoder in use.
  return it != r.encoders.end() ? it->second : nullptr;
}

}  // namespace tovu::nrpc
