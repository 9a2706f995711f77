// Helpers for this component's tests: scratch directories, outside programs
// and raw sample files. Test-only; not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "tests/support/programs.h"
#include "tests/support/raw_values.h"

namespace tavik::asr::testing_support {

// The shared scratch directory, with the name these tests give a file in it.
class ScratchDir : public testsupport::TempDir {
 public:
  std::string File(const std::string& name) const { return Join(name); }
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a shell command line; true when it exits with status 0.
inline bool Run(const std::string& command) {
  const int status = std::system(command.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether `program` can be run; a test that needs it fails rather than
// passing without it.
inline bool HaveProgram(const std::string& program) {
  return Run("command -v " + ShellQuote(program) + " >/dev/null 2>&1");
}

inline void WriteBytes(const std::string& path, std::span<const char> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "write " << path;
}

template <typename T>
void WriteValues(const std::string& path, std::span<const T> values) {
  WriteBytes(path, std::span<const char>(reinterpret_cast<const char*>(values.data()),
                                         values.size_bytes()));
}

using testsupport::ReadValues;

}  // namespace tavik::asr::testing_support
