#include "watcher/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/owned_fd.h"
#include "base/simulated_clock.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"

namespace tavik::watcher {

void PrintTo(const Action& a, std::ostream* os) { *os << a.Kind << " " << a.Path; }

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Short timings: long enough to tell "at once" from "after the quiet period"
// on a loaded machine, short enough to keep the suite quick.
constexpr Config kFast{.Debounce = 150ms, .StabilityCheck = 50ms};
// Time for every timer of a change to have run, with room for a slow machine.
constexpr auto kSettle = 1000ms;

// On a simulated clock the timings are whatever reads best: time moves only
// when a test moves it.
constexpr auto kQuiet = 5s;
constexpr auto kCheck = 2s;  // shorter than kQuiet
constexpr Config kStepped{.Debounce = kQuiet, .StabilityCheck = kCheck};

// Waits (in real time) until the watcher has armed `n` timers in all on
// `clock`: it has then taken in the changes that armed them. A file created
// and written arms two (create, write); a write to a file there already, a
// removal and a removed directory one each.
testing::AssertionResult Armed(const SimulatedClock& clock, size_t n) {
  if (clock.AwaitArmed(n, testsupport::Limit(10s))) return testing::AssertionSuccess();
  return testing::AssertionFailure() << clock.Armed().size() << " timers armed, not " << n;
}

void Write(const std::string& path, std::string_view data) {
  auto r = WriteFile(path, data);
  ASSERT_TRUE(r) << r.error().message();
}

void Append(const std::string& path, std::string_view data) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(WriteAll(fd.get(), data, path));
}

void MkDirs(const std::string& path) {
  auto r = MakeDirs(path);
  ASSERT_TRUE(r) << r.error().message();
}

void Rename(const std::string& from, const std::string& to) {
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// A running watcher with its loop thread and its log lines; its timers on
// `clock`.
class Harness {
 public:
  explicit Harness(std::vector<std::string> folders, Config cfg = kFast, Clock& clock = SystemClock()) {
    auto logf = [this](std::string_view f, std::initializer_list<FmtArg> args) {
      std::lock_guard lock(mu_);
      logs_.push_back(SprintfArgs(f, args));
      logged_.notify_all();
    };
    auto w = Watcher::New(folders, cfg, logf, clock);
    if (!w) {
      ADD_FAILURE() << w.error().message();
      return;
    }
    w_ = std::move(*w);
  }
  ~Harness() { Stop(); }

  void Start() {
    loop_ = std::jthread([this] { w_->Run(); });
  }
  void Stop() {
    if (w_) w_->Close();
    if (loop_.joinable()) loop_.join();
  }

  Watcher& w() { return *w_; }

  // The next action within `timeout`.
  std::optional<Action> Next(std::chrono::milliseconds timeout = 5s) {
    return w_->Actions().PopUntil(Steady::now() + timeout);
  }
  // Every action taken within `d`.
  std::vector<Action> Collect(std::chrono::milliseconds d = kSettle) {
    std::vector<Action> all;
    auto deadline = Steady::now() + d;
    while (auto a = w_->Actions().PopUntil(deadline)) all.push_back(*a);
    return all;
  }
  // Takes actions until `want` comes; false when it does not within `limit`.
  bool Await(const Action& want, std::chrono::milliseconds limit) {
    const auto until = Steady::now() + limit;
    while (Steady::now() < until) {
      auto a = w_->Actions().PopUntil(until);
      if (a && *a == want) return true;
    }
    return false;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  // Waits until `line` is logged; false when it was not within `limit`.
  bool AwaitLog(const std::string& line, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, testsupport::Limit(limit), [&] { return std::ranges::count(logs_, line) > 0; });
  }
  // Waits until more than `n` lines are logged; false when they were not
  // within `limit`.
  bool AwaitMoreLogsThan(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, limit, [&] { return logs_.size() > n; });
  }

 private:
  std::unique_ptr<Watcher> w_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::jthread loop_;
};

Action A(std::string_view kind, std::string path) { return {std::string(kind), std::move(path)}; }

