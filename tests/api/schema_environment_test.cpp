// Registers the schemas before the first test of this program runs, as a
// program's start-up does: the lookups by name need them.
#include <gtest/gtest.h>

#include "api/schema.h"

namespace tovu::api {
namespace {

class SchemaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { RegisterSchema(); }
};

[[maybe_unused]] ::testing::Environment* const kSchemaEnvironment =
    ::testing::AddGlobalTestEnvironment(new SchemaEnvironment);

}  // namespace
}  // namespace tovu::api
