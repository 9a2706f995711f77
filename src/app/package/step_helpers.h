#pragma once

// Small pieces the packaging steps share: their progress lines on stdout,
// the error of an outside program that failed, and scratch paths that go
// when the step ends, however it ends.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace tavik::package {

inline void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// "<what>: <cause>: <output>" for an outside program that failed; without
// the last part (and its colon) when the program wrote nothing but white
// space.
inline Error ToolFailure(std::string_view what, const Error& cause, std::string_view output) {
  if (strings::TrimSpace(output).empty()) return Errorf("%s: %v", what, cause);
  return Errorf("%s: %v: %s", what, cause, output);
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
