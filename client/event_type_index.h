// EventTypeIndex: finds the event that items added by type belong to: the
// first event declared with that type. Later events of the same type are
// reached by their IDs only.
//
// Thread safety: none; the owner serialises access.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovu {

class EventTypeIndex {
 public:
  // Records the event declared at `position` with that type, unless an
  // earlier event has the type.
  void Add(const std::string& type, size_t position) { positions_.try_emplace(type, position); }

  // The position of the first event of that type; none for a type never
  // declared.
  std::optional<size_t> Find(std::string_view type) const {
    auto it = positions_.find(std::string(type));
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace tovu
