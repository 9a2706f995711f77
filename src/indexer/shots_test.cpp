/*
 * Indexes generated videos with fake speech and description engines, then checks the shot rows,
 * grid pictures, log lines and metrics that result. ShotRun carries one such run: Index copies the
 * video in, runs the pass, closes the indexer and looks up the video's id, which Shots then needs,
 * so Index has to come first. The later tests leave the pipeline out and call the frame helpers
 * directly, the clean-up ones on a catalogue and directories that CleanupTest builds by hand.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/internal/frames_cleanup.h"
#include "indexer/test_support.h"
#include "obs/metrics.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::FakeASR;
using testing::FakeDescriber;
using testing::LogLines;
using ::testing::ElementsAre;

// The members are initialised in order, and folder is worked out from tmp, so tmp has to stay
// first. Calling Index twice on one run overwrites result and id but keeps adding to log and
// points.
struct ShotRun {
  testsupport::TempDir tmp;
  std::string folder = config::ResolvePath(tmp.path());
  std::shared_ptr<FakeDescriber> vlm = std::make_shared<FakeDescriber>();
  LogLines log;
  std::vector<std::string> points;
  std::string id;
  FileResult result;

  // A failed ASSERT in here leaves just this function and the test carries on, which is one more
  // reason why the tests check the report's status right afterwards.
  void Index(const Result<std::string>& fixture, Options opts, int vlm_concurrency = 0,
             const Context& ctx = Context::Background()) {
    auto video = CopyInto(fixture, folder, "v.mp4");
    ASSERT_TRUE(video) << video.error().message();
    config::Config cfg = testing::QuietConfig();
    cfg.VLMConcurrency = vlm_concurrency;
    opts.Logf = log.fn();
    auto ix = New(folder, cfg, opts, {.ASR = std::make_shared<FakeASR>(), .VLM = vlm});
    ASSERT_TRUE(ix) << ix.error().message();
    (*ix)->SetPointHookForTesting([this](std::string_view p) { points.emplace_back(p); });
    result = (*ix)->IndexFile(*video, ctx);
    // Closed before the catalogue is opened again, so what is read below is what the pass stored.
    ASSERT_TRUE((*ix)->Close());
    auto d = db::DB::Open(db::IndexDBPath(folder));
    ASSERT_TRUE(d);
    // A failed pass has a row too once probeFile has written it, which is what lets the cancelled
    // and the forced test read their shots.
    id = (*d)->GetVideoByPath(*video)->ID;
  }
  // Reads the catalogue afresh at each call. A failed open or query gives an empty list, which the
  // tests' size checks then report.
  std::vector<db::Shot> Shots() {
    auto d = db::DB::Open(db::IndexDBPath(folder));
    return d ? (*d)->ShotsOf(id).value_or(std::vector<db::Shot>{}) : std::vector<db::Shot>{};
  }
};

// With the defaults (2 s × 4 × 5 frames per grid) a 100 s video has three
// grids: 0–40, 40–80 and 80–100 s.
TEST(ShotsTest, HundredSecondsGiveThreeGrids) {
  ShotRun r;
  r.Index(testsupport::TestVideo({.seconds = 100, .fps = 5, .audio = false}), {.NoVLM = true});
  ASSERT_EQ(r.result.report.Status, kStatusDone) << r.log.Joined();
  const auto shots = r.Shots();
  std::vector<std::tuple<double, double, std::string>> got;
  for (const db::Shot& s : shots) got.emplace_back(s.Start, s.End, s.GridImage);
  const std::string dir = "frames/" + r.id + "/";
  // The last shot ends with the video at 100 s and not at the 120 s a full third grid would reach.
  EXPECT_THAT(got, ElementsAre(std::tuple(0.0, 40.0, dir + "grid_001.jpg"),
                               std::tuple(40.0, 80.0, dir + "grid_002.jpg"),
                               std::tuple(80.0, 100.0, dir + "grid_003.jpg")));
  // The rows alone don't prove that the pictures were written, so the files are looked at too.
  for (const char* name : {"grid_001.jpg", "grid_002.jpg", "grid_003.jpg"}) {
    EXPECT_TRUE(testing::FileNonEmpty(r.folder + "/.tavik/" + dir + name)) << name;
  }
  EXPECT_FALSE(EntryExists(r.folder + "/.tavik/" + dir + "grid_004.jpg"));
  // finishFile's line: no sound track means 0 segments, and the three grids are the shots counted
  // above.
  EXPECT_EQ(r.log.Count("（100s，0 段转写，3 网格）"), 1) << r.log.Joined();
}

// 33 descriptions are saved 16, 16 and 1 at a time.
TEST(DescribeConcurrencyTest, DescriptionsAreSavedInBatchesOfSixteen) {
  ShotRun r;
  // One frame every 0.1 s in grids of a single cell makes each frame its own shot: 3.3 / 0.1 = 33.
  r.Index(testsupport::TestVideo({.seconds = 3.3, .fps = 10, .audio = false}),
          {.Interval = 0.1, .GridCols = 1, .GridRows = 1});
  ASSERT_EQ(r.result.report.Status, kStatusDone) << r.log.Joined();
  const auto shots = r.Shots();
  ASSERT_EQ(shots.size(), 33u);
  EXPECT_EQ(r.vlm->calls, 33);
  EXPECT_TRUE(std::all_of(shots.begin(), shots.end(), [](const db::Shot& s) { return !s.Description.empty(); }));
  // The point fires once per saved batch, so the last, partial batch of one must be saved as well.
  EXPECT_EQ(std::count(r.points.begin(), r.points.end(), "vlm:batch_saved"), 3);
  EXPECT_EQ(r.log.Count("  🖼  v.mp4: 33/33 段画面已描述"), 1) << r.log.Joined();
}

TEST(DescribeConcurrencyTest, NoMoreWorkersThanPendingShots) {
  ShotRun r;
  // Each call is held for 300 ms so that the calls overlap; quick answers could let one end before
  // the next began, and the peak would stay below three.
  r.vlm->hold = std::chrono::milliseconds(300);
  r.Index(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = false}),
          {.Interval = 1, .GridCols = 1, .GridRows = 1}, /*vlm_concurrency=*/4);
  ASSERT_EQ(r.result.report.Status, kStatusDone) << r.log.Joined();
  EXPECT_EQ(r.vlm->calls, 3);
  // Four workers are allowed but 3 s at one frame per second gives three shots, so the peak is
  // three.
  EXPECT_EQ(r.vlm->max_running_, 3);
}

