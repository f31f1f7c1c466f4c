// Moved to tests/support/rpc_test_env.h (shared with tests/tools).
#pragma once

#include "support/rpc_test_env.h"
