// Helpers shared by the tests of event and envelope validation.
#pragma once

#include <cstdint>

#include "record/uuid.h"

namespace tovu::tools::testing_util {

// The identifier of sixteen bytes `b`: a distinct, recognisable identifier
// for each small number, and the zero one for 0.
inline record::UUID ID(uint8_t b) {
  record::UUID id;
  id.bytes.fill(b);
  return id;
}

}  // namespace tovu::tools::testing_util