// Cancelled while describing: the file fails with the context's error and
// no description of the pass is kept, not even those that came back.
TEST(DescribeConcurrencyTest, CancelledDescriptionsSaveNothing) {
  ShotRun r;
  CancelSource cancel;
  r.vlm->on_call = [&](int call) {
    // With one worker the calls follow each other, so the first description has already come back
    // when the second call cancels.
    if (call == 2) cancel.Cancel();
  };
  r.Index(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = false}),
          {.Interval = 1, .GridCols = 1, .GridRows = 1}, /*vlm_concurrency=*/1, cancel.context());
  EXPECT_EQ(r.result.report.Status, kStatusFailed);
  EXPECT_EQ(r.result.report.Err, ErrCanceled.message());
  const auto shots = r.Shots();
  // The shots were stored by the stage before, so the rows are there and just their descriptions
  // are missing.
  ASSERT_EQ(shots.size(), 3u);
  for (const db::Shot& s : shots) EXPECT_EQ(s.Description, "");
  EXPECT_EQ(std::count(r.points.begin(), r.points.end(), "vlm:batch_saved"), 0);
}

// A failed description leaves the shot empty; the video still completes
// and the failure is counted.
TEST(ShotsTest, FailedDescriptionKeepsTheShotEmpty) {
  ShotRun r;
  r.vlm->fail = true;
  // The counter belongs to the whole process and other tests add to it, so the difference is what
  // gets checked.
  const int64_t before = obs::externalFailuresTotal()->Value({"dep", "vlm"});
  r.Index(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = false}), {});
  ASSERT_EQ(r.result.report.Status, kStatusDone);
  // 3 s fits into one default grid of 40 s, hence one shot and one failed call.
  ASSERT_EQ(r.Shots().size(), 1u);
  EXPECT_EQ(r.Shots()[0].Description, "");
  EXPECT_EQ(obs::externalFailuresTotal()->Value({"dep", "vlm"}), before + 1);
  EXPECT_EQ(r.log.Count("  🖼  v.mp4: 0/1 段画面已描述"), 1) << r.log.Joined();
}

