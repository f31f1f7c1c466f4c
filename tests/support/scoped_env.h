// ScopedEnv: sets (or unsets, with nullopt) an environment variable for a
// scope and restores it afterwards.
//
// Thread safety: setenv must not meet a getenv of another thread; use it
// where the test's own thread is the only one that reads the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace tovu::testsupport {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = std::string(old);
    Apply(value);
  }
  ~ScopedEnv() { Apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tovu::testsupport
