#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "config/paths.h"
#include "indexer/indexer.h"
#include "indexer/test_support.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"

namespace tavik::indexer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CopyInto;
using testing::LogLines;

enum class Entry { kDir, kFile, kLink };

struct LeftoverCase {
  std::string name;  // below ".tavik"
  Entry entry;
  bool old;   // last changed two hours ago
  bool goes;  // removed by the sweep
};

const std::string kId(64, 'a');
const std::string kHex16 = "0123456789abcdef";
const std::string kHex12 = "0123456789ab";

// A new indexer of a folder that no process is indexing removes exactly the
// names that runs of ours leave behind: the stages' directories at any age,
// the files of writers that take no lock only when untouched for an hour,
// nothing of the same names in another form or through a link.
TEST(LeftoversTest, NewIndexerSweepsOnlyOurLeftovers) {
  const std::vector<LeftoverCase> cases = {
      {"tmp-Ab3dE9", Entry::kDir, false, true},
      {"tmp-audio-Xy12Zz", Entry::kDir, false, true},
      {"tmp/frames-" + kId, Entry::kDir, false, true},
      {"tmp/clip-" + kHex16 + ".mp4", Entry::kFile, true, true},
      {"clips/.clip-" + kHex16 + ".part", Entry::kFile, true, true},
      {"sources/" + kId + ".vsx.tmp-" + kHex12, Entry::kFile, true, true},
      {"sources/" + kId + "_anchors.tmp-Ab3dE9", Entry::kDir, true, true},
      {"sources/" + kId + "_anchors.tmp-Ab3dE9.old", Entry::kDir, true, true},
      // Someone's at work on these.
      {"tmp/clip-" + kHex16.substr(0, 15) + "0.mp4", Entry::kFile, false, false},
      {"clips/.clip-" + kHex16.substr(0, 15) + "0.part", Entry::kFile, false, false},
      {"sources/" + kId + ".vsx.tmp-" + kHex12.substr(0, 11) + "0", Entry::kFile, false, false},
      {"sources/" + kId + "_anchors.tmp-Ab3dE8", Entry::kDir, false, false},
      // Not names of ours.
      {"tmp-Ab3dE9x", Entry::kDir, false, false},
      {"tmp-ab", Entry::kDir, false, false},
      {"tmp-Qq11Ww", Entry::kFile, true, false},
      {"tmp-Ll00Kk", Entry::kLink, true, false},
      {"tmp/frames-abc", Entry::kDir, false, false},
      {"tmp/notes.txt", Entry::kFile, true, false},
      {"clips/mine.mp4", Entry::kFile, true, false},
      {"sources/" + kId + ".vsx", Entry::kFile, true, false},
      {"sources/" + kId + "_anchors", Entry::kDir, true, false},
      {"sources/" + kId + "_anchors.tmp-Ab3dE9x", Entry::kDir, true, false},
      {"sources/abc_anchors.tmp-Ab3dE9", Entry::kDir, true, false},
      {"sources/" + kId + "_anchors.tmp-Qq11Ww", Entry::kFile, true, false},
      {"frames/" + kId, Entry::kDir, true, false},
  };
  testsupport::TempDir tmp;
  testsupport::TempDir outside;
  const std::string folder = config::ResolvePath(tmp.path());
  const fs::path data = fs::path(folder) / ".tavik";
  const auto two_hours_ago = fs::file_time_type::clock::now() - 2h;
  for (const LeftoverCase& c : cases) {
    const fs::path p = data / c.name;
    fs::create_directories(p.parent_path());
    switch (c.entry) {
      case Entry::kDir:
        fs::create_directories(p);
        ASSERT_TRUE(WriteFile((p / "audio.wav").string(), "RIFF"));
        break;
      case Entry::kFile:
        ASSERT_TRUE(WriteFile(p.string(), "data"));
        break;
      case Entry::kLink:
        ASSERT_TRUE(WriteFile(outside.path() + "/audio.wav", "RIFF"));
        fs::create_directory_symlink(outside.path(), p);
        break;
    }
    if (c.old && c.entry != Entry::kLink) fs::last_write_time(p, two_hours_ago);
  }

  LogLines log;
  auto ix = New(folder, testing::QuietConfig(), {.Logf = log.fn()}, {.ASR = std::make_shared<testing::FakeASR>()});
  ASSERT_TRUE(ix) << ix.error().message();
  ASSERT_TRUE((*ix)->Close());

  int gone = 0;
  for (const LeftoverCase& c : cases) {
    const bool present = fs::symlink_status(data / c.name).type() != fs::file_type::not_found;
    EXPECT_EQ(present, !c.goes) << c.name;
    gone += c.goes ? 1 : 0;
  }
  EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "audio.wav"));
  EXPECT_EQ(log.Count("🧹"), 1) << log.Joined();
  EXPECT_EQ(log.Count("已清理中断遗留的临时文件 " + std::to_string(gone) + " 项"), 1) << log.Joined();

  // Nothing left: nothing said. A link in place of "tmp" is not followed.
  log.Clear();
  fs::remove_all(data / "tmp");
  fs::create_directories(fs::path(outside.path()) / ("frames-" + kId));
  fs::create_directory_symlink(outside.path(), data / "tmp");
  auto again = New(folder, testing::QuietConfig(), {.Logf = log.fn()}, {.ASR = std::make_shared<testing::FakeASR>()});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(log.Count("🧹"), 0) << log.Joined();
  EXPECT_TRUE(fs::exists(fs::path(outside.path()) / ("frames-" + kId)));
}

// An indexer of this process at work on the folder keeps its own names and
// everything else: a second indexer of the folder sweeps nothing while the
// first lives, and the next one after it does.
TEST(LeftoversTest, IndexerAtWorkKeepsTheFolderFromBeingSwept) {
  testsupport::TempDir tmp;
  const std::string folder = config::ResolvePath(tmp.path());
  ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 2, .fps = 10}), folder, "a.mp4"));
  auto make = [&] { return New(folder, testing::QuietConfig(), {}, {.ASR = std::make_shared<testing::FakeASR>()}); };

  auto first = make();
  ASSERT_TRUE(first) << first.error().message();
  std::binary_semaphore reached{0}, release{0};
  (*first)->SetPointHookForTesting([&](std::string_view p) {
    if (p != "transcribe:vectors_dropped") return;
    reached.release();
    (void)release.try_acquire_for(testsupport::Limit(120s));
  });
  FileResult result;
  std::jthread worker([&] { result = (*first)->IndexFile(folder + "/a.mp4", Context::Background()); });
  ASSERT_TRUE(reached.try_acquire_for(testsupport::Limit(120s))) << "the transcription never started";

  const fs::path data = fs::path(folder) / ".tavik";
  fs::create_directories(data / "tmp-Dead01");
  std::vector<fs::path> stage_dirs;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("tmp-")) stage_dirs.push_back(e.path());
  }
  ASSERT_EQ(stage_dirs.size(), 2u);  // the transcription's and the dead one

  auto second = make();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE((*second)->Close());
  for (const fs::path& p : stage_dirs) EXPECT_TRUE(fs::exists(p)) << p;

  release.release();
  worker.join();
  EXPECT_EQ(result.report.Status, kStatusDone) << result.report.Err;
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE(fs::exists(data / "tmp-Dead01"));

  auto third = make();
  ASSERT_TRUE(third) << third.error().message();
  ASSERT_TRUE((*third)->Close());
  EXPECT_FALSE(fs::exists(data / "tmp-Dead01"));
}

}  // namespace
}  // namespace tavik::indexer