// A forced pass whose grids cannot be made (ffmpeg fails; ffprobe is the
// real one) leaves the shots and the pictures they name as they were, at
// both visual levels, and no stage directory behind.
TEST(ShotsTest, ForcedPassThatCannotMakeGridsKeepsTheOldOnes) {
  for (const char* level : {"grid", "frame"}) {
    SCOPED_TRACE(level);
    ShotRun r;
    const auto video = testsupport::TestVideo({.seconds = 4, .fps = 10, .audio = false});
    r.Index(video, {.VisualLevel = level, .NoVLM = true});
    ASSERT_EQ(r.result.report.Status, kStatusDone) << r.log.Joined();
    const std::vector<db::Shot> before = r.Shots();
    ASSERT_EQ(before.size(), 1u);
    const std::string grid = r.folder + "/.tavik/" + before[0].GridImage;
    // The bytes are kept, since a picture made anew under the same name would pass a check for
    // existence.
    const std::string picture = ReadFile(grid).value_or("");
    ASSERT_FALSE(picture.empty());

    testsupport::TempDir bin;
    testsupport::FakeProgram ffmpeg(bin, "ffmpeg", {.stderr_text = "broken", .exit_code = 1});
    const char* path = std::getenv("PATH");
    // The fake's directory goes first in PATH, so ffmpeg resolves to it while ffprobe is still
    // found further along. The change is scoped to this round of the loop: the next level's first
    // pass needs the real ffmpeg.
    testsupport::ScopedEnv env("PATH", bin.path() + ":" + (path ? path : ""));
    // Without Force the finished video would be skipped before it got to the grids.
    r.Index(video, {.VisualLevel = level, .Force = true, .NoVLM = true});
    ASSERT_EQ(r.result.report.Status, kStatusFailed) << r.log.Joined();
    // Shows that the pass failed in ffmpeg and not at some earlier step, which would leave the old
    // grids alone too.
    ASSERT_TRUE(ffmpeg.Args()) << "ffmpeg never ran";

    const std::vector<db::Shot> after = r.Shots();
    ASSERT_EQ(after.size(), 1u);
    // The same row id means that the row was kept, not deleted and written again with equal
    // values.
    EXPECT_EQ(after[0].ID, before[0].ID);
    EXPECT_EQ(after[0].GridImage, before[0].GridImage);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the bytes of two pictures.
    EXPECT_TRUE(ReadFile(grid).value_or("") == picture) << "the grid is gone or another";
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(r.folder + "/.tavik")) {
      if (e.path().filename().string().starts_with("tmp-")) left.push_back(e.path().filename());
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
  }
}

// The middle name is returned for exactly "frames/name/file" and an empty string for anything
// else. The result is used as a directory to delete, so empty parts, dot names and deeper paths
// must yield nothing.
TEST(FrameDirectoryTest, OnlyTheThreePartForm) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"frames/abc/grid_001.jpg", "abc"},
           {"frames/7/x", "7"},
           {"frames/abc/", ""},
           {"frames/abc/..", ""},
           {"frames/abc/.", ""},
           {"frames//x.jpg", ""},
           {"thumbs/abc/x.jpg", ""},
           {"frames/a/b/c.jpg", ""},
           {"/frames/a/x.jpg", ""},
           {"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::frameDirectory(c.in), c.want);
  }
}

// Pads to 64 hex digits: HashID(1) is 63 zeros and a 1. AddVideo takes the digits from position 60
// on, here "0001", as the file name.
std::string HashID(int n) { return Sprintf("%064x", n); }