TEST(WatcherTest, ZeroTimingsTakeTheirDefaults) {
  testsupport::TempDir dir;
  auto w = Watcher::New({dir.path()}, {}, nullptr);
  ASSERT_TRUE(w);
  Config cfg = (*w)->ConfigForTesting();
  EXPECT_EQ(cfg.Debounce, 5s);
  EXPECT_EQ(cfg.StabilityCheck, 750ms);
  EXPECT_EQ(cfg.Rescan, 0s);
  EXPECT_EQ((*w)->Actions().Capacity(), 64u);
  (*w)->Close();
  (*w)->Run();  // returns at once after Close
}

TEST(WatcherTest, FoldersAreCanonicalAndWatchedOnce) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("real/sub"));
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  Harness h({dir.Join("link"), dir.Join("real/"), dir.Join("real/sub/..")});
  EXPECT_THAT(h.w().FoldersForTesting(), ElementsAre(dir.Join("real")));
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(dir.Join("real"), dir.Join("real/sub")));
  h.Start();
  Write(dir.Join("link/sub/a.mp4"), "x");
  EXPECT_EQ(h.Next(), A(kIndex, dir.Join("real/sub/a.mp4")));
}

TEST(WatcherTest, ManyWritesGiveOneIndexAfterTheLastWriteAndTheStabilityCheck) {
  testsupport::TempDir dir;
  const std::string f = dir.Join("a.mp4");
  Write(f, "start");
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  // Each write a moment before the quiet period since the one before it
  // would end: each starts it again.
  constexpr size_t kWrites = 6;
  for (size_t i = 1; i <= kWrites; ++i) {
    Append(f, "chunk");
    ASSERT_TRUE(Armed(clock, i));
    clock.Advance(kQuiet - 1ms);
  }
  clock.Advance(1ms);  // quiet since the last write: the first reading
  ASSERT_TRUE(Armed(clock, kWrites + 1));
  EXPECT_EQ(h.w().Actions().Size(), 0u);
  clock.Advance(kCheck);
  EXPECT_EQ(h.Next(), A(kIndex, f));
  // No earlier quiet period ran out: it would have armed a check of its own.
  std::vector<std::chrono::nanoseconds> armed(kWrites, kQuiet);
  armed.push_back(kCheck);
  EXPECT_EQ(clock.Armed(), armed);
  EXPECT_THAT(h.Collect(), IsEmpty());
}

TEST(WatcherTest, FileCreatedAndDeletedWithinTheQuietPeriodGivesOneRemove) {
  testsupport::TempDir dir;
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  Write(dir.Join("a.mp4"), "x");
  ASSERT_EQ(::unlink(dir.Join("a.mp4").c_str()), 0);
  ASSERT_TRUE(Armed(clock, 3));
  clock.Advance(kQuiet);
  EXPECT_THAT(h.Collect(), ElementsAre(A(kRemove, dir.Join("a.mp4"))));
}

// Each case gets a subdirectory of one watched folder, prepared before the
// watcher starts; all changes happen together and the actions are compared
// as one set.
struct FileCase {
  const char* name;
  std::function<void(const std::string& d)> prepare;
  std::function<void(const std::string& d)> change;
  std::vector<std::string> want;  // "kind relative-path"
};

