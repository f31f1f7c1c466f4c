// Registers the schemas (the RPC conventions, the bus schema, the control
// schema) before the first test of this program runs, as a program's start-up
// does: the lookups by name need them.
#include <gtest/gtest.h>

#include "api/control/schema.h"

namespace tovu::api {
namespace {

class SchemaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { control::RegisterSchema(); }
};

[[maybe_unused]] ::testing::Environment* const kSchemaEnvironment =
    ::testing::AddGlobalTestEnvironment(new SchemaEnvironment);

}  // namespace
}  // namespace tovu::api
