/*
 * Checks which stored names can be opened, using real files, links and a named pipe in a temporary
 * folder. One table drives the open, existence and read functions together, so the three must
 * agree on each name. A second test fixes the size limit of the read at its boundary.
 */
#include "server/admin/stored_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;

// A folder's data directory with a file, a directory, a named pipe, a link
// inside and one out of it; a pipe would hold an open for good.
TEST(StoredFilesTest, OnlyRegularFilesInsideTheDataDirectory) {
  testsupport::TempDir dir;
  // Opened paths come back with links followed, so the expected prefix must be canonical too.
  const std::string folder = fs::canonical(dir.path()).string();
  const std::string data = folder + "/.tavik";
  fs::create_directories(data + "/grids");
  ASSERT_TRUE(WriteFile(data + "/grids/a.jpg", "jpeg").has_value());
  ASSERT_TRUE(WriteFile(folder + "/outside.txt", "secret").has_value());
  ASSERT_EQ(::mkfifo((data + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(data + "/grids/a.jpg", data + "/inside-link");
  fs::create_symlink(folder + "/outside.txt", data + "/outside-link");

  struct Case {
    std::string stored;
    bool opens;
    std::string content;  // what ReadStoredFile gives, when it opens
  };
  const std::vector<Case> cases = {
      {"grids/a.jpg", true, "jpeg"},
      {"./grids/../grids/a.jpg", true, "jpeg"},
      {"inside-link", true, "jpeg"},
      {"grids/missing.jpg", false, ""},
      {"grids", false, ""},
      {"pipe", false, ""},
      {"outside-link", false, ""},
      {"../outside.txt", false, ""},
      {folder + "/outside.txt", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Result<StoredFile> file = OpenStoredFile(folder, c.stored);
    EXPECT_EQ(file.has_value(), c.opens);
    EXPECT_EQ(StoredFileExists(folder, c.stored), c.opens);
    // 1 << 20 is 1 MiB, far above the 4 bytes stored, so size is never the cause of a refusal
    // here.
    Result<std::string> read = ReadStoredFile(folder, c.stored, 1 << 20);
    EXPECT_EQ(read.has_value(), c.opens);
    if (c.opens && file && read) {
      // All names that open lead to the same file, directly, through ".." or through the link, so
      // one expected path serves them.
      EXPECT_EQ(file->path, data + "/grids/a.jpg");
      EXPECT_EQ(*read, c.content);
    }
  }
}

// The limit is inclusive: 5 bytes pass with a limit of 5 and are refused with 4.
TEST(StoredFilesTest, ReadRefusesWhatIsLargerThanAsked) {
  testsupport::TempDir dir;
  const std::string folder = fs::canonical(dir.path()).string();
  fs::create_directories(folder + "/.tavik");
  ASSERT_TRUE(WriteFile(folder + "/.tavik/s.vsx", "12345").has_value());
  EXPECT_EQ(*ReadStoredFile(folder, "s.vsx", 5), "12345");
  Result<std::string> big = ReadStoredFile(folder, "s.vsx", 4);
  ASSERT_FALSE(big.has_value());
  // The message gives the full size, 5, because the size known from opening is compared before a
  // byte is read.
  EXPECT_EQ(big.error().message(), folder + "/.tavik/s.vsx: 文件过大（5 字节）");
}

}  // namespace
}  // namespace tavik::server
