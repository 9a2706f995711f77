// Outside programs that tests depend on, and scratch directories.
//
//   auto ffprobe = testsupport::RequireProgram("ffprobe");
//   ASSERT_TRUE(ffprobe) << ffprobe.error().message();   // fails, never skips
//   testsupport::TempDir dir;                              // removed at scope end
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::testsupport {

// The program's path on PATH, or an error naming the program and the Debian
// package that provides it, for the test to fail with.
[[nodiscard]] Result<std::string> RequireProgram(std::string_view name);

// A new directory below the system's temporary directory, removed with its
// contents when the object goes. One thread at a time.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute, so it can be handed to code that requires absolute paths.
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace tavik::testsupport