TEST(WatcherTest, FileChangesGiveTheirActions) {
  const std::vector<FileCase> cases = {
      {"create", {}, [](auto& d) { Write(d + "/a.mp4", "x"); }, {"index a.mp4"}},
      {"upper-case extension", {}, [](auto& d) { Write(d + "/A.MOV", "x"); }, {"index A.MOV"}},
      {"overwrite", [](auto& d) { Write(d + "/a.mkv", "x"); }, [](auto& d) { Write(d + "/a.mkv", "yy"); },
       {"index a.mkv"}},
      {"delete", [](auto& d) { Write(d + "/a.mp4", "x"); }, [](auto& d) { ::unlink((d + "/a.mp4").c_str()); },
       {"remove a.mp4"}},
      {"rename", [](auto& d) { Write(d + "/a.mp4", "x"); }, [](auto& d) { Rename(d + "/a.mp4", d + "/b.mp4"); },
       {"remove a.mp4", "index b.mp4"}},
      {"download finished", [](auto& d) { Write(d + "/a.mp4.part", "x"); },
       [](auto& d) { Rename(d + "/a.mp4.part", d + "/a.mp4"); }, {"index a.mp4"}},
      {"renamed to a non-video name", [](auto& d) { Write(d + "/a.webm", "x"); },
       [](auto& d) { Rename(d + "/a.webm", d + "/a.webm.bak"); }, {"remove a.webm"}},
      {"in an existing subdirectory", [](auto& d) { MkDirs(d + "/sub"); }, [](auto& d) { Write(d + "/sub/a.m4v", "x"); },
       {"index sub/a.m4v"}},
      {"chmod only", [](auto& d) { Write(d + "/a.mp4", "x"); }, [](auto& d) { ::chmod((d + "/a.mp4").c_str(), 0600); },
       {}},
      {"not a video", {}, [](auto& d) { Write(d + "/a.txt", "x"); }, {}},
      {"dot name", {}, [](auto& d) { Write(d + "/.a.mp4", "x"); }, {}},
      {"bare extension name", {}, [](auto& d) { Write(d + "/.mp4", "x"); }, {}},
      {"data directory", [](auto& d) { MkDirs(d + "/.tavik"); }, [](auto& d) { Write(d + "/.tavik/a.mp4", "x"); },
       {}},
      {"hidden directory", [](auto& d) { MkDirs(d + "/.hid/deep"); },
       [](auto& d) { Write(d + "/.hid/deep/a.mp4", "x"); }, {}},
  };
  testsupport::TempDir dir;
  std::vector<Action> want;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string d = dir.Join("case" + std::to_string(i));
    MkDirs(d);
    if (cases[i].prepare) cases[i].prepare(d);
    for (const std::string& w : cases[i].want) {
      size_t space = w.find(' ');
      want.push_back(A(w.substr(0, space), d + "/" + w.substr(space + 1)));
    }
  }
  Harness h({dir.path()});
  h.Start();
  for (size_t i = 0; i < cases.size(); ++i) cases[i].change(dir.Join("case" + std::to_string(i)));
  EXPECT_THAT(h.Collect(), UnorderedElementsAreArray(want));
}

TEST(WatcherTest, FileMovedAcrossWatchedFolders) {
  testsupport::TempDir one, two;
  Write(one.Join("a.mp4"), "x");
  Harness h({one.path(), two.path()});
  h.Start();
  Rename(one.Join("a.mp4"), two.Join("a.mp4"));
  EXPECT_THAT(h.Collect(), UnorderedElementsAreArray({A(kRemove, one.Join("a.mp4")), A(kIndex, two.Join("a.mp4"))}));
}

TEST(WatcherTest, ChmodAlongsideWriteIsIgnored) {
  testsupport::TempDir dir;
  Write(dir.Join("a.mp4"), "x");
  Harness h({dir.path()});
  h.Start();
  h.w().HandleEventForTesting({dir.Join("a.mp4"), fswatch::kWrite | fswatch::kChmod});
  EXPECT_THAT(h.Collect(), IsEmpty());
  h.w().HandleEventForTesting({dir.Join("a.mp4"), fswatch::kWrite});
  EXPECT_THAT(h.Collect(), ElementsAre(A(kIndex, dir.Join("a.mp4"))));
}

// A write lands while the first stability check is pending: that check
// fails, and the one after the last write passes.
TEST(WatcherTest, FileStillBeingWrittenIsIndexedOnlyOnceStable) {
  testsupport::TempDir dir;
  const std::string f = dir.Join("a.mp4");
  Write(f, "part one");
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  Append(f, " and two");
  ASSERT_TRUE(Armed(clock, 1));
  clock.Advance(kQuiet);  // quiet period over: first reading taken, its check armed
  ASSERT_TRUE(Armed(clock, 2));
  Append(f, " and three");
  ASSERT_TRUE(Armed(clock, 3));
  clock.Advance(kCheck);  // the check: the file has grown since
  ASSERT_TRUE(h.AwaitLog("⏭  文件尚未写入完成或已消失，跳过: a.mp4"));
  clock.Advance(kQuiet - kCheck);  // quiet since the last write: a new reading
  ASSERT_TRUE(Armed(clock, 4));
  EXPECT_EQ(h.w().Actions().Size(), 0u);
  clock.Advance(kCheck);
  EXPECT_EQ(h.Next(), A(kIndex, f));
  EXPECT_THAT(h.Collect(), IsEmpty());
}

