#include "base/companion.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik {
namespace {

// Beside the executable wins (the build tree, an app bundle); an installed
// program finds the file under <prefix>/lib/tavik; with neither, the path
// beside the executable names what is missing.
TEST(CompanionFileTest, BesideTheExecutableThenThePrivateLibraryDirectory) {
  testsupport::TempDir dir;
  const std::string bin = dir.Join("usr/bin"), lib = dir.Join("usr/lib/tavik");
  ASSERT_TRUE(MakeDirs(bin).has_value());
  ASSERT_TRUE(MakeDirs(lib).has_value());
  ASSERT_TRUE(WriteFile(lib + "/vec0.so", "x").has_value());
  ASSERT_TRUE(WriteFile(lib + "/libtavik-gui.so", "x").has_value());
  ASSERT_TRUE(WriteFile(bin + "/libtavik-gui.so", "x").has_value());
  EXPECT_EQ(CompanionFileIn(bin, "vec0.so"), lib + "/vec0.so");
  EXPECT_EQ(CompanionFileIn(bin, "libtavik-gui.so"), bin + "/libtavik-gui.so");
  EXPECT_EQ(CompanionFileIn(bin, "missing.so"), bin + "/missing.so");
  EXPECT_EQ(CompanionFileIn(lib, "vec0.so"), lib + "/vec0.so");
}

}  // namespace
}  // namespace tavik
