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

// ThreadSanitizer looks only at what threads share: a test that starts no
// thread gains nothing from it, at many times its cost.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

}  // namespace tovu::testsupport
