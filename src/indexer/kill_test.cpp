#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/owned_fd.h"
#include "config/paths.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/test_support.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

extern char** environ;

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::LogLines;
using testing::RawCatalogue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// indexer_test_child as a child process with a pipe on its standard output;
// killed and reaped when it goes, with whatever it started. A killed service
// leaves nothing running, but its last ffmpeg can still be on its way out:
// one caught between vfork and exec holds a copy of the folder lock for a
// moment, and the next run would find the folder busy and sweep nothing.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    // Orphans of the child become ours, so Kill can wait for them too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    from_.reset(out[0]);
    OwnedFd to_child(out[1]);  // ours closes once spawned: the child is then the only writer
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child.get(), STDOUT_FILENO);
    args.insert(args.begin(), TAVIK_INDEXER_CHILD);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, TAVIK_INDEXER_CHILD, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { Kill(); }
  // The first byte the child writes within `timeout`; 0 when none.
  char Read(std::chrono::milliseconds timeout) {
    pollfd p{.fd = from_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return 0;
    char c = 0;
    return ::read(from_.get(), &c, 1) == 1 ? c : 0;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    killed_ = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_ = -1;
    // Its children end with it (they die with their parent thread or see
    // it gone before exec); this process starts no others meanwhile.
    while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
  }
  bool killed() const { return killed_; }

 private:
  pid_t pid_ = -1;
  OwnedFd from_;
  bool killed_ = false;
};

// The temporary names of indexing runs left in the folder's ".tavik": the
// stages' directories there and whatever is in its "tmp".
std::vector<std::string> TempLeftovers(const std::string& folder) {
  std::vector<std::string> names;
  const std::filesystem::path data = std::filesystem::path(folder) / ".tavik";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data, ec)) {
    if (e.path().filename().string().starts_with("tmp-")) names.push_back(e.path().filename());
  }
  for (const auto& e : std::filesystem::directory_iterator(data / "tmp", ec)) {
    names.push_back("tmp/" + e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct KillCase {
  std::string point;
  std::string level = "grid";
  // Killed in a forced pass over a complete catalogue, where every stage
  // replaces rows that already have vectors.
  bool force = false;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.point << "@" << c.level << (c.force ? "/forced" : ""); }

class KillTest : public ::testing::TestWithParam<KillCase> {};

std::string Name(const KillCase& c) {
  std::string n = c.point + "_" + c.level + (c.force ? "_forced" : "");
  for (char& ch : n) {
    if (ch == ':') ch = '_';
  }
  return n;
}

// A process killed with SIGKILL at any point of the pipeline leaves a
// catalogue that the next run completes: it passes SQLite's own checks,
// holds no duplicate or orphan row, and a third run finds nothing to do.
TEST_P(KillTest, NextRunCompletesASoundCatalogue) {
  const KillCase& c = GetParam();
  testsupport::TempDir tmp;
  const std::string folder = config::ResolvePath(tmp.path());
  ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 4, .fps = 10}), folder, "a.mp4"));
  ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 4, .fps = 10}), folder, "copy of a.mp4"));
  ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 4, .fps = 10, .audio = false}), folder, "b.mp4"));

  auto rerun = [&](LogLines& log) {
    config::Config cfg = testing::QuietConfig();
    cfg.IndexConcurrency = 2;
    auto ix = New(folder, cfg, {.VisualLevel = c.level, .MultimodalAudio = true, .Logf = log.fn()},
                  {.ASR = std::make_shared<testing::FakeASR>(),
                   .VLM = std::make_shared<testing::FakeDescriber>(),
                   .Multimodal = std::make_shared<testing::FakeMultimodal>()});
    EXPECT_TRUE(ix) << ix.error().message();
    RunResult run = (*ix)->Run(Context::Background());
    EXPECT_TRUE((*ix)->Close());
    return run;
  };
  if (c.force) {
    LogLines first_log;
    RunResult first = rerun(first_log);
    ASSERT_TRUE(first.report);
    ASSERT_EQ(first.report->Failed, 0) << first_log.Joined();
  }
  {
    Child child({folder, c.point, c.level, c.force ? "1" : "0"});
    ASSERT_EQ(child.Read(std::chrono::seconds(120)), 'x') << "the run never reached " << c.point;
    child.Kill();
    ASSERT_TRUE(child.killed());
  }

  LogLines log;
  RunResult second = rerun(log);
  ASSERT_TRUE(second.report);
  EXPECT_EQ(second.report->Failed, 0) << log.Joined();
  EXPECT_EQ(second.report->Done + second.report->Skipped, 3);

  RawCatalogue raw(db::IndexDBPath(folder));
  ASSERT_TRUE(raw.ok());
  EXPECT_THAT(raw.Column("PRAGMA integrity_check"), ElementsAre("ok"));
  EXPECT_THAT(raw.Column("PRAGMA foreign_key_check"), IsEmpty());
  EXPECT_TRUE(raw.Exec("INSERT INTO segments_fts(segments_fts) VALUES ('integrity-check')"));
  EXPECT_TRUE(raw.Exec("INSERT INTO shots_fts(shots_fts) VALUES ('integrity-check')"));
  EXPECT_EQ(raw.Int("SELECT count(*) FROM videos"), 2);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM video_paths"), 3);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM videos WHERE status <> 'done' OR error <> ''"), 0);
  // One shot per 4 s video, two segments for the one with sound, no copy.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM shots"), 2);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM segments"), 2);
  // Every vector belongs to an item and a video that exist.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM embeddings e WHERE "
                    "(kind = 'segment' AND item_id NOT IN (SELECT id FROM segments)) OR "
                    "(kind IN ('shot', 'grid', 'audio') AND item_id NOT IN (SELECT id FROM shots)) OR "
                    "(kind = 'frame' AND item_id NOT IN (SELECT id FROM frames)) OR "
                    "video_id NOT IN (SELECT id FROM videos)"),
            0);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM frames WHERE video_id NOT IN (SELECT id FROM videos)"), 0);
  // The grid directories are exactly those of the two videos, and each
  // holds exactly the pictures its shots name, none of them empty.
  std::vector<std::string> grid_dirs;
  for (const auto& e : std::filesystem::directory_iterator(db::FramesDir(folder))) {
    grid_dirs.push_back(e.path().filename());
  }
  std::sort(grid_dirs.begin(), grid_dirs.end());
  EXPECT_EQ(grid_dirs, raw.Column("SELECT id FROM videos ORDER BY id"));
  for (const std::string& id : grid_dirs) {
    SCOPED_TRACE(id);
    std::vector<std::string> grids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(db::FramesDir(folder) + "/" + id, ec)) {
      grids.push_back("frames/" + id + "/" + e.path().filename().string());
      EXPECT_GT(e.is_regular_file() ? e.file_size() : 0, 0u) << grids.back();
    }
    std::sort(grids.begin(), grids.end());
    EXPECT_THAT(grids, ::testing::Not(IsEmpty()));
    EXPECT_EQ(grids, raw.Column("SELECT grid_image FROM shots WHERE video_id = '" + id + "' ORDER BY grid_image"));
  }
  // What the killed process was working in went with the next run's start.
  EXPECT_THAT(TempLeftovers(folder), IsEmpty());

  LogLines third_log;
  RunResult third = rerun(third_log);
  ASSERT_TRUE(third.report);
  EXPECT_EQ(third.report->Skipped, 3) << third_log.Joined();
  EXPECT_EQ(third_log.Count("（未变化，已索引）"), 3) << third_log.Joined();
}

