#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "base/file.h"
#include "db/db.h"
#include "embedding/call_guard.h"
#include "indexer/indexer.h"
#include "indexer/test_support.h"
#include "platform/http/headers.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/fake_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::FakeASR;
using testing::FakeVisual;
using testing::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct FrameRun {
  testsupport::TempDir tmp;
  std::string folder = config::ResolvePath(tmp.path());
  std::string video;
  LogLines log;
  std::vector<std::string> points;

  explicit FrameRun(const Result<std::string>& fixture) {
    auto v = CopyInto(fixture, folder, "v.mp4");
    if (!v) ADD_FAILURE() << v.error().message();
    video = v.value_or("");
  }
  FileResult Index(std::shared_ptr<FakeVisual> clip, Options opts) {
    opts.Logf = log.fn();
    auto ix = New(folder, testing::QuietConfig(), opts,
                  {.ASR = std::make_shared<FakeASR>(), .Clip = std::move(clip)});
    if (!ix) {
      ADD_FAILURE() << ix.error().message();
      return {};
    }
    (*ix)->SetPointHookForTesting([this](std::string_view p) { points.emplace_back(p); });
    FileResult r = (*ix)->IndexFile(video, Context::Background());
    // The sampled frames are gone before the indexer is, whatever ran.
    const std::string id = Catalogue()->GetVideoByPath(video)->ID;
    EXPECT_FALSE(EntryExists(folder + "/.tavik/tmp/frames-" + id));
    EXPECT_TRUE((*ix)->Close());
    return r;
  }
  std::unique_ptr<db::DB> Catalogue() { return std::move(*db::DB::Open(db::IndexDBPath(folder))); }
};

// At level "frame" 65 frames go to the engine 32, 32 and 1 at a time, the
// frames sampled for the grids are used again, and all vectors are written
// at once.
TEST(VisualStageTest, FramesGoInBatchesOfThirtyTwo) {
  FrameRun r(testsupport::TestVideo({.seconds = 6.5, .fps = 10, .audio = false}));
  auto clip = std::make_shared<FakeVisual>("fake-clip");
  FileResult res = r.Index(clip, {.Interval = 0.1, .VisualLevel = "frame"});
  ASSERT_EQ(res.report.Status, kStatusDone) << r.log.Joined();
  EXPECT_THAT(clip->log.batches, ElementsAre(32u, 32u, 1u));
  EXPECT_EQ(std::count(r.points.begin(), r.points.end(), "clip:stored"), 1);
  auto d = r.Catalogue();
  const std::string id = d->GetVideoByPath(r.video)->ID;
  EXPECT_EQ(*d->FrameCountOf(id), 65);
  EXPECT_EQ(*d->KVGet("clip_model"), std::optional<std::string>("fake-clip"));
  EXPECT_EQ(r.log.Count("  🖼  v.mp4: 新增 65 条画面数据（模型 fake-clip）"), 1) << r.log.Joined();
}

// ffmpeg samples to the nearest frame: 4.2 s at 2 s gives 2 frames, not
// ⌈4.2 / 2⌉ = 3. A complete video must still be skipped on the next run,
// and a lost frame vector still be noticed.
TEST(VisualStageTest, FrameCountOfTheSamplerCompletesTheVideo) {
  FrameRun r(testsupport::TestVideo({.seconds = 4.2, .fps = 10, .audio = false}));
  ASSERT_EQ(r.Index(std::make_shared<FakeVisual>(), {.VisualLevel = "frame"}).report.Status, kStatusDone);
  auto d = r.Catalogue();
  const std::string id = d->GetVideoByPath(r.video)->ID;
  ASSERT_EQ(*d->FrameCountOf(id), 2);

  r.log.Clear();
  auto clip = std::make_shared<FakeVisual>();
  EXPECT_EQ(r.Index(clip, {.VisualLevel = "frame"}).report.Status, kStatusSkipped);
  EXPECT_EQ(r.log.Count("（未变化，已索引）"), 1) << r.log.Joined();
  EXPECT_EQ(clip->log.image_calls, 0);

  {
    auto vecs = vstore::OpenFor(*d, r.folder);
    ASSERT_TRUE(vecs);
    auto rows = (*vecs)->EmbeddingsForVideo("fake-clip", id);
    ASSERT_TRUE(rows && rows->size() == 2);
    ASSERT_TRUE((*vecs)->DeleteEmbeddingsByKind(id, db::kKindFrame));
    ASSERT_TRUE((*vecs)->Close());
  }
  auto again = std::make_shared<FakeVisual>();
  EXPECT_EQ(r.Index(again, {.VisualLevel = "frame"}).report.Status, kStatusDone);
  EXPECT_THAT(again->log.batches, ElementsAre(2u));
}