TEST(WatcherTest, FileGoneBeforeItsStabilityCheckIsSkipped) {
  testsupport::TempDir dir;
  Write(dir.Join("a.mp4"), "x");
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  Append(dir.Join("a.mp4"), "y");
  ASSERT_TRUE(Armed(clock, 1));
  clock.Advance(kQuiet);
  ASSERT_TRUE(Armed(clock, 2));  // the first reading taken, its check armed
  // Removed while the check is pending: the check fails, the removal is acted on.
  ASSERT_EQ(::unlink(dir.Join("a.mp4").c_str()), 0);
  ASSERT_TRUE(Armed(clock, 3));
  clock.Advance(kCheck);
  ASSERT_TRUE(h.AwaitLog("⏭  文件尚未写入完成或已消失，跳过: a.mp4"));
  clock.Advance(kQuiet);
  EXPECT_THAT(h.Collect(), ElementsAre(A(kRemove, dir.Join("a.mp4"))));
}

TEST(WatcherTest, NewDirectoryIsAnnouncedAtOnceAndItsFilesAreWatched) {
  testsupport::TempDir dir;
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  MkDirs(dir.Join("new"));
  EXPECT_EQ(h.Next(), A(kIndexDir, dir.Join("new")));  // the clock has not moved
  Write(dir.Join("new/a.mp4"), "x");
  ASSERT_TRUE(Armed(clock, 2));
  clock.Advance(kQuiet);
  ASSERT_TRUE(Armed(clock, 3));
  clock.Advance(kCheck);
  EXPECT_EQ(h.Next(), A(kIndex, dir.Join("new/a.mp4")));
  // A new hidden directory is neither announced nor watched.
  MkDirs(dir.Join(".hidden"));
  Write(dir.Join(".hidden/b.mp4"), "x");
  clock.Advance(kQuiet + kCheck);
  EXPECT_THAT(h.Collect(), IsEmpty());
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(dir.path(), dir.Join("new")));
}

TEST(WatcherTest, DirectoryMovedInAndOut) {
  testsupport::TempDir dir, outside;
  MkDirs(outside.Join("m/inner"));
  Write(outside.Join("m/inner/old.mp4"), "x");
  Harness h({dir.path()});
  h.Start();
  size_t baseline = h.w().WatchCountForTesting();

  Rename(outside.Join("m"), dir.Join("m"));
  // The files it brought are left to the folder task; only the directory.
  EXPECT_THAT(h.Collect(), ElementsAre(A(kIndexDir, dir.Join("m"))));
  EXPECT_EQ(h.w().WatchCountForTesting(), baseline + 2);
  Write(dir.Join("m/inner/new.mp4"), "x");
  EXPECT_EQ(h.Next(), A(kIndex, dir.Join("m/inner/new.mp4")));

  Rename(dir.Join("m"), outside.Join("m"));
  // One directory action covers the files below it.
  EXPECT_THAT(h.Collect(), ElementsAre(A(kRemoveDir, dir.Join("m"))));
  EXPECT_EQ(h.w().WatchCountForTesting(), baseline);
  Write(outside.Join("m/inner/later.mp4"), "x");
  EXPECT_THAT(h.Collect(), IsEmpty());
}

TEST(WatcherTest, RenamedSubdirectoryIsAnnouncedUnderItsNewNameAndDroppedUnderItsOld) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("a/b"));
  MkDirs(dir.Join("a-x"));  // sorts between "a" and "a/b"
  Write(dir.Join("a/b/kept.mp4"), "x");
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  Rename(dir.Join("a"), dir.Join("c"));
  EXPECT_EQ(h.Next(), A(kIndexDir, dir.Join("c")));  // the clock has not moved
  ASSERT_TRUE(Armed(clock, 1));                       // the old name's timer
  EXPECT_EQ(h.w().Actions().Size(), 0u);
  clock.Advance(kQuiet);
  EXPECT_EQ(h.Next(), A(kRemoveDir, dir.Join("a")));
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(dir.path(), dir.Join("a-x"), dir.Join("c"), dir.Join("c/b")));

  Write(dir.Join("c/b/new.mp4"), "x");
  Write(dir.Join("a-x/y.mp4"), "x");
  ASSERT_TRUE(Armed(clock, 5));
  clock.Advance(kQuiet);
  ASSERT_TRUE(Armed(clock, 7));
  clock.Advance(kCheck);
  EXPECT_THAT(h.Collect(), UnorderedElementsAreArray({A(kIndex, dir.Join("c/b/new.mp4")),
                                                      A(kIndex, dir.Join("a-x/y.mp4"))}));
}

