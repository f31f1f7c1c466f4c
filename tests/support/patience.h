// How long a test waits for what must happen: a signal that must be closed,
// a thread that must go to sleep, a condition that must come to hold. A
// correct program gets there at once on an idle machine; the bound is long
// enough that it never hits on a loaded one, and only a fault waits it out.
//
//   EXPECT_TRUE(done.WaitFor(testsupport::kPatience));
//   ASSERT_TRUE(testsupport::Eventually([&] { return cache.Idle() == 4; }));
//
// Thread safety: Eventually calls `cond` on the calling thread only.
#pragma once

#include <chrono>
#include <thread>

namespace tovu::testsupport {

inline constexpr std::chrono::seconds kPatience{30};

// Calls `cond` every millisecond until it returns true or `patience` has
// passed; whether it did. `cond` may act as well as look ("until a send
// goes through").
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tovu::testsupport
