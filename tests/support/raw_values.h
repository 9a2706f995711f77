// Reading a file of raw little-endian values written by a reference script
// (numpy's tofile), for comparing our numbers against it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"

namespace tavik::testsupport {

// The file's values; a read failure is a test failure and gives none.
template <typename T>
std::vector<T> ReadValues(const std::string& path) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().message();
    return {};
  }
  std::vector<T> out(bytes->size() / sizeof(T));
  std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
  return out;
}

}  // namespace tavik::testsupport