TEST(WatcherTest, DirectoryRemovedAndMadeAgainWithinTheQuietPeriodIsIndexedTwice) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("d"));
  SimulatedClock clock;
  Harness h({dir.path()}, kStepped, clock);
  h.Start();
  ASSERT_EQ(::rmdir(dir.Join("d").c_str()), 0);
  MkDirs(dir.Join("d"));
  EXPECT_EQ(h.Next(), A(kIndexDir, dir.Join("d")));  // made again: at once
  ASSERT_TRUE(Armed(clock, 1));                       // removed: its timer
  clock.Advance(kQuiet);
  EXPECT_EQ(h.Next(), A(kIndexDir, dir.Join("d")));  // still there when it fires
  Write(dir.Join("d/a.mp4"), "x");
  ASSERT_TRUE(Armed(clock, 3));
  clock.Advance(kQuiet);
  ASSERT_TRUE(Armed(clock, 4));
  clock.Advance(kCheck);
  EXPECT_EQ(h.Next(), A(kIndex, dir.Join("d/a.mp4")));
  EXPECT_THAT(h.Collect(), IsEmpty());
}

TEST(WatcherTest, RemovedDirectoryCoversTheFilesBelowIt) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("d/e"));
  Write(dir.Join("d/e/a.mp4"), "x");
  Harness h({dir.path()}, {.Debounce = 500ms, .StabilityCheck = 50ms});
  h.Start();
  ASSERT_EQ(::unlink(dir.Join("d/e/a.mp4").c_str()), 0);  // a "remove" timer armed
  Write(dir.Join("d/e/b.mp4"), "x");                       // an "index" timer armed
  ASSERT_TRUE(RemoveAll(dir.Join("d")));
  EXPECT_THAT(h.Collect(1500ms), ElementsAre(A(kRemoveDir, dir.Join("d"))));
}

// Renamed to a hidden name, a directory brings its watches along; they are
// dropped, since nothing below a hidden name is acted on.
TEST(WatcherTest, DirectoryRenamedToAHiddenNameLosesItsWatches) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("a/b"));
  Harness h({dir.path()});
  h.Start();
  ASSERT_EQ(h.w().WatchCountForTesting(), 3u);
  Rename(dir.Join("a"), dir.Join(".a"));
  EXPECT_THAT(h.Collect(), ElementsAre(A(kRemoveDir, dir.Join("a"))));
  EXPECT_EQ(h.w().WatchCountForTesting(), 1u);
  Rename(dir.Join(".a"), dir.Join("a"));
  EXPECT_EQ(h.Next(), A(kIndexDir, dir.Join("a")));
  EXPECT_EQ(h.w().WatchCountForTesting(), 3u);
}

TEST(WatcherTest, HiddenFolderGetsOnlyRescans) {
  testsupport::TempDir dir;
  std::string folder = dir.Join(".library");
  MkDirs(folder + "/sub");
  Harness h({folder}, {.Debounce = 100ms, .Rescan = 200ms, .StabilityCheck = 20ms});
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(folder));
  h.Start();
  Write(folder + "/a.mp4", "x");
  MkDirs(folder + "/new");
  auto actions = h.Collect(700ms);
  EXPECT_THAT(actions, Not(IsEmpty()));
  for (const Action& a : actions) EXPECT_EQ(a, A(kRescan, folder));
}

TEST(WatcherTest, PeriodicRescanNamesEveryFolderInOrder) {
  testsupport::TempDir one, two;
  Harness h({two.path(), one.path()}, {.Debounce = 1s, .Rescan = 100ms});
  h.Start();
  std::vector<Action> got;
  for (int i = 0; i < 4; ++i) {
    auto a = h.Next();
    ASSERT_TRUE(a);
    got.push_back(*a);
  }
  EXPECT_THAT(got, ElementsAre(A(kRescan, two.path()), A(kRescan, one.path()), A(kRescan, two.path()),
                               A(kRescan, one.path())));
}

