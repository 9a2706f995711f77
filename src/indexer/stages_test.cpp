#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/path.h"
#include "config/paths.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/resume_rules.h"
#include "indexer/test_support.h"
#include "obs/metrics.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::FakeASR;
using testing::FakeDescriber;
using testing::FakeMultimodal;
using testing::LogLines;
using ::testing::HasSubstr;
using testsupport::Must;

Result<std::string> AudioVideo() { return testsupport::TestVideo({.seconds = 4, .fps = 10}); }
Result<std::string> SilentTrackless() {
  return testsupport::TestVideo({.seconds = 4, .fps = 10, .audio = false});
}

uint64_t StageCount(std::string_view stage) {
  return obs::indexStageSeconds()->Count({"stage", stage});
}

// One folder with one video, indexed by a pipeline of fakes: speech,
// describer and a multimodal engine with shot audio (so one engine answers
// for text, pictures and sound).
struct Pass {
  std::shared_ptr<FakeASR> asr = std::make_shared<FakeASR>();
  std::shared_ptr<FakeDescriber> vlm = std::make_shared<FakeDescriber>();
  std::shared_ptr<FakeMultimodal> mm;
  LogLines log;
  FileResult result;
  std::vector<std::string> points;  // the pipeline's points, in order
};

class Folder {
 public:
  explicit Folder(const Result<std::string>& fixture, std::string name = "a.mp4") {
    folder_ = config::ResolvePath(tmp_.path());
    video_ = Must(CopyInto(fixture, folder_, name));
  }
  const std::string& folder() const { return folder_; }
  const std::string& video() const { return video_; }

  std::unique_ptr<Pass> Index(bool force = false, std::string model = "fake-mm") {
    auto owned = std::make_unique<Pass>();
    Pass& p = *owned;
    p.mm = std::make_shared<FakeMultimodal>(model);
    auto ix = New(folder_, testing::QuietConfig(),
                  {.Force = force, .MultimodalAudio = true, .Logf = p.log.fn()},
                  {.ASR = p.asr, .VLM = p.vlm, .Multimodal = p.mm});
    if (!ix) {
      ADD_FAILURE() << ix.error().message();
      return owned;
    }
    (*ix)->SetPointHookForTesting([&p](std::string_view point) { p.points.emplace_back(point); });
    p.result = (*ix)->IndexFile(video_, Context::Background());
    Must((*ix)->Close());
    return owned;
  }

  std::unique_ptr<db::DB> Open() { return Must(db::DB::Open(db::IndexDBPath(folder_))); }
  std::string VideoID() {
    auto d = Open();
    return Must(d->GetVideoByPath(video_)).ID;
  }

 private:
  testsupport::TempDir tmp_;
  std::string folder_;
  std::string video_;
};

// What the catalogue looks like before the pass under test: a change made
// to a completely indexed video (or nothing at all, for a new one).
using Change = std::function<void(Folder&, db::DB&, vstore::Store&, const std::string& id)>;

void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