// A new picture engine embeds every grid again under its own name, and the
// catalogue names it.
TEST(VisualStageTest, NewEngineEmbedsAllGridsAgain) {
  FrameRun r(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = false}));
  ASSERT_EQ(r.Index(std::make_shared<FakeVisual>("clip-a"), {}).report.Status, kStatusDone);
  auto b = std::make_shared<FakeVisual>("clip-b");
  ASSERT_EQ(r.Index(b, {}).report.Status, kStatusDone);
  EXPECT_THAT(b->log.batches, ElementsAre(1u));
  EXPECT_EQ(*r.Catalogue()->KVGet("clip_model"), std::optional<std::string>("clip-b"));
}

// Frames sampled for the grids with no picture engine to take them are
// removed when the file's pass ends (not left in tmp/ until the whole run
// is over).
TEST(VisualStageTest, UnusedFramesDoNotOutliveThePass) {
  FrameRun r(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = false}));
  EXPECT_EQ(r.Index(nullptr, {.VisualLevel = "frame"}).report.Status, kStatusDone);
}

// The whole pipeline with real clients: a loopback transcription service
// and chat service speaking the OpenAI wire format, and the in-process text
// engine on a generated BERT model through ONNX Runtime.
TEST(EndToEndTest, RealClientsAndTheLocalTextEngine) {
  auto model = ort::testing::MakeModel(std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py", {"tiny"});
  ASSERT_TRUE(model) << model.error().message();
  testsupport::FakeService speech([](const testsupport::RecordedRequest&) {
    return testsupport::CannedReply{
        .body = R"({"text":"hello world","segments":[{"start":0,"end":1.1,"text":" hello world "}]})"};
  });
  testsupport::FakeService chat([](const testsupport::RecordedRequest&) {
    return testsupport::CannedReply{.body = testsupport::ChatReply("彩色测试图案，画面中央有计时数字")};
  });

  testsupport::TempDir tmp;
  const std::string folder = config::ResolvePath(tmp.path());
  auto video = CopyInto(testsupport::SpeechVideo("hello world"), folder, "speech.mp4");
  ASSERT_TRUE(video) << video.error().message();
  config::Config cfg;
  cfg.ASRBackend = "openai";
  cfg.ASRBaseURL = speech.url() + "/v1";
  cfg.ASRModel = "whisper-1";
  cfg.VLMBaseURL = chat.url() + "/v1";
  cfg.VLMModel = "vl";
  cfg.EmbedBackend = "local";
  cfg.EmbedModel = "bert-tiny";
  cfg.EmbedCacheDir = model->dir;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  cfg.ClipBackend = "off";
  LogLines log;
  auto ix = New(folder, cfg, {.Logf = log.fn()});
  ASSERT_TRUE(ix) << ix.error().message();
  std::shared_ptr<embedding::Embedder> text = (*ix)->EnginesForTesting().embedder;
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE((*ix)->EnginesForTesting().created_embedder);

  FileResult r = (*ix)->IndexFile(*video, Context::Background());
  ASSERT_EQ(r.report.Status, kStatusDone) << log.Joined();
  auto again = (*ix)->IndexFile(*video, Context::Background());
  EXPECT_EQ(again.report.Status, kStatusSkipped) << log.Joined();
  ASSERT_TRUE((*ix)->Close());
  // Built by New, closed with the indexer.
  auto after = text->EmbedQuery("x", Context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), embedding::ErrEngineClosed)) << after.error().message();

  ASSERT_EQ(speech.requests().size(), 1u);
  EXPECT_EQ(speech.requests()[0].target, "/v1/audio/transcriptions");
  EXPECT_THAT(speech.requests()[0].body, HasSubstr("RIFF"));
  ASSERT_EQ(chat.requests().size(), 1u);
  EXPECT_THAT(chat.requests()[0].body, HasSubstr("data:image/jpeg;base64,"));

  auto d = std::move(*db::DB::Open(db::IndexDBPath(folder)));
  const db::Video v = *d->GetVideoByPath(*video);
  const auto segments = *d->SegmentsOf(v.ID);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].Text, "hello world");
  EXPECT_EQ((*d->ShotsOf(v.ID))[0].Description, "彩色测试图案，画面中央有计时数字");
  auto vecs = std::move(*vstore::OpenFor(*d, folder));
  const auto rows = *vecs->EmbeddingsForVideo("bert-tiny", v.ID);
  ASSERT_EQ(rows.size(), 2u);  // the segment and the description
  EXPECT_EQ(rows[0].Vec.size(), 8u);
  EXPECT_EQ(*d->KVGet("embedding_model"), std::optional<std::string>("bert-tiny"));
  ASSERT_TRUE(vecs->Close());
}

}  // namespace
}  // namespace tavik::indexer