TEST(WatcherTest, FullQueueDropsWithALogLine) {
  testsupport::TempDir dir;
  Harness h({dir.path()}, {.Debounce = 1s, .Rescan = 2ms});
  h.Start();
  ASSERT_TRUE(h.AwaitLog("⚠️  事件队列已满，丢弃事件 rescan " + dir.path()));
  EXPECT_EQ(h.w().Actions().Size(), kQueueCapacity);  // nothing takes from it
}

TEST(WatcherTest, AddAndRemoveFolders) {
  testsupport::TempDir dir;
  MkDirs(dir.Join("v/a/deep"));
  MkDirs(dir.Join("w/sub"));
  Harness h({});
  h.Start();
  EXPECT_TRUE(h.w().AddFolder(dir.Join("v")));
  EXPECT_TRUE(h.w().AddFolder(dir.Join("v/")));  // the same folder
  EXPECT_TRUE(h.w().AddFolder(dir.Join("v/a")));  // nested: no new watches
  EXPECT_TRUE(h.w().AddFolder(dir.Join("w")));
  EXPECT_TRUE(h.w().AddFolder(dir.Join("missing")));  // accepted, nothing to watch
  EXPECT_THAT(h.w().FoldersForTesting(),
              ElementsAre(dir.Join("v"), dir.Join("v/a"), dir.Join("w"), dir.Join("missing")));
  EXPECT_EQ(h.w().WatchCountForTesting(), 5u);

  EXPECT_TRUE(h.w().RemoveFolder(dir.Join("w")));
  EXPECT_TRUE(h.w().RemoveFolder(dir.Join("v/a")));  // still inside v: keeps its watches
  EXPECT_TRUE(h.w().RemoveFolder(dir.Join("never")));
  EXPECT_EQ(h.w().WatchCountForTesting(), 3u);
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(dir.Join("v"), dir.Join("v/a"), dir.Join("v/a/deep")));

  Write(dir.Join("w/sub/gone.mp4"), "x");
  Write(dir.Join("v/a/deep/kept.mp4"), "x");
  EXPECT_THAT(h.Collect(), ElementsAre(A(kIndex, dir.Join("v/a/deep/kept.mp4"))));
  EXPECT_THAT(h.Logs(), ElementsAre("📂 监控新增目录: " + dir.Join("v"), "📂 监控新增目录: " + dir.Join("v/a"),
                                    "📂 监控新增目录: " + dir.Join("w"), "📂 监控新增目录: " + dir.Join("missing"),
                                    "📂 监控移除目录: " + dir.Join("w"), "📂 监控移除目录: " + dir.Join("v/a"),
                                    "📂 监控移除目录: " + dir.Join("never")));
}

// A folder deleted while a file below it is held open (as the service
// holds its catalogue) lives on unseen: the kernel reports nothing for its
// root, and a directory restored at the same path is watched by nothing
// until the folder is looked at again, on request or by the periodic rescan.
struct RestoreCase {
  std::string name;
  bool by_request;  // RefreshFolder, else the periodic rescan alone
};

class RestoredFolderTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoredFolderTest, IsWatchedAgainAndTheOldTreeLetGo) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("videos");
  MkDirs(folder + "/.tavik");
  MkDirs(folder + "/old");
  Write(folder + "/.tavik/index.db", "x");
  OwnedFd held(::open((folder + "/.tavik/index.db").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(held.get(), 0);
  Harness h({folder}, {.Debounce = 100ms, .Rescan = GetParam().by_request ? 1h : 200ms, .StabilityCheck = 20ms});
  h.Start();
  ASSERT_EQ(h.w().WatchCountForTesting(), 2u);

  ASSERT_TRUE(RemoveAll(folder));
  MkDirs(dir.Join("backup/season1"));
  Rename(dir.Join("backup"), folder);
  const std::string again = "📂 目录已换成另一个，重新监控: " + folder;
  if (GetParam().by_request) {
    ASSERT_TRUE(h.w().RefreshFolder(folder));
    ASSERT_TRUE(h.w().RefreshFolder(folder));  // the same directory: nothing more
  }
  auto times = [&] {
    const std::vector<std::string> logs = h.Logs();
    return std::count(logs.begin(), logs.end(), again);
  };
  ASSERT_TRUE(h.AwaitLog(again)) << ::testing::PrintToString(h.Logs());
  ASSERT_EQ(times(), 1) << ::testing::PrintToString(h.Logs());
  EXPECT_EQ(h.w().WatchCountForTesting(), 2u);  // the new root and season1, none of the old tree
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(folder, folder + "/season1"));

  Write(folder + "/season1/new.mp4", "x");
  EXPECT_TRUE(h.Await(A(kIndex, folder + "/season1/new.mp4"), testsupport::Limit(10s)));
  held.reset();
}

