// EventTypeIndex: finds the event that items added by type belong to.
//
// The events declared with one type are filled in turn: the first lookup of
// a type gives the first event declared with it, the second lookup the
// second event, and so on; once every event of the type was given, further
// lookups give the last one. With one event per type every lookup gives that
// event; with several, each caller that adds one event's items per call
// (as the emit command does, event by event) reaches each event once.
//
// Thread safety: none; the owner serialises access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovu {

class EventTypeIndex {
 public:
  // Records the event declared at `position` with that type.
  void Add(const std::string& type, size_t position) { types_[type].positions.push_back(position); }

  // The position of the event the next items of that type go to; none for a
  // type never declared.
  std::optional<size_t> Next(std::string_view type) {
    auto it = types_.find(std::string(type));
    if (it == types_.end()) return std::nullopt;
    Events& e = it->second;
    size_t pos = e.positions[std::min(e.lookups, e.positions.size() - 1)];
    ++e.lookups;
    return pos;
  }

 private:
  struct Events {
    std::vector<size_t> positions;
    size_t lookups = 0;
  };
  std::unordered_map<std::string, Events> types_;
};

}  // namespace tovu
