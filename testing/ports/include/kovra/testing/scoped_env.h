// ScopedEnv: an environment variable set (or unset, with no value) for the life of the object,
// and put back as it was when the object goes. Tests only: the environment is process-wide, so
// no other thread may read or change it meanwhile.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace kovra::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value)
      : ScopedEnv(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace kovra::testing