struct ResumeCase {
  std::string name;
  bool audio;       // the video has a sound track
  bool fresh;       // no earlier pass at all
  Change change;    // applied after a complete earlier pass
  bool force = false;
  std::string model = "fake-mm";  // the engine of the pass under test
  // What the earlier state means for the pass, worked out by hand.
  ResumeFacts facts;
  std::set<Work> want;
  // Engine calls of the pass: speech, descriptions, text, picture, audio.
  std::array<int, 5> calls;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

// The works of one pass in pipeline order, as the table has them: a skip
// ends the pass.
std::set<Work> PassWorks(const ResumeFacts& f) {
  if (Decide(Work::kFastSkip, f)) return {Work::kFastSkip};
  if (f.content_known && Decide(Work::kSameContentSkip, f)) return {Work::kSameContentSkip};
  std::set<Work> out;
  for (const ResumeRule& rule : kResumeRules) {
    if (rule.work == Work::kFastSkip || rule.work == Work::kSameContentSkip) continue;
    if (rule.when(f)) out.insert(rule.work);
  }
  return out;
}

ResumeFacts Engines(ResumeFacts f) {
  f.describer = f.text_engine = f.visual_engine = f.audio_engine = true;
  return f;
}
// A complete, unchanged video seen through its path.
ResumeFacts Complete(bool audio) {
  return Engines({.path_known = true, .content_known = true, .status_done = true, .unchanged = true,
                  .has_audio = audio, .segments_stored = audio, .shots_stored = true});
}
ResumeFacts Backfill(ResumeFacts f) {
  f.backfill_needed = true;
  return f;
}

const std::set<Work> kAllVectors = {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual};

class ResumeMatrixTest : public ::testing::TestWithParam<ResumeCase> {};

// Each stage of a pass runs exactly when the resume table says, and the
// engines are asked for exactly what is missing.
TEST_P(ResumeMatrixTest, StagesRunAsTheTableSays) {
  const ResumeCase& c = GetParam();
  Folder f(c.audio ? AudioVideo() : SilentTrackless());
  if (!c.fresh) {
    auto first = f.Index();
    ASSERT_EQ(first->result.report.Status, kStatusDone) << first->result.report.Err;
    auto d = f.Open();
    auto vecs = Must(vstore::OpenFor(*d, f.folder()));
    const std::string id = f.VideoID();
    c.change(f, *d, *vecs, id);
    Must(vecs->Close());
    Must(d->Close());
  }

  // The table agrees with the hand-worked expectation.
  EXPECT_EQ(PassWorks(c.facts), c.want);

  std::vector<int64_t> shots_before;
  if (!c.fresh) {
    auto d = f.Open();
    const std::string id = f.VideoID();
    for (const db::Shot& s : Must(d->ShotsOf(id))) shots_before.push_back(s.ID);
  }
  const char* stages[] = {"hash", "transcribe", "shots", "vlm", "embed", "clip", "audio"};
  std::map<std::string, uint64_t> before;
  for (const char* s : stages) before[s] = StageCount(s);

  auto owned = f.Index(c.force, c.model);
  Pass& p = *owned;

  std::map<std::string, bool> ran;
  for (const char* s : stages) ran[s] = StageCount(s) > before[s];
  std::set<Work> got;
  if (p.log.Count("（未变化，已索引）") == 1) got.insert(Work::kFastSkip);
  if (p.log.Count("（相同内容，已索引）") == 1) got.insert(Work::kSameContentSkip);
  if (ran["transcribe"]) got.insert(Work::kTranscribe);
  auto d = f.Open();
  const std::string id = f.VideoID();
  if (std::ranges::count(p.points, "transcript:cleared") == 1) {
    got.insert(Work::kClearTranscript);
    EXPECT_TRUE(Must(d->SegmentsOf(id)).empty());
  }
  std::vector<int64_t> shots_after;
  for (const db::Shot& s : Must(d->ShotsOf(id))) shots_after.push_back(s.ID);
  if (ran["shots"]) got.insert(Work::kBuildShots);
  if (ran["vlm"]) got.insert(Work::kDescribe);
  if (ran["embed"]) got.insert(Work::kEmbedText);
  if (ran["clip"]) got.insert(Work::kEmbedVisual);
  if (ran["audio"]) got.insert(Work::kEmbedAudio);
  EXPECT_EQ(got, c.want) << p.log.Joined();

  // A skip before hashing reads nothing of the file.
  EXPECT_EQ(ran["hash"], !c.want.contains(Work::kFastSkip));
  // Shots keep their ids unless they were rebuilt.
  if (!c.fresh) {
    EXPECT_EQ(shots_after == shots_before, !c.want.contains(Work::kBuildShots));
  }

  const std::array<int, 5> calls = {p.asr->calls.load(), p.vlm->calls.load(),
                                    p.mm->log.text_calls.load(), p.mm->log.image_calls.load(),
                                    p.mm->log.audio_calls.load()};
  EXPECT_EQ(calls, c.calls) << "speech, descriptions, text, picture, audio";

  const bool skipped = c.want.contains(Work::kFastSkip) || c.want.contains(Work::kSameContentSkip);
  EXPECT_EQ(p.result.report.Status, skipped ? kStatusSkipped : kStatusDone) << p.result.report.Err;
  EXPECT_EQ(Must(d->GetVideo(id)).Status, db::kVideoDone);
}

void DropVectors(vstore::Store& vecs, const std::string& id, std::string_view kind) {
  Must(vecs.DeleteEmbeddingsByKind(id, kind));
}

// The 4 s videos have one shot; the speech engine answers "hello world"
// and "好" (a text without meaning: never embedded); the shot's description
// is "画面 0-4". So a full pass asks for one text call (two texts with
// meaning among three), one picture call and one audio call.
INSTANTIATE_TEST_SUITE_P(
    Passes, ResumeMatrixTest,
    ::testing::Values(
        ResumeCase{"new_video", true, true, nullptr, false, "fake-mm",
                   Engines({.has_audio = true}),
                   {Work::kTranscribe, Work::kBuildShots, Work::kDescribe, Work::kEmbedText,
                    Work::kEmbedVisual, Work::kEmbedAudio},
                   {1, 1, 1, 1, 1}},
        ResumeCase{"new_video_without_sound", false, true, nullptr, false, "fake-mm", Engines({}),
                   {Work::kBuildShots, Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual},
                   {0, 1, 1, 1, 0}},
        // A text without meaning among the segments must not count as a
        // missing vector: the complete video is skipped unread.
        ResumeCase{"complete_and_unchanged", true, false,
                   [](Folder&, db::DB&, vstore::Store&, const std::string&) {}, false, "fake-mm",
                   Complete(true), {Work::kFastSkip}, {0, 0, 0, 0, 0}},
        ResumeCase{"complete_without_sound", false, false,
                   [](Folder&, db::DB&, vstore::Store&, const std::string&) {}, false, "fake-mm",
                   Complete(false), {Work::kFastSkip}, {0, 0, 0, 0, 0}},
        ResumeCase{"touched", true, false,
                   [](Folder& f, db::DB&, vstore::Store&, const std::string&) { SetMtime(f.video(), 1000000); },
                   false, "fake-mm",
                   [] { auto x = Complete(true); x.unchanged = false; return x; }(),
                   {Work::kSameContentSkip}, {0, 0, 0, 0, 0}},
        ResumeCase{"forced", true, false,
                   [](Folder&, db::DB&, vstore::Store&, const std::string&) {}, true, "fake-mm",
                   [] { auto x = Complete(true); x.force = true; return x; }(),
                   {Work::kTranscribe, Work::kBuildShots, Work::kDescribe, Work::kEmbedText,
                    Work::kEmbedVisual, Work::kEmbedAudio},
                   {1, 1, 1, 1, 1}},
        ResumeCase{"forced_without_sound", false, false,
                   [](Folder&, db::DB&, vstore::Store&, const std::string&) {}, true, "fake-mm",
                   [] { auto x = Complete(false); x.force = true; return x; }(),
                   {Work::kClearTranscript, Work::kBuildShots, Work::kDescribe, Work::kEmbedText,
                    Work::kEmbedVisual},
                   {0, 1, 1, 1, 0}},
        ResumeCase{"text_vectors_missing", true, false,
                   [](Folder&, db::DB&, vstore::Store& v, const std::string& id) {
                     DropVectors(v, id, db::kKindSegment);
                   },
                   false, "fake-mm", Backfill(Complete(true)),
                   {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual, Work::kEmbedAudio},
                   {0, 0, 1, 0, 0}},
        ResumeCase{"grid_vectors_missing", true, false,
                   [](Folder&, db::DB&, vstore::Store& v, const std::string& id) {
                     DropVectors(v, id, db::kKindGrid);
                   },
                   false, "fake-mm", Backfill(Complete(true)),
                   {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual, Work::kEmbedAudio},
                   {0, 0, 0, 1, 0}},
        ResumeCase{"audio_vectors_missing", true, false,
                   [](Folder&, db::DB&, vstore::Store& v, const std::string& id) {
                     DropVectors(v, id, db::kKindAudio);
                   },
                   false, "fake-mm", Backfill(Complete(true)),
                   {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual, Work::kEmbedAudio},
                   {0, 0, 0, 0, 1}},
        ResumeCase{"engine_switched", true, false,
                   [](Folder&, db::DB&, vstore::Store&, const std::string&) {}, false, "fake-mm-2",
                   Backfill(Complete(true)),
                   {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual, Work::kEmbedAudio},
                   {0, 0, 1, 1, 1}},
        // The skip tests look only at vectors: lost descriptions wait for
        // another reason to pass the video through.
        ResumeCase{"descriptions_lost", true, false,
                   [](Folder&, db::DB& d, vstore::Store&, const std::string& id) {
                     std::vector<db::ShotDescUpdate> u;
                     for (const db::Shot& s : Must(d.ShotsOf(id))) u.push_back({s.ID, ""});
                     Must(d.SetShotDescriptions(u));
                   },
                   false, "fake-mm", Complete(true), {Work::kFastSkip}, {0, 0, 0, 0, 0}},
        ResumeCase{"descriptions_lost_and_vectors_missing", true, false,
                   [](Folder&, db::DB& d, vstore::Store& v, const std::string& id) {
                     std::vector<db::ShotDescUpdate> u;
                     for (const db::Shot& s : Must(d.ShotsOf(id))) u.push_back({s.ID, ""});
                     Must(d.SetShotDescriptions(u));
                     DropVectors(v, id, db::kKindGrid);
                   },
                   false, "fake-mm", Backfill(Complete(true)),
                   {Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual, Work::kEmbedAudio},
                   {0, 1, 0, 1, 0}},
        // Killed after the transcript: shots are missing, the status is not
        // "done", so nothing is skipped and only what is missing is made.
        ResumeCase{"stopped_after_transcription", true, false,
                   [](Folder&, db::DB& d, vstore::Store&, const std::string& id) {
                     Must(d.ReplaceShots(id, {}));
                     Must(d.SetVideoStatus(id, db::kVideoTranscribed, ""));
                   },
                   false, "fake-mm",
                   [] {
                     auto x = Complete(true);
                     x.status_done = false;
                     x.shots_stored = false;
                     return x;
                   }(),
                   {Work::kBuildShots, Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual,
                    Work::kEmbedAudio},
                   {0, 1, 1, 1, 1}},
        ResumeCase{"stopped_before_transcription", true, false,
                   [](Folder&, db::DB& d, vstore::Store&, const std::string& id) {
                     Must(d.ReplaceSegments(id, {}));
                     Must(d.SetVideoStatus(id, db::kVideoPending, ""));
                   },
                   false, "fake-mm",
                   [] {
                     auto x = Complete(true);
                     x.status_done = false;
                     x.segments_stored = false;
                     return x;
                   }(),
                   {Work::kTranscribe, Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual,
                    Work::kEmbedAudio},
                   {1, 0, 1, 0, 0}},
        ResumeCase{"segments_of_a_file_without_sound", false, false,
                   [](Folder&, db::DB& d, vstore::Store&, const std::string& id) {
                     std::vector<db::Segment> s(1);
                     s[0].End = 1;
                     s[0].Text = "旧的转写";
                     Must(d.ReplaceSegments(id, s));
                     Must(d.SetVideoStatus(id, db::kVideoFailed, "x"));
                   },
                   false, "fake-mm",
                   [] {
                     auto x = Complete(false);
                     x.status_done = false;
                     x.segments_stored = true;
                     return x;
                   }(),
                   {Work::kClearTranscript, Work::kDescribe, Work::kEmbedText, Work::kEmbedVisual},
                   {0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

// A fresh pass logs each stage's line, in order, and counts its outcome.
TEST(StagesTest, NewVideoLogsEachStageAndCountsDone) {
  Folder f(AudioVideo());
  const int64_t done_before = obs::indexFilesTotal()->Value({"status", "done"});
  auto owned = f.Index();
  Pass& p = *owned;
  ASSERT_EQ(p.result.report.Status, kStatusDone) << p.result.report.Err;
  EXPECT_FALSE(p.result.error);
  EXPECT_EQ(p.result.report.Path, f.video());
  EXPECT_THAT(p.log.lines(),
              ::testing::ElementsAre("  🎙  a.mp4: 2 段转写", "  🖼  a.mp4: 1/1 段画面已描述",
                                     "  🧲 a.mp4: 新增 2 条语义数据（模型 fake-mm）",
                                     "  🖼  a.mp4: 新增 1 条画面数据（模型 fake-mm）",
                                     "  🎵 a.mp4: 新增 1 条分镜音频数据（模型 fake-mm）",
                                     "  ✅ a.mp4（4s，2 段转写，1 网格）"));
  EXPECT_EQ(obs::indexFilesTotal()->Value({"status", "done"}), done_before + 1);

  auto d = f.Open();
  const db::Video v = Must(d->GetVideoByPath(f.video()));
  EXPECT_EQ(v.Status, db::kVideoDone);
  EXPECT_EQ(v.Filename, "a.mp4");
  EXPECT_EQ(v.Meta.find("\"has_audio\":true") != std::string::npos, true) << v.Meta;
  const auto segments = Must(d->SegmentsOf(v.ID));
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].Text, "hello world");  // trimmed
  const auto shots = Must(d->ShotsOf(v.ID));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].Description, "画面 0-4");
  EXPECT_EQ(shots[0].GridImage, "frames/" + v.ID + "/grid_001.jpg");
  EXPECT_EQ(Must(d->KVGet("embedding_model")), std::optional<std::string>("fake-mm"));
  EXPECT_EQ(Must(d->KVGet("clip_model")), std::optional<std::string>("fake-mm"));
}

TEST(StagesTest, VideoWithoutSoundSkipsTranscriptionAndAudio) {
  Folder f(SilentTrackless());
  auto owned = f.Index();
  Pass& p = *owned;
  ASSERT_EQ(p.result.report.Status, kStatusDone) << p.result.report.Err;
  EXPECT_EQ(p.log.Count("  🎙  a.mp4: 无音轨，跳过转写"), 1);
  EXPECT_EQ(p.asr->calls, 0);
  EXPECT_EQ(p.mm->log.audio_calls, 0);
}

// A file that is not a video: the row is written "failed" with the probe's
// error, and nothing else is made.
TEST(StagesTest, ProbeFailureRecordsTheFailedRow) {
  Folder f(testsupport::DataFixture(".mp4", "not a video at all"));
  auto owned = f.Index();
  Pass& p = *owned;
  EXPECT_EQ(p.result.report.Status, kStatusFailed);
  ASSERT_TRUE(p.result.error);
  EXPECT_THAT(p.result.report.Err, HasSubstr("ffprobe "));
  EXPECT_EQ(p.log.Count("  ❌ a.mp4: ffprobe "), 1) << p.log.Joined();
  auto d = f.Open();
  const db::Video v = Must(d->GetVideoByPath(f.video()));
  EXPECT_EQ(v.Status, db::kVideoFailed);
  EXPECT_EQ(v.Err, p.result.report.Err);
  EXPECT_TRUE(Must(d->ShotsOf(v.ID)).empty());
  EXPECT_EQ(p.asr->calls, 0);
}

struct FailureCase {
  std::string name;
  std::function<void(Pass&)> arm;  // makes one outside step fail
  std::string dep;                 // the counter it must count under
  std::string status;              // the file's outcome
  std::string line;                // the log line it must leave
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StageFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A failing speech engine fails the file; the others only cost their
// vectors or descriptions, and the file still reaches "done".
TEST_P(StageFailureTest, CountsTheDependencyAndLogsTheLine) {
  const FailureCase& c = GetParam();
  Folder f(AudioVideo());
  Pass p;
  p.mm = std::make_shared<FakeMultimodal>();
  c.arm(p);
  const int64_t before = obs::externalFailuresTotal()->Value({"dep", c.dep});
  auto ix = Must(New(f.folder(), testing::QuietConfig(), {.MultimodalAudio = true, .Logf = p.log.fn()},
                     {.ASR = p.asr, .VLM = p.vlm, .Multimodal = p.mm}));
  p.result = ix->IndexFile(f.video(), Context::Background());
  Must(ix->Close());
  EXPECT_EQ(p.result.report.Status, c.status) << p.log.Joined();
  EXPECT_EQ(obs::externalFailuresTotal()->Value({"dep", c.dep}), before + 1);
  EXPECT_EQ(p.log.Count(c.line), 1) << p.log.Joined();
  auto d = f.Open();
  const db::Video v = Must(d->GetVideoByPath(f.video()));
  EXPECT_EQ(v.Status, c.status == kStatusDone ? db::kVideoDone : db::kVideoFailed);
  if (c.status == kStatusFailed) {
    EXPECT_EQ(v.Err, p.result.report.Err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dependencies, StageFailureTest,
    ::testing::Values(
        FailureCase{"speech", [](Pass& p) { p.asr->fail = true; }, "asr", "failed",
                    "  ❌ a.mp4: fake asr: 转写失败"},
        FailureCase{"description", [](Pass& p) { p.vlm->fail = true; }, "vlm", "done",
                    "  ⚠️  画面描述失败(frames/"},
        FailureCase{"text_vectors", [](Pass& p) { p.mm->log.fail_text = true; }, "embed", "done",
                    "  ⚠️  语义搜索数据生成失败(a.mp4): fake mm: 推理失败"},
        FailureCase{"picture_vectors", [](Pass& p) { p.mm->log.fail_images = true; }, "clip",
                    "done", "  ⚠️  以图搜图数据生成失败(a.mp4): fake clip: 推理失败"},
        FailureCase{"audio_vectors", [](Pass& p) { p.mm->log.fail_audio = true; }, "audio_embed",
                    "done", "  ⚠️  分镜音频数据生成失败(a.mp4): fake mm: 音频推理失败"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// Grids that cannot be written (the frames directory is a file) fail the
// file under "ffmpeg", after the transcript was kept.
TEST(StagesTest, ShotFailureCountsFFmpegAndKeepsTheTranscript) {
  Folder f(AudioVideo());
  ASSERT_TRUE(testing::CopyInto(testsupport::DataFixture(".txt", "x"), f.folder() + "/.tavik", "frames"));
  const int64_t before = obs::externalFailuresTotal()->Value({"dep", "ffmpeg"});
  auto owned = f.Index();
  Pass& p = *owned;
  EXPECT_EQ(p.result.report.Status, kStatusFailed);
  EXPECT_EQ(obs::externalFailuresTotal()->Value({"dep", "ffmpeg"}), before + 1);
  auto d = f.Open();
  const db::Video v = Must(d->GetVideoByPath(f.video()));
  EXPECT_EQ(v.Status, db::kVideoFailed);
  EXPECT_EQ(Must(d->SegmentsOf(v.ID)).size(), 2u);
}

// New bytes in place: a new content row, the old one goes with its last
// path, and with it its grid directory and vectors.
TEST(StagesTest, ReplacedContentDropsTheOldVideo) {
  Folder f(AudioVideo());
  ASSERT_EQ(f.Index()->result.report.Status, kStatusDone);
  const std::string old_id = f.VideoID();
  const std::string old_grids = f.folder() + "/.tavik/frames/" + old_id;
  struct stat st {};
  ASSERT_EQ(::stat(old_grids.c_str(), &st), 0);

  ASSERT_TRUE(CopyInto(SilentTrackless(), f.folder(), "a.mp4"));
  auto owned = f.Index();
  Pass& p = *owned;
  ASSERT_EQ(p.result.report.Status, kStatusDone) << p.log.Joined();
  const std::string new_id = f.VideoID();
  EXPECT_NE(new_id, old_id);
  auto d = f.Open();
  auto gone = d->GetVideo(old_id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), db::ErrNotFound));
  EXPECT_NE(::stat(old_grids.c_str(), &st), 0);
  auto vecs = Must(vstore::OpenFor(*d, f.folder()));
  EXPECT_TRUE(Must(vecs->EmbeddingsForVideo("fake-mm", old_id)).empty());
  Must(vecs->Close());
}

// A multimodal engine without a picture or sound model counts as no
// engine for those media: no stage runs for them and the finished video is
// not taken for unfinished on the next run.
TEST(StagesTest, MediaTheEngineCannotEmbedHaveNoStage) {
  Folder f(AudioVideo());
  auto asr = std::make_shared<FakeASR>();
  auto mm = std::make_shared<FakeMultimodal>();
  mm->images = false;
  mm->audio = false;
  LogLines log;
  auto ix = Must(New(f.folder(), testing::QuietConfig(), {.MultimodalAudio = true, .Logf = log.fn()},
                     {.ASR = asr, .Multimodal = mm}));
  EXPECT_EQ(ix->EnginesForTesting().clipper, nullptr);
  ASSERT_EQ(ix->IndexFile(f.video(), Context::Background()).report.Status, kStatusDone) << log.Joined();
  EXPECT_EQ(mm->log.text_calls, 1);
  EXPECT_EQ(mm->log.image_calls, 0);
  EXPECT_EQ(mm->log.audio_calls, 0);
  EXPECT_EQ(ix->IndexFile(f.video(), Context::Background()).report.Status, kStatusSkipped);
  Must(ix->Close());
}

// Texts the engines never embed (fillers, one character) do not keep a
// video coming back: without the mend, the catalogue's count of non-blank
// texts is never reached and the video is indexed again on every rescan.
TEST(StagesTest, TextsWithoutMeaningDoNotForceAnotherPass) {
  Folder f(AudioVideo());
  Pass first;
  first.asr = std::make_shared<FakeASR>(
      std::vector<asr::Segment>{{0, 1, "嗯嗯"}, {1, 2, "好"}, {2, 3, "。"}});
  first.mm = std::make_shared<FakeMultimodal>();
  auto ix = Must(New(f.folder(), testing::QuietConfig(), {.Logf = first.log.fn()},
                     {.ASR = first.asr, .Multimodal = first.mm}));
  ASSERT_EQ(ix->IndexFile(f.video(), Context::Background()).report.Status, kStatusDone);
  const uint64_t hashed = StageCount("hash");
  first.log.Clear();
  auto again = ix->IndexFile(f.video(), Context::Background());
  EXPECT_EQ(again.report.Status, kStatusSkipped);
  EXPECT_EQ(first.log.Count("  a.mp4（未变化，已索引）"), 1) << first.log.Joined();
  EXPECT_EQ(StageCount("hash"), hashed);
  Must(ix->Close());
}

}  // namespace
}  // namespace tavik::indexer