INSTANTIATE_TEST_SUITE_P(
    Points, KillTest,
    ::testing::Values(KillCase{"stage:hash"}, KillCase{"stage:probe"}, KillCase{"stage:transcribe"},
                      KillCase{"transcribe:vectors_dropped"}, KillCase{"stage:shots"},
                      KillCase{"shots:cleared"}, KillCase{"shots:replaced"}, KillCase{"stage:vlm"},
                      KillCase{"vlm:batch_saved"}, KillCase{"stage:embed"}, KillCase{"embed:stored"},
                      KillCase{"stage:clip"}, KillCase{"clip:stored"}, KillCase{"stage:audio"}, KillCase{"audio:extracted"},
                      KillCase{"stage:done"}, KillCase{"shots:replaced", "frame"},
                      KillCase{"stage:clip", "frame"}, KillCase{"clip:stored", "frame"},
                      KillCase{"transcribe:vectors_dropped", "grid", true},
                      KillCase{"shots:cleared", "grid", true}, KillCase{"shots:replaced", "grid", true},
                      KillCase{"shots:replaced", "frame", true}, KillCase{"embed:stored", "grid", true},
                      KillCase{"shots:exchanged", "grid", true}, KillCase{"shots:exchanged", "frame", true}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return Name(info.param); });

// While another process indexes the folder, a new indexer here leaves every
// temporary name alone, its live ones and a dead run's alike; once that
// process is killed, the next indexer clears them all.
TEST(KillLeftoversTest, SweptOnlyOnceNoOtherProcessHoldsTheFolder) {
  testsupport::TempDir tmp;
  const std::string folder = config::ResolvePath(tmp.path());
  ASSERT_TRUE(CopyInto(testsupport::TestVideo({.seconds = 4, .fps = 10}), folder, "a.mp4"));
  auto open_and_close = [&] {
    auto ix = New(folder, testing::QuietConfig(), {}, {.ASR = std::make_shared<testing::FakeASR>()});
    ASSERT_TRUE(ix) << ix.error().message();
    EXPECT_TRUE((*ix)->Close());
  };

  Child child({folder, "transcribe:vectors_dropped", "grid", "0"});
  ASSERT_EQ(child.Read(std::chrono::seconds(120)), 'x') << "the run never reached the transcription";
  const std::vector<std::string> live = TempLeftovers(folder);
  ASSERT_EQ(live.size(), 1u);  // the transcription's directory, in use
  const std::filesystem::path data = std::filesystem::path(folder) / ".tavik";
  const std::string frames = "tmp/frames-" + std::string(64, 'a');
  std::filesystem::create_directories(data / "tmp-Dead01");
  std::filesystem::create_directories(data / frames);
  ASSERT_TRUE(WriteFile((data / "tmp-Dead01" / "audio.wav").string(), "RIFF"));
  ASSERT_TRUE(WriteFile((data / frames / "frame_00001.jpg").string(), "jpg"));
  std::vector<std::string> all = {live[0], "tmp-Dead01", frames};
  std::sort(all.begin(), all.end());

  open_and_close();
  EXPECT_EQ(TempLeftovers(folder), all);

  child.Kill();
  ASSERT_TRUE(child.killed());
  open_and_close();
  EXPECT_THAT(TempLeftovers(folder), IsEmpty());
}

}  // namespace
}  // namespace tavik::indexer
