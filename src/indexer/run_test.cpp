#include <array>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/paths.h"
#include "base/file.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/internal/completed_set.h"
#include "indexer/test_support.h"
#include "obs/metrics.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::FakeASR;
using testing::FakeEmbedder;
using testing::LogLines;
using ::testing::ElementsAre;
using ::testing::Field;

Result<std::string> MakeRunVideo(bool audio = true) {
  return testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = audio});
}

uint64_t Hashed() { return obs::indexStageSeconds()->Count({"stage", "hash"}); }

struct RunSetup {
  testsupport::TempDir tmp;
  std::string folder = config::ResolvePath(tmp.path());
  std::shared_ptr<FakeASR> asr = std::make_shared<FakeASR>();
  std::shared_ptr<FakeEmbedder> text = std::make_shared<FakeEmbedder>();
  LogLines log;

  std::unique_ptr<Indexer> Make(bool force = false, int files = 2) {
    config::Config cfg = testing::QuietConfig();
    cfg.IndexConcurrency = files;
    auto ix = New(folder, cfg, {.Force = force, .Logf = log.fn()}, {.ASR = asr, .Embedder = text});
    if (!ix) ADD_FAILURE() << ix.error().message();
    return ix ? std::move(*ix) : nullptr;
  }
};

void ExpectConsistent(const Report& r) {
  EXPECT_EQ(r.Done + r.Skipped + r.Failed, static_cast<int>(r.Files.size()));
  EXPECT_TRUE(std::is_sorted(r.Files.begin(), r.Files.end(),
                             [](const FileReport& a, const FileReport& b) { return a.Path < b.Path; }));
}

TEST(RunTest, EmptyFolderGivesAnEmptyReport) {
  RunSetup s;
  auto ix = s.Make();
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.report->Total, 0);
  EXPECT_TRUE(run.report->Files.empty());
  EXPECT_TRUE(ix->Close());
}

TEST(RunTest, UnlistableFolderGivesNoReport) {
  RunSetup s;
  auto ix = s.Make();
  ASSERT_TRUE(ix);
  // The folder goes away under the indexer (its catalogue handle stays
  // open): the run says so before it lists anything, and makes nothing.
  ASSERT_EQ(::rename(s.folder.c_str(), (s.folder + "-moved").c_str()), 0);
  RunResult run = ix->Run(Context::Background());
  EXPECT_FALSE(run.report);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->message(), "目录不存在: " + s.folder);
  EXPECT_FALSE(std::filesystem::exists(s.folder));
  EXPECT_TRUE(ix->Close());
  ASSERT_EQ(::rename((s.folder + "-moved").c_str(), s.folder.c_str()), 0);
}

// The folder deleted while the run is in it, and made again by a stage that
// was under way (a media step's output directory is made as `mkdir -p`
// makes it): the run starts no further file, ends with the folder's missing
// error and leaves no folder behind, also when no file was left to start.
TEST(RunTest, FolderDeletedUnderTheRunStopsItAndIsNotMadeAgain) {
  struct Case {
    int at;         // the file, in walk order, during whose shots it goes
    size_t listed;  // files in the report
  };
  for (const Case& c : {Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.at);
    RunSetup s;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
      ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = true,
                                                   .sample_rate = name[0] == 'a' ? 48000 : name[0] == 'b' ? 44100 : 22050}),
                           s.folder, name));
    }
    auto ix = s.Make(false, 1);
    ASSERT_TRUE(ix);
    int shots = 0;
    ix->SetPointHookForTesting([&](std::string_view point) {
      if (point != "stage:shots" || ++shots != c.at) return;
      ASSERT_TRUE(RemoveAll(s.folder));
      ASSERT_TRUE(MakeDirs(s.folder + "/.tavik/frames/stage"));
    });
    RunResult run = ix->Run(Context::Background());
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->message(), "目录不存在: " + s.folder);
    ASSERT_TRUE(run.report);
    EXPECT_EQ(run.report->Total, 3);
    EXPECT_EQ(run.report->Files.size(), c.listed);
    ExpectConsistent(*run.report);
    EXPECT_TRUE(ix->Close());
    EXPECT_FALSE(std::filesystem::exists(s.folder));
  }
}

