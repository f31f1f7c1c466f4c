// The names of every registered record, for the targets that pick a record
// by the input's first bytes: the bus schema, then the control schema, are
// registered on first use. A start-up that registered nothing stops the run
// rather than fuzz nothing.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "api/control/schema.h"
#include "record/registry.h"

namespace tovu::fuzz {

inline const std::vector<std::string>& RegisteredRecords() {
  static const std::vector<std::string> names = [] {
    api::control::RegisterSchema();
    auto all = record::RegisteredMessages();
    if (all.empty()) std::abort();
    return all;
  }();
  return names;
}

}  // namespace tovu::fuzz