INSTANTIATE_TEST_SUITE_P(Restores, RestoredFolderTest,
                         ::testing::Values(RestoreCase{"OnRequest", true}, RestoreCase{"ByThePeriodicRescan", false}),
                         [](const auto& info) { return info.param.name; });

// A folder known to be gone is looked for again by the watcher itself: with
// no request and no rescan, the directory that comes back at its path is
// watched and announced within the quiet period.
struct ComebackCase {
  std::string name;
  bool missing_when_added;  // else deleted unseen (a file below held open), then refreshed
};

class MissingFolderTest : public ::testing::TestWithParam<ComebackCase> {};

TEST_P(MissingFolderTest, IsWatchedAgainOnceItComesBackWithoutARequest) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("videos");
  OwnedFd held;
  Harness h({}, {.Debounce = 100ms, .Rescan = 1h, .StabilityCheck = 20ms});
  h.Start();
  if (!GetParam().missing_when_added) {
    MkDirs(folder + "/.tavik");
    Write(folder + "/.tavik/index.db", "x");
    held.reset(::open((folder + "/.tavik/index.db").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
  }
  ASSERT_TRUE(h.w().AddFolder(folder));
  if (!GetParam().missing_when_added) {
    ASSERT_TRUE(RemoveAll(folder));
    ASSERT_TRUE(h.w().RefreshFolder(folder));  // as a request that finds the catalogue gone does
    ASSERT_THAT(h.w().WatchedForTesting(), IsEmpty());
  }

  MkDirs(dir.Join("backup/season1"));
  Rename(dir.Join("backup"), folder);
  EXPECT_TRUE(h.Await(A(kIndexDir, folder), testsupport::Limit(10s)));
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(folder, folder + "/season1"));
  Write(folder + "/season1/new.mp4", "x");
  EXPECT_TRUE(h.Await(A(kIndex, folder + "/season1/new.mp4"), testsupport::Limit(10s)));
  EXPECT_THAT(h.Logs(), Contains("📂 目录已换成另一个，重新监控: " + folder));
  held.reset();
}

INSTANTIATE_TEST_SUITE_P(Comebacks, MissingFolderTest,
                         ::testing::Values(ComebackCase{"MissingWhenAdded", true},
                                           ComebackCase{"DeletedUnseenThenRefreshed", false}),
                         [](const auto& info) { return info.param.name; });

// A folder that goes is no longer watched at its old tree; when it comes
// back it is watched again.
TEST(WatcherTest, FolderThatGoesAndComesBack) {
  testsupport::TempDir dir;
  const std::string folder = dir.Join("videos");
  MkDirs(folder + "/sub");
  Harness h({folder});
  ASSERT_TRUE(RemoveAll(folder));
  ASSERT_TRUE(h.w().RefreshFolder(folder));
  EXPECT_THAT(h.w().WatchedForTesting(), IsEmpty());
  EXPECT_THAT(h.Logs(), Contains("📂 目录已不存在，停止监控: " + folder));
  MkDirs(folder + "/sub2");
  ASSERT_TRUE(h.w().RefreshFolder(folder));
  EXPECT_THAT(h.w().WatchedForTesting(), ElementsAre(folder, folder + "/sub2"));
  ASSERT_TRUE(h.w().RefreshFolder(dir.Join("never")));  // not registered: nothing
  EXPECT_THAT(h.w().FoldersForTesting(), ElementsAre(folder));
}

