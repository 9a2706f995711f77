/*
 * Runs the resolvers against a real registry and real catalogues in a temporary directory. The
 * fixture builds the same small set-up afresh for each test, so one test can delete a folder
 * without affecting the others. Two tests walk tables of arguments, each row with the exact error
 * text or the result expected; the third deletes a directory after its registration to compare the
 * strict and the skipping mode.
 */
#include "server/core/folder_resolution.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "db/db.h"
#include "server/core/folder_manager.h"
#include "server/core/folder_registry.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

using testsupport::Must;

// Both ids have the accepted length and digits, so they pass the shape check; only the first is
// stored, which leaves the second as a well-formed id without a record.
const std::string kVideoID(64, 'a');
const std::string kOtherID(64, 'b');

// Two registered folders with real catalogues, one video in the first; a
// third directory exists but is not registered.
class FolderResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical paths: the registry keys are resolved ones.
    root_ = std::filesystem::canonical(dir_.path()).string();
    a_ = root_ + "/a";
    b_ = root_ + "/b";
    stray_ = root_ + "/stray";
    for (const std::string& d : {a_, b_, stray_}) std::filesystem::create_directories(d);
    for (const std::string& d : {a_, b_}) {
      // The manager is a temporary; the registration lives on in registry_, which is what the
      // tests resolve against. A fatal failure here keeps the test body from running.
      ASSERT_FALSE(FolderManager(registry_).Attach(d).error);
    }
    db::Video v;
    v.ID = kVideoID;
    v.Filepath = a_ + "/one.mp4";
    v.Filename = "one.mp4";
    // Written through the registry's own handle, so the video lands in the catalogue that
    // ResolveVideo reads later.
    Must(Must(registry_.Current(a_))->UpsertVideo(v));
  }
  void TearDown() override { registry_.CloseAll(); }

  // Declared before the registry, so it is destroyed after it.
  testsupport::TempDir dir_;
  std::string root_, a_, b_, stray_;
  FolderRegistry registry_{[](std::string_view) {}};
};

TEST_F(FolderResolutionTest, FoldersResolvedOnceEachInOrderOrRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::vector<std::string> want;  // the folders resolved, when no error
    std::string want_error;
  };
  // The blank entry ends in U+3000, the ideographic space, which an ASCII-only trim would let
  // through. The failing rows with two entries start with a good folder: one bad entry refuses the
  // whole list.
  const std::vector<Case> cases = {
      {"Empty", {}, {}, "folders 必填且至少包含一个来源目录"},
      {"Blank", {a_, " \t\u3000"}, {}, "folders 不能包含空白目录"},
      {"Unregistered", {a_, stray_}, {}, Sprintf("folder 未注册: %s（先用 index_folder 注册）", stray_)},
      {"OrderKept", {b_, a_}, {b_, a_}, ""},
      // Two spellings of one folder are one entry, at its first mention.
      {"SpellingsFolded", {a_ + "/", b_, root_ + "/b/../a"}, {a_, b_}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveFolders(registry_, c.folders);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> names;
    for (const FolderSource& s : *got) {
      names.push_back(s.folder);
      EXPECT_NE(s.db, nullptr);
      EXPECT_NE(s.vecs, nullptr);
    }
    // Comparing whole vectors checks order and count together: a/, b, b/../a must give exactly a,
    // b.
    EXPECT_EQ(names, c.want);
  }
}

TEST_F(FolderResolutionTest, AFolderThatLostItsCatalogueFailsOrIsSkipped) {
  std::filesystem::remove_all(b_);
  // The strict call fails but leaves the folder registered. The next call depends on that, since
  // skip_missing leaves out lost folders but still refuses unregistered ones.
  EXPECT_FALSE(ResolveFolders(registry_, {a_, b_}).has_value());
  auto kept = ResolveFolders(registry_, {a_, b_}, /*skip_missing=*/true);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  // Must stop the test on a mismatch, as front() on an empty vector is undefined.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().folder, a_);
}

TEST_F(FolderResolutionTest, VideoCheckedByIdThenFolderThenCatalogue) {
  struct Case {
    std::string name;
    std::string folder, id;
    std::string want_error;  // "" when found
  };
  // The two bad ids break one rule each: 64 characters with the wrong case, then valid digits but
  // only 63 of them. The folder rows carry a valid id, so their error can only come from the
  // folder.
  const std::vector<Case> cases = {
      {"Found", a_, kVideoID, ""},
      {"FoundThroughAnotherSpelling", a_ + "/.", kVideoID, ""},
      // The id is checked before the folder is.
      {"IdUpperCase", "", std::string(64, 'A'), "video_id 必须为 64 位小写十六进制 SHA-256 字符串"},
      {"IdShort", a_, std::string(63, 'a'), "video_id 必须为 64 位小写十六进制 SHA-256 字符串"},
      {"FolderBlank", "  ", kVideoID, "folder 必填且不能为空白"},
      {"FolderUnregistered", stray_, kVideoID, Sprintf("folder 未注册: %s（先用 index_folder 注册）", stray_)},
      // Never looked for in another folder.
      {"InAnotherFolder", b_, kVideoID,
       Sprintf("目录 %s 的索引中没有 video_id=%s 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos "
               "查看现有视频）",
               b_, kVideoID)},
      {"Unknown", a_, kOtherID,
       Sprintf("目录 %s 的索引中没有 video_id=%s 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos "
               "查看现有视频）",
               a_, kOtherID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveVideo(registry_, c.folder, c.id);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The answer names the canonical path even when the request was spelled a/. instead.
    EXPECT_EQ(got->folder, a_);
    EXPECT_EQ(got->video.Filename, "one.mp4");
  }
}

}  // namespace
}  // namespace tavik::server