// Two paths with one content in one run: one goes through the stages, the
// other waits for it and is then skipped as the same content; both paths
// end linked to one video. An unchanged rerun reads no file at all.
TEST(RunConcurrencyTest, IdenticalFilesAreIndexedOnce) {
  RunSetup s;
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "a.mp4"));
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "sub/copy of a.mp4"));
  ASSERT_TRUE(CopyInto(MakeRunVideo(false), s.folder, "b.mkv.mp4"));
  auto ix = s.Make();
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.report->Total, 3);
  EXPECT_EQ(run.report->Done, 2);
  EXPECT_EQ(run.report->Skipped, 1);
  EXPECT_EQ(s.log.Count("（相同内容，已索引）"), 1) << s.log.Joined();
  EXPECT_EQ(s.asr->calls, 1);
  ExpectConsistent(*run.report);
  EXPECT_THAT(run.report->Files,
              ElementsAre(Field(&FileReport::Path, s.folder + "/a.mp4"),
                          Field(&FileReport::Path, s.folder + "/b.mkv.mp4"),
                          Field(&FileReport::Path, s.folder + "/sub/copy of a.mp4")));
  {
    auto d = db::DB::Open(db::IndexDBPath(s.folder));
    ASSERT_TRUE(d);
    auto a = (*d)->GetVideoByPath(s.folder + "/a.mp4");
    auto copy = (*d)->GetVideoByPath(s.folder + "/sub/copy of a.mp4");
    ASSERT_TRUE(a && copy);
    EXPECT_EQ(a->ID, copy->ID);
    EXPECT_EQ((*d)->ListVideos()->size(), 2u);
  }

  s.log.Clear();
  const uint64_t hashed = Hashed();
  RunResult again = ix->Run(Context::Background());
  ASSERT_TRUE(again.report);
  EXPECT_EQ(again.report->Skipped, 3);
  EXPECT_EQ(s.log.Count("（未变化，已索引）"), 3) << s.log.Joined();
  EXPECT_EQ(Hashed(), hashed);
  EXPECT_TRUE(ix->Close());
}

// Deletes the segment vectors of the video at `path`, as if they went missing.
void DropSegmentVectors(const std::string& folder, const std::string& path) {
  auto d = db::DB::Open(db::IndexDBPath(folder));
  ASSERT_TRUE(d);
  ASSERT_TRUE((*d)->DeleteEmbeddingsByKind((*d)->GetVideoByPath(path)->ID, db::kKindSegment));
}

// The run reads its skips from one snapshot: a video whose vectors went
// missing is still taken through the stages, the others are not.
TEST(RunConcurrencyTest, MissingVectorsAreNoticedInARun) {
  RunSetup s;
  const std::string a = *CopyInto(MakeRunVideo(), s.folder, "a.mp4");
  ASSERT_TRUE(CopyInto(MakeRunVideo(false), s.folder, "b.mp4"));
  auto ix = s.Make();
  ASSERT_EQ(ix->Run(Context::Background()).report->Done, 2);
  ASSERT_NO_FATAL_FAILURE(DropSegmentVectors(s.folder, a));
  s.log.Clear();
  const int texts = s.text->log.text_calls;
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->Done, 1);
  EXPECT_EQ(run.report->Skipped, 1);
  EXPECT_EQ(s.log.Count("b.mp4（未变化，已索引）"), 1) << s.log.Joined();
  EXPECT_EQ(s.text->log.text_calls, texts + 1);
  EXPECT_TRUE(ix->Close());
}

