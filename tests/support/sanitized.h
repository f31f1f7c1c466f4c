// Whether this test program is built with a sanitizer. The sanitizers slow
// what a test runs several times over, more on a loaded machine, so a bound
// on how long something may take is larger there.
#pragma once

namespace tovu::testsupport {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace tovu::testsupport
