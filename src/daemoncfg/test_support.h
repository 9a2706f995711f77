// Helpers for this component's tests: scratch directories and whole-file
// reads and writes. Test-only; not part of the library.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/programs.h"
#include "base/file.h"

namespace tavik::daemoncfg::testing_support {

// A fresh directory (canonical, so it compares with ResolvePath results),
// removed with everything in it at the end of the test.
class ScratchDir : public testsupport::TempDir {
 public:
  ScratchDir() = default;
  ~ScratchDir() {
    // Tests take permissions away; without them the tree cannot go.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path(), ec)) {
      if (e.is_directory(ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
  }
  // Joined as written, not cleaned as Join does: tests hand over "..", "."
  // and trailing slashes on purpose.
  std::string operator/(const std::string& rel) const { return path() + "/" + rel; }
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << "write " << path;
}

using testsupport::ReadAll;

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace tavik::daemoncfg::testing_support