// A filler text ("嗯") never gets a vector: the run's skips must not take it
// for a missing one, while vectors really missing still bring the video back.
TEST(RunConcurrencyTest, FillerTextsAreNoMissingVectorsInARun) {
  RunSetup s;
  s.asr = std::make_shared<FakeASR>(std::vector<asr::Segment>{{0, 1, "今天给大家介绍一款新手机"}, {1, 2, "嗯"}});
  const std::string a = *CopyInto(MakeRunVideo(), s.folder, "a.mp4");
  ASSERT_TRUE(CopyInto(MakeRunVideo(false), s.folder, "b.mp4"));
  auto ix = s.Make();
  ASSERT_EQ(ix->Run(Context::Background()).report->Done, 2);
  const int texts = s.text->log.text_calls;
  const auto rerun = [&](int done) {
    s.log.Clear();
    RunResult run = ix->Run(Context::Background());
    ASSERT_TRUE(run.report);
    EXPECT_EQ(run.report->Done, done) << s.log.Joined();
    EXPECT_EQ(run.report->Skipped, 2 - done) << s.log.Joined();
  };
  ASSERT_NO_FATAL_FAILURE(rerun(0));
  EXPECT_EQ(s.text->log.text_calls, texts);
  ASSERT_NO_FATAL_FAILURE(DropSegmentVectors(s.folder, a));
  ASSERT_NO_FATAL_FAILURE(rerun(1));
  EXPECT_EQ(s.log.Count("b.mp4（未变化，已索引）"), 1) << s.log.Joined();
  EXPECT_EQ(s.text->log.text_calls, texts + 1);
  ASSERT_NO_FATAL_FAILURE(rerun(0));
  EXPECT_TRUE(ix->Close());
}

// Vectors the run writes count for the paths it reaches later: a copy that
// brings a content's missing vectors back leaves the content's unchanged
// path to be skipped as unchanged, not hashed and taken up again.
TEST(RunConcurrencyTest, VectorsWrittenInTheRunCountForLaterPaths) {
  RunSetup s;
  const std::string b = *CopyInto(MakeRunVideo(), s.folder, "b.mp4");
  {
    auto ix = s.Make(false, 1);
    ASSERT_EQ(ix->Run(Context::Background()).report->Done, 1);
    EXPECT_TRUE(ix->Close());
  }
  ASSERT_NO_FATAL_FAILURE(DropSegmentVectors(s.folder, b));
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "a.mp4"));  // walked before b.mp4
  s.log.Clear();
  const int texts = s.text->log.text_calls;
  const uint64_t hashed = Hashed();
  auto ix = s.Make(false, 1);
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->Done, 1);
  EXPECT_EQ(run.report->Skipped, 1);
  EXPECT_EQ(s.log.Count("b.mp4（未变化，已索引）"), 1) << s.log.Joined();
  EXPECT_EQ(s.text->log.text_calls, texts + 1);
  EXPECT_EQ(Hashed(), hashed + 1);
  EXPECT_TRUE(ix->Close());
}

// Force rebuilds a content once per run: the copy is then the same content.
TEST(RunConcurrencyTest, ForceRebuildsEachContentOnce) {
  RunSetup s;
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "a.mp4"));
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "b.mp4"));
  {
    auto ix = s.Make();
    ASSERT_TRUE(ix->Run(Context::Background()).report);
    EXPECT_TRUE(ix->Close());
  }
  s.asr->calls = 0;
  s.log.Clear();
  auto ix = s.Make(/*force=*/true);
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->Done, 1);
  EXPECT_EQ(run.report->Skipped, 1);
  EXPECT_EQ(s.asr->calls, 1);
  EXPECT_EQ(s.log.Count("（相同内容，已索引）"), 1) << s.log.Joined();
  EXPECT_TRUE(ix->Close());
}

