// Hand-written accessor of the generated Actor record.
#include "api/tovu.rec.h"

namespace tovu::api {

std::string Actor::GetConfigEntry(std::string_view key) const {
  for (const ConfigEntry& e : Config) {
    if (e.Key == key) return e.Value;
  }
  return std::string();
}

}  // namespace tovu::api
