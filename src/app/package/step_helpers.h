#pragma once

// Small pieces the packaging steps share: their progress lines on stdout and
// scratch paths that go when the step ends, however it ends.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/file.h"

namespace tavik::package {

inline void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Removes a path when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { (void)RemoveAll(path_); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace tavik::package