// The owner of a content fails: the worker waiting for it takes the content
// over instead of skipping it.
TEST(RunConcurrencyTest, FailedOwnerHandsTheContentOver) {
  RunSetup s;
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "a.mp4"));
  ASSERT_TRUE(CopyInto(MakeRunVideo(), s.folder, "b.mp4"));
  s.asr->fail_first = true;
  auto ix = s.Make();
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  EXPECT_EQ(run.report->Failed, 1);
  EXPECT_EQ(run.report->Done, 1);
  EXPECT_EQ(s.asr->calls, 2);
  EXPECT_EQ(s.log.Count("（相同内容，已索引）"), 0);
  ExpectConsistent(*run.report);
  EXPECT_TRUE(ix->Close());
}

// Cancelled during the first file: that file fails at its next check, no
// other file starts, and the report says what was processed.
TEST(RunConcurrencyTest, CancellationStopsTheRun) {
  RunSetup s;
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) {
    ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = true,
                                                 .sample_rate = name[0] == 'a' ? 48000 : name[0] == 'b' ? 44100 : 22050}),
                         s.folder, name));
  }
  CancelSource cancel;
  s.asr->on_call = [&](int) { cancel.Cancel(); };
  auto ix = s.Make(false, 1);
  RunResult run = ix->Run(cancel.context());
  ASSERT_TRUE(run.report);
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(Is(*run.error, ErrCanceled));
  EXPECT_EQ(run.report->Total, 3);
  ASSERT_EQ(run.report->Files.size(), 1u);
  EXPECT_EQ(run.report->Failed, 1);
  EXPECT_EQ(run.report->Files[0].Err, ErrCanceled.message());
  ExpectConsistent(*run.report);
  EXPECT_TRUE(ix->Close());
}

// The claims of one content: one owner at a time, a failed owner hands
// over, a completed content is never owned again, a cancelled wait ends.
TEST(CompletedSetConcurrencyTest, OneOwnerAtATime) {
  internal::completedSet set;
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::array<std::atomic<int>, kRounds> owners{};  // of each content, right now
  std::atomic<int> max_owners{0};
  std::atomic<int> completions{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          const std::string hash = "h" + std::to_string(round);
          auto claim = internal::claimContent(&set, hash, Context::Background());
          ASSERT_TRUE(claim);
          if (!claim->owner()) continue;
          const int now = ++owners[round];
          int seen = max_owners.load();
          while (now > seen && !max_owners.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          --owners[round];
          // Every other owner fails: the next waiter takes over.
          const bool done = (t + round) % 2 == 0;
          if (done) ++completions;
          claim->Release(done);
        }
      });
    }
  }
  EXPECT_EQ(max_owners, 1);
  EXPECT_EQ(set.InflightForTesting(), 0u);
  // Each content completed at most once: nobody owns it after that.
  int completed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string hash = "h" + std::to_string(round);
    completed += set.has(hash) ? 1 : 0;
    auto claim = internal::claimContent(&set, hash, Context::Background());
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->owner(), !set.has(hash));
  }
  EXPECT_EQ(completed, completions);
}

TEST(CompletedSetConcurrencyTest, CancelledWaitEndsWithTheContextError) {
  internal::completedSet set;
  auto owner = internal::claimContent(&set, "x", Context::Background());
  ASSERT_TRUE(owner && owner->owner());
  CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  auto waiter = internal::claimContent(&set, "x", cancel.context());
  ASSERT_FALSE(waiter);
  EXPECT_TRUE(Is(waiter.error(), ErrCanceled));
  owner->Release(true);
  EXPECT_TRUE(set.has("x"));
  auto after = internal::claimContent(&set, "x", Context::Background());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->owner());
  // No set: every claim owns, releases do nothing.
  auto free_claim = internal::claimContent(nullptr, "x", Context::Background());
  ASSERT_TRUE(free_claim);
  EXPECT_TRUE(free_claim->owner());
}

}  // namespace
}  // namespace tavik::indexer
