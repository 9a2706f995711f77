// Helpers shared by the media tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavik::media {

// Sets (or, with nullopt, unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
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

// The message of a failed Result, or a marker when it did not fail.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

}  // namespace tavik::media