// 10,000 new files fill the kernel's queue before the loop reads it: the
// overflow gives one rescan of each folder and no more.
TEST(WatcherTest, BurstThatOverflowsGivesExactlyOneRescanPerFolder) {
  auto limit = ReadFile("/proc/sys/fs/inotify/max_queued_events");
  ASSERT_TRUE(limit);
  // Two records per file (create, write): enough files to overflow the queue.
  const int files = std::max(10000, std::stoi(*limit) / 2 + 1000);
  ASSERT_LE(files, 200000) << "queue too large to overflow in a test";
  testsupport::TempDir dir, other;
  Harness h({dir.path(), other.path()}, {.Debounce = 2s, .StabilityCheck = 50ms});
  for (int i = 0; i < files; ++i) Write(dir.Join("f" + std::to_string(i) + ".mp4"), "x");
  h.Start();
  std::vector<Action> rescans;
  size_t indexed = 0;
  auto deadline = Steady::now() + 60s;
  // Until the timers of the files seen have run.
  while (Steady::now() < deadline) {
    auto a = h.Next(3s);
    if (!a) break;
    if (a->Kind == kRescan) rescans.push_back(*a);
    if (a->Kind == kIndex) ++indexed;
  }
  EXPECT_THAT(rescans, ElementsAre(A(kRescan, dir.path()), A(kRescan, other.path())));
  EXPECT_THAT(h.Logs(), Contains(HasSubstr("⚠️  文件监控出错 inotify 事件队列溢出")));
  EXPECT_GT(indexed, 0u);
  EXPECT_LT(indexed, static_cast<size_t>(files));
}

TEST(WatcherConcurrencyTest, CloseWithTimersPendingLeavesNothingAfterIt) {
  testsupport::TempDir dir;
  for (int i = 0; i < 20; ++i) MkDirs(dir.Join("d" + std::to_string(i)));
  SimulatedClock clock;
  Harness h({dir.path()}, {.Debounce = kQuiet, .Rescan = 5ms, .StabilityCheck = kCheck}, clock);
  h.Start();
  std::jthread drain([&](std::stop_token stop) {
    while (h.w().Actions().Pop(stop)) {
    }
  });
  auto file = [&](int i) { return dir.Join("f" + std::to_string(i) + ".mp4"); };
  for (int i = 0; i < 100; ++i) Write(file(i), "x");
  ASSERT_TRUE(Armed(clock, 200));
  clock.Advance(kQuiet);
  ASSERT_TRUE(Armed(clock, 300));  // their stability checks are pending
  for (int i = 100; i < 200; ++i) Write(file(i), "x");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::rmdir(dir.Join("d" + std::to_string(i)).c_str()), 0);
  ASSERT_TRUE(Armed(clock, 520));  // file and directory timers pending too
  h.Stop();                        // Close, then join the loop
  drain.request_stop();
  drain.join();
  size_t queued = h.w().Actions().Size();
  size_t logged = h.Logs().size();
  // Were a stability check still to run, it would see these and log a skip.
  for (int i = 0; i < 200; ++i) Append(file(i), "changed");
  clock.Advance(kQuiet + kCheck);  // every timer armed is due
  EXPECT_FALSE(h.AwaitMoreLogsThan(logged, 500ms)) << ::testing::PrintToString(h.Logs());
  EXPECT_EQ(h.w().Actions().Size(), queued);
  h.w().Close();  // twice is fine
}

TEST(WatcherConcurrencyTest, FoldersChangeWhileEventsFlow) {
  testsupport::TempDir dir;
  for (int i = 0; i < 4; ++i) MkDirs(dir.Join("f" + std::to_string(i) + "/sub"));
  Harness h({}, {.Debounce = 20ms, .Rescan = 10ms, .StabilityCheck = 10ms});
  h.Start();
  std::jthread drain([&](std::stop_token stop) {
    while (h.w().Actions().Pop(stop)) {
    }
  });
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      std::string sub = dir.Join("f" + std::to_string(i % 4) + "/sub");
      Write(sub + "/a.mp4", std::to_string(i));
      std::string d = dir.Join("f" + std::to_string(i % 4) + "/d");
      ::mkdir(d.c_str(), 0755);
      ::rmdir(d.c_str());
    }
  });
  std::vector<std::jthread> registrars;
  for (int t = 0; t < 2; ++t) {
    registrars.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string f = dir.Join("f" + std::to_string((i + t) % 4));
        EXPECT_TRUE(h.w().AddFolder(f));
        EXPECT_TRUE(h.w().RemoveFolder(f));
      }
    });
  }
  registrars.clear();
  h.Stop();
  writer.request_stop();
  writer.join();
  drain.request_stop();
}

}  // namespace
}  // namespace tavik::watcher
