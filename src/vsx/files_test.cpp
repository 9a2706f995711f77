/*
 * Exercises the paths, the saving and the loading of VSX files on a real file system. Most tests
 * work in their own temporary directory and save or load under the id kHash, then look at the
 * returned error, the bytes on disk and the names left in the sources directory. Failures are
 * provoked with real system conditions: a file-size limit, a plain file where a directory belongs,
 * an oversized file and a named pipe. Documents meant to be saved go through Versioned first.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/programs.h"
#include "vsx/doc.h"
#include "vsx/test_docs.h"

namespace tavik::vsx {
namespace {

using ::testing::ElementsAre;
using testing::kHash;

// A document as the generator hands it over: with its version.
Doc Versioned(Doc d) {
  // SaveFile validates before Write fills in defaults, so a version of 0 would be refused.
  d.Version = 1;
  return d;
}

// Sorted because directory_iterator gives entries in no fixed order, and the callers compare the
// whole list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilesTest, PathsLieInTheFoldersDataDirectory) {
  // The trailing slash of the folder must not be doubled in the result.
  EXPECT_EQ(SourcesDir("/m/lib/"), "/m/lib/.tavik/sources");
  EXPECT_EQ(VSXPath("/m/lib", kHash), std::string("/m/lib/.tavik/sources/") + kHash + ".vsx");
  EXPECT_EQ(AnchorsDir("/m/lib", kHash),
            std::string("/m/lib/.tavik/sources/") + kHash + "_anchors");
}

TEST(FilesTest, SaveFileWritesTheDocumentAndLoadFileReadsItBack) {
  testsupport::TempDir dir;
  Doc d = Versioned(testing::FullDoc());
  auto saved = d.SaveFile(dir.path(), kHash);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, VSXPath(dir.path(), kHash));
  EXPECT_EQ(ReadFile(*saved).value_or(""), testing::Golden("full.vsx"));
  struct stat st {};
  ASSERT_EQ(::stat(saved->c_str(), &st), 0);
  // The file's mode must be exactly 0644, special bits included. The directory may have lost bits
  // to the umask, so below it is checked only for having none beyond 0755.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(SourcesDir(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);

  auto loaded = LoadFile(dir.path(), kHash);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, testing::Filled(testing::FullDoc()));

  // Saving again replaces the file and leaves nothing beside it.
  Doc m = Versioned(testing::MinimalDoc());
  ASSERT_TRUE(m.SaveFile(dir.path(), kHash));
  EXPECT_EQ(ReadFile(*saved).value_or(""), testing::Golden("minimal.vsx"));
  EXPECT_THAT(Names(SourcesDir(dir.path())), ElementsAre(std::string(kHash) + ".vsx"));
}

TEST(FilesTest, InvalidDocumentTouchesNothing) {
  testsupport::TempDir dir;
  Doc d = testing::MinimalDoc();
  d.Version = 0;  // validation runs before Write would fill in 1
  auto saved = d.SaveFile(dir.path(), kHash);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "vsx: version 必须 ≥ 1（当前 0）");
  // SaveFile validates before it makes directories, so a refused document leaves not even the data
  // directory behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".tavik")));
}

TEST(FilesTest, FailedWriteKeepsThePreviousFile) {
  testsupport::TempDir dir;
  Doc small = Versioned(testing::MinimalDoc());
  ASSERT_TRUE(small.SaveFile(dir.path(), kHash));
  const std::string path = VSXPath(dir.path(), kHash);

  // A file-size limit below the new document fails its write as a full disk
  // would.
  Doc big = Versioned(testing::FullDoc());
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that SaveFile
  // can report.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = old;
  // Just the soft limit is lowered; the hard one stays, so the old value can be restored without
  // privileges.
  tight.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto saved = big.SaveFile(dir.path(), kHash);
  // The limit holds for the whole process, so it is lifted before the assertions on the result,
  // which may leave the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), ::testing::StartsWith("vsx: 写入 " + path + ": write "));
  EXPECT_THAT(saved.error().message(), ::testing::EndsWith(": file too large"));
  EXPECT_EQ(ReadFile(path).value_or(""), testing::Golden("minimal.vsx"));
  // The temporary sibling of the failed write must be gone too.
  EXPECT_THAT(Names(SourcesDir(dir.path())), ElementsAre(std::string(kHash) + ".vsx"));
}

TEST(FilesTest, SourcesDirectoryThatCannotBeMade) {
  testsupport::TempDir dir;
  // A plain file takes the name of the data directory, so making the directories below the folder
  // fails at the first step.
  ASSERT_TRUE(WriteFile(dir.Join(".tavik"), "not a directory"));
  Doc d = Versioned(testing::MinimalDoc());
  auto saved = d.SaveFile(dir.path(), kHash);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(),
            "vsx: 创建目录: mkdir " + dir.Join(".tavik") + ": not a directory");
}

TEST(FilesTest, LoadFileErrorsNameThePath) {
  testsupport::TempDir dir;
  const std::string path = VSXPath(dir.path(), kHash);
  auto missing = LoadFile(dir.path(), kHash);
  ASSERT_FALSE(missing);
  // The path appears twice: LoadFile puts it in its own prefix, and the system's open error, which
  // DocumentReadError passes unchanged, carries it again.
  EXPECT_EQ(missing.error().message(),
            "vsx: 读取 " + path + ": open " + path + ": no such file or directory");
  // The cause stays recognisable through the wrapping, so a caller can tell a missing document
  // from an unreadable one.
  EXPECT_TRUE(IsNotExist(missing.error()));

  ASSERT_TRUE(MakeDirs(SourcesDir(dir.path())));
  // Too large: refused from its size, without reading it.
  ASSERT_TRUE(WriteFile(path, ""));
  // Growing the empty file with truncate gives it a size of 33554432 + 1 bytes, one over the
  // limit, without writing that much data.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxDocumentBytes) + 1), 0);
  auto large = LoadFile(dir.path(), kHash);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "vsx: 读取 " + path + ": 文件过大（33554433 字节，上限 33554432 字节）");

  // A named pipe in the file's place answers at once instead of waiting for
  // a writer.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  auto pipe = LoadFile(dir.path(), kHash);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), "vsx: 读取 " + path + ": 不是普通文件");

  // A readable but invalid file gives the validation error unchanged.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Well-formed, but without a timeline it has no scenes. The message carries neither a path nor a
  // parse prefix, since LoadFile returns Parse's result as it is.
  ASSERT_TRUE(WriteFile(path, "<vsx version=\"1\" duration=\"1\"></vsx>"));
  auto invalid = LoadFile(dir.path(), kHash);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "vsx: timeline 至少需要一个 scene");
}

TEST(FilesTest, VideoIDThatNamesAnotherPlaceIsRefused) {
  testsupport::TempDir dir;
  Doc d = Versioned(testing::MinimalDoc());
  // The explicit length 3 keeps the NUL inside the id; built from the bare literal, the view would
  // end at "a", which is a valid id.
  const std::string_view ids[] = {"../escape", "", std::string_view("a\0b", 3)};
  for (std::string_view id : ids) {
    SCOPED_TRACE(id);
    auto saved = d.SaveFile(dir.path(), id);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().message(), ::testing::StartsWith("vsx: video id 不合法: \""));
    auto loaded = LoadFile(dir.path(), id);
    ASSERT_FALSE(loaded);
    // Saving and loading share one id check, so their messages must agree.
    EXPECT_EQ(loaded.error().message(), saved.error().message());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Join(".tavik")));
}

}  // namespace
}  // namespace tavik::vsx