// SetUp opens a catalogue but makes no frames directory; Dir creates it on demand, and two tests
// depend on its absence.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = config::ResolvePath(tmp_.path());
    auto d = db::DB::Open(db::IndexDBPath(folder_));
    ASSERT_TRUE(d);
    d_ = std::move(*d);
    frames_ = db::FramesDir(folder_);
  }
  // Stores a video whose shots carry nothing but their grid path, the one field these tests need
  // from them.
  void AddVideo(const std::string& id, std::vector<std::string> grids) {
    db::Video v;
    v.ID = id;
    v.Filepath = folder_ + "/" + id.substr(60) + ".mp4";
    v.Filename = id.substr(60) + ".mp4";
    ASSERT_TRUE(d_->UpsertVideo(v));
    std::vector<db::Shot> shots;
    for (auto& g : grids) {
      db::Shot s;
      s.GridImage = g;
      shots.push_back(s);
    }
    ASSERT_TRUE(d_->ReplaceShots(id, shots));
  }
  // Puts a file into the directory, so that removing it has to work on one that isn't empty.
  void Dir(const std::string& name) {
    ASSERT_TRUE(MakeDirs(frames_ + "/" + name));
    ASSERT_TRUE(WriteFile(frames_ + "/" + name + "/grid_001.jpg", "jpg"));
  }
  // Builds a shot that is never stored: it stands for a row the catalogue has already dropped.
  static db::Shot OldShot(std::string grid) {
    db::Shot s;
    s.GridImage = std::move(grid);
    return s;
  }

  // Declared first and so destroyed last: the catalogue in d_ is closed before its directory goes.
  testsupport::TempDir tmp_;
  std::string folder_;
  std::string frames_;
  std::unique_ptr<db::DB> d_;
};

// The candidates are the video's own directory and the decimal names its
// old shots used; each goes only when nothing in the catalogue names it.
TEST_F(CleanupTest, RemovesOnlyUnreferencedCandidates) {
  const std::string gone = HashID(1);
  const std::string kept = HashID(2);
  // The shot names directory 8 and not the video's own, so in the second clean-up below it is the
  // video's row that protects that directory.
  AddVideo(kept, {"frames/8/grid_001.jpg"});
  for (const std::string& name : {gone, kept, std::string("7"), std::string("007"), std::string("8"),
                                  std::string("9")}) {
    Dir(name);
  }
  // A link inside a removed directory: the link goes, its target stays.
  const std::string outside = tmp_.Join("outside");
  ASSERT_TRUE(MakeDirs(outside));
  ASSERT_TRUE(WriteFile(outside + "/precious.jpg", "x"));
  ASSERT_EQ(::symlink(outside.c_str(), (frames_ + "/" + gone + "/link").c_str()), 0);

  // Taken as a name, ".." would point at the parent of the frames directory, so that entry must
  // not become a candidate.
  const std::vector<db::Shot> old = {OldShot("frames/7/grid_001.jpg"), OldShot("frames/007/grid_001.jpg"),
                                     OldShot("frames/8/grid_001.jpg"), OldShot("frames/../grid_001.jpg")};
  ASSERT_TRUE(internal::cleanupContentFrames(*d_, folder_, gone, old));
  EXPECT_FALSE(EntryExists(frames_ + "/" + gone));
  EXPECT_FALSE(EntryExists(frames_ + "/7"));
  EXPECT_TRUE(EntryExists(frames_ + "/007"));   // not the canonical form of a number
  EXPECT_TRUE(EntryExists(frames_ + "/8"));     // a shot still shows it
  EXPECT_TRUE(EntryExists(frames_ + "/9"));     // never named
  EXPECT_TRUE(EntryExists(frames_ + "/" + kept));
  EXPECT_TRUE(EntryExists(outside + "/precious.jpg"));

  // The video's own directory stays while the video exists.
  ASSERT_TRUE(internal::cleanupContentFrames(*d_, folder_, kept, {}));
  EXPECT_TRUE(EntryExists(frames_ + "/" + kept));
}

TEST_F(CleanupTest, RefusesAFramesDirectoryThatIsALink) {
  const std::string elsewhere = tmp_.Join("elsewhere");
  // Named like the video's own directory: following the link would find it and delete it.
  ASSERT_TRUE(MakeDirs(elsewhere + "/" + HashID(1)));
  ASSERT_TRUE(MakeDirs(folder_ + "/.tavik"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), frames_.c_str()), 0);
  auto r = internal::cleanupContentFrames(*d_, folder_, HashID(1), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "帧目录不是普通目录: " + frames_);
  EXPECT_TRUE(EntryExists(elsewhere + "/" + HashID(1)));
}

// Succeeds even though there are two candidates, the video's own directory and 7.
TEST_F(CleanupTest, MissingFramesDirectoryIsNothingToDo) {
  EXPECT_TRUE(internal::cleanupContentFrames(*d_, folder_, HashID(1), {OldShot("frames/7/x.jpg")}));
}

}  // namespace
}  // namespace tavik::indexer
