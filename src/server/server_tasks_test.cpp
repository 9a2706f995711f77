/*
 * Drives task submission through a complete Server. The first three tests replace the runner's
 * executor with a scripted one, so no indexing happens and the tests decide when a task ends; they
 * check IDs, settings wake-ups and shut-down. The later ones let real tasks run against a fake
 * transcriber and a fake text engine, and change the folder between its registration and the
 * rescan. Fakes and stores are declared before the Server that uses them, so they are destroyed
 * after it.
 */
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "history/store.h"
#include "server/server.h"
#include "server/tasks/task_exec_test_support.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ScriptedExecutor;

TEST(ServerTaskTest, SubmissionsBuildTheirTasksAndContinueTheHistory) {
  testsupport::TempDir dir;
  auto store = history::Store::Open(dir.Join("history.db")).value();
  history::Record old;
  // The highest recorded number sets where new IDs go on: after 41 the first submission must be
  // t42.
  old.Seq = 41;
  old.ID = "t41";
  old.Kind = "folder";
  old.State = "done";
  ASSERT_TRUE(store->Add(old).has_value());

  ScriptedExecutor exec;  // outlives the Server's runner
  auto s = Server::New(config::Config{}, nullptr, {WithHistoryStore(store.get())});
  s->Tasks().SetExecutorForTesting(exec.Func(s->Tasks().GetClock()));
  // Keeps the runner occupied, so the submissions that follow are still queued when their states
  // are checked.
  exec.Hold("/busy");
  ASSERT_EQ(s->Tasks().SubmitFolder("/busy", false).ID, "t42");
  ASSERT_TRUE(exec.WaitStarted(1));

  struct Case {
    TaskSnapshot snap;
    std::string kind, path;
    bool no_vlm, manual;
  };
  // A braced list is evaluated from left to right, so the eight submissions run in the order
  // written and must get t43 to t50.
  const Case cases[] = {
      {s->Tasks().SubmitFolder("/a", true), "folder", "", true, false},
      {s->Tasks().SubmitFolderManual("/b", false), "folder", "", false, true},
      {s->Tasks().SubmitRescan("/a", false), "rescan", "", false, false},
      {s->Tasks().SubmitRescanManual("/b", true), "rescan", "", true, true},
      {s->Tasks().SubmitFile("/a", "/a/x.mp4", true), "file", "/a/x.mp4", true, false},
      {s->Tasks().SubmitFileManual("/a", "/a/y.mp4", false), "file", "/a/y.mp4", false, true},
      {s->Tasks().SubmitRemove("/a", "/a/z.mp4"), "remove", "/a/z.mp4", false, false},
      {s->Tasks().SubmitRemoveDir("/a", "/a/sub"), "remove_dir", "/a/sub", false, false},
  };
  int seq = 43;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.snap.ID);
    EXPECT_EQ(c.snap.ID, Sprintf("t%d", seq++));
    EXPECT_EQ(c.snap.State, "queued");
    EXPECT_EQ(c.snap.NoVLM, c.no_vlm);
    // Kind, path and the manual flag are checked on the runner's view of the task, not on the
    // snapshot the submission returned.
    const TaskView v = *s->Tasks().ViewForTesting(c.snap.ID);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.folder, c.snap.Folder);
    EXPECT_EQ(v.path, c.path);
    EXPECT_EQ(v.manual, c.manual);
  }
  exec.Release("/busy");
  // Nine is the held task plus the eight cases.
  ASSERT_TRUE(exec.WaitFinished(9));
  s->Close();
}

// The runner's clock is the system's here: the window is put two hours
// ahead of the local time, so that it is closed now.
TEST(ServerTaskTest, UpdateConfigReleasesParkedTasksAtOnce) {
  ScriptedExecutor exec;
  auto s = Server::New(config::Config{}, nullptr);
  TaskRunner& runner = s->Tasks();
  runner.SetExecutorForTesting(exec.Func(runner.GetClock()));
  const date::zoned_seconds local(runner.GetClock().Zone(), date::floor<std::chrono::seconds>(runner.GetClock().Now()));
  // Local time less its own midnight, cut to whole hours: 22:15:30 gives 22.
  const auto hour = date::floor<std::chrono::hours>(local.get_local_time() - date::floor<date::days>(local.get_local_time()));
  const int h = static_cast<int>(hour.count());
  // The modulo carries the window past midnight: at 22:15 it becomes 00:00-01:00. Starting two
  // hours on, not one, leaves more than an hour before it opens, so the test cannot run into it.
  const std::string closed = Sprintf("%02d:00-%02d:00", (h + 2) % 24, (h + 3) % 24);
  s->Settings().Update([&](config::Config& c) { c.DescribeIdleWindow = closed; });

  const std::string id = runner.Submit(testing::Rig::DescribeTask("/v", "vid")).ID;
  // The task must be seen parked before the window is lifted. Otherwise the worker might first
  // judge it under the new settings, and the test would pass without any wake-up.
  ASSERT_TRUE(Eventually([&] { return runner.ViewForTesting(id)->waiting_idle; }));
  // Without the wake-up the worker would look again only after its 30 s
  // timer.
  s->Settings().Update([](config::Config& c) { c.DescribeIdleWindow = ""; });
  // The wake-up comes from the change callback that Server::Build installs, which calls
  // NotifyConfigChanged on the runner.
  ASSERT_TRUE(exec.WaitStarted(1));
  s->Close();
}

TEST(ServerTaskTest, CloseFailsQueuedTasksAndLaterSubmissions) {
  ScriptedExecutor exec;
  auto s = Server::New(config::Config{}, nullptr);
  s->Tasks().SetExecutorForTesting(exec.Func(s->Tasks().GetClock()));
  // The hold on /busy is never released in this test, so the running task has to be able to end by
  // cancellation when Close comes.
  exec.SetCancellable(true);
  exec.Hold("/busy");
  (void)s->Tasks().SubmitFolder("/busy", false);
  ASSERT_TRUE(exec.WaitStarted(1));
  const TaskSnapshot queued = s->Tasks().SubmitFile("/a", "/a/x.mp4", false);
  s->Close();
  // The two error texts tell the cases apart: this one is for a task that was queued when the
  // service closed, the one below for a submission made afterwards, which still gets an ID and a
  // view but is failed from the start.
  EXPECT_EQ(s->Tasks().ViewForTesting(queued.ID)->error, "服务关闭，任务未执行");
  const TaskSnapshot late = s->Tasks().SubmitRescan("/a", false);
  EXPECT_EQ(late.State, "failed");
  EXPECT_EQ(s->Tasks().ViewForTesting(late.ID)->error, "服务已关闭");
}

// Settings that transcribe through `speech` and embed nothing.
config::Config SpeechOnly(const testing::Transcriber& speech) {
  config::Config cfg;
  cfg.ASRBackend = "openai";
  // Sends transcription to the test's own server, so a test can stall an indexing task in the
  // middle with Hold and let it go on with Release.
  cfg.ASRBaseURL = speech.URL();
  cfg.ASRModel = "whisper-1";
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  return cfg;
}

// A fake text engine and no picture or multimodal engine.
std::unique_ptr<EngineCache> QuietEngines(testing::Journal& journal) {
  // The text factory keeps a reference to the journal, which must therefore outlive the cache. A
  // null engine inside a successful Result means switched off, not failed.
  return EngineCache::ForTesting(
      {.text = [&](const config::Config&) -> Result<std::unique_ptr<embedding::Embedder>> {
         return std::make_unique<testing::FakeText>(journal, "fake-text");
       },
       .clip = [](const config::Config&) -> Result<std::unique_ptr<embedding::VisualEmbedder>> { return nullptr; },
       .multimodal = [](const config::Config&) -> Result<std::unique_ptr<embedding::MultimodalEmbedder>> {
         return nullptr;
       }},
      SystemClock());
}

TEST(TaskExecServerTest, QueuedRescanAfterDetachWithIndexRemovalFailsAndLeavesNoIndex) {
  testing::Transcriber speech;
  testing::Journal journal;
  const config::Config cfg = SpeechOnly(speech);
  auto engines = QuietEngines(journal);
  testsupport::TempDir a_dir, b_dir;
  testing::PlaceSpeech(a_dir.path(), "a.mp4", "first video");
  testing::PlaceSpeech(b_dir.path(), "b.mp4", "second video");
  auto s = Server::NewForTesting(cfg, nullptr, {}, std::move(engines));
  const std::string a = s->GetFolders().Attach(a_dir.path()).folder;
  const std::string b = s->GetFolders().Attach(b_dir.path()).folder;
  ASSERT_TRUE(testing::Exists(b + "/.tavik/index.db"));

  speech.Hold();
  const std::string busy = s->Tasks().SubmitFolder(a, true).ID;
  // Only once the request has arrived is the first folder's task surely running, so that the
  // rescan submitted next waits behind it while its folder is detached.
  ASSERT_TRUE(speech.WaitArrived(1));
  const std::string rescan = s->Tasks().SubmitRescan(b, true).ID;
  const Detached detached = s->GetFolders().Detach(b, true);
  ASSERT_TRUE(detached.found);
  ASSERT_FALSE(detached.error) << detached.error->message();
  speech.Release();

  ASSERT_TRUE(testing::Eventually(
      [&] {
        auto v = s->Tasks().ViewForTesting(rescan);
        return v && v->state == kStateFailed;
      },
      std::chrono::seconds(120)));
  // The registration is judged when the task starts, not when it is submitted: the folder was
  // still registered at submission.
  EXPECT_EQ(s->Tasks().ViewForTesting(rescan)->error, Sprintf("folder 未注册: %s（先用 index_folder 注册）", b));
  // A rescan that opened the catalogue again would have made this directory anew.
  EXPECT_FALSE(testing::Exists(b + "/.tavik"));
  ASSERT_TRUE(testing::Eventually([&] { return s->Tasks().ViewForTesting(busy)->state == kStateDone; },
                                  std::chrono::seconds(120)));
  s->Close();
}


// What stands at a registered folder's path after it changed, and whether a
// rescan indexes it: the folder's own directory that lost its index, or one
// made anew with something in it, is the folder; an empty directory in its
// place, as a bare mount point is, is not, and nothing is made in it.
struct ReplacedRootCase {
  std::string name;
  bool on_a_disk;  // the folder is a mount point with a file system of its own bound on it
  // Changes what stands at `folder`; an empty text, or why it cannot here.
  std::function<std::string(const std::string& folder, const std::string& scratch)> change;
  bool indexed;
};

class ReplacedRootTest : public ::testing::TestWithParam<ReplacedRootCase> {};

TEST_P(ReplacedRootTest, ARescanIndexesOnlyTheFolderItself) {
  testing::Transcriber speech;
  const config::Config cfg = SpeechOnly(speech);
  testsupport::TempDir dir;
  // The error texts below are compared with this exact string, so it has to be the resolved path.
  const std::string folder = config::ResolvePath(dir.Join("videos"));
  ASSERT_TRUE(MakeDirs(folder));
  // Declared after the temporary directory and so destroyed before it: the mount is gone when the
  // tree is deleted, also when an assertion or a skip leaves the test early.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }  // nothing mounted: EINVAL
  } unmount{folder};
  if (GetParam().on_a_disk) {
    ASSERT_TRUE(MakeDirs(dir.Join("disk")));
    if (::mount(dir.Join("disk").c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "bind mounts are not permitted here: " << std::strerror(errno);
    }
  }
  testing::Journal journal;
  auto s = Server::NewForTesting(cfg, nullptr, {}, QuietEngines(journal));
  ASSERT_FALSE(s->GetFolders().Attach(folder).error);
  ASSERT_TRUE(testing::Exists(folder + "/.tavik/index.db"));
  // The change comes after Attach, so the registry still holds the catalogue it opened on the old
  // directory.
  const std::string unmet = GetParam().change(folder, dir.Join("scratch"));
  if (!unmet.empty()) GTEST_SKIP() << unmet;

  const std::string rescan = s->Tasks().SubmitRescan(folder, true).ID;
  ASSERT_TRUE(Eventually(
      [&] {
        auto v = s->Tasks().ViewForTesting(rescan);
        // Either final state ends the wait, so a wrong outcome shows up in the checks below and
        // not as a timeout.
        return v && (v->state == kStateDone || v->state == kStateFailed);
      },
      120s));
  const TaskView v = *s->Tasks().ViewForTesting(rescan);
  if (GetParam().indexed) {
    EXPECT_EQ(v.state, kStateDone) << v.error;
    EXPECT_TRUE(testing::Exists(folder + "/.tavik/index.db"));
    EXPECT_TRUE(s->GetFolders().ResolveOne(folder));
  } else {
    EXPECT_EQ(v.state, kStateFailed);
    EXPECT_EQ(v.error, "目录不存在: " + folder);
    EXPECT_FALSE(testing::Exists(folder + "/.tavik"));
    // Resolving the folder must refuse with the same text as the task, although an empty directory
    // does stand at the path.
    auto resolved = s->GetFolders().ResolveOne(folder);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), "目录不存在: " + folder);
  }
  s->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ReplacedRootTest,
    ::testing::Values(
        ReplacedRootCase{"IndexDeleted", false,
                         [](const std::string& folder, const std::string&) {
                           return RemoveAll(folder + "/.tavik") ? "" : "cannot delete the index";
                         },
                         true},
        ReplacedRootCase{"MadeAnewWithAFile", false,
                         [](const std::string& folder, const std::string& scratch) {
                           // The rename takes the index away with the old directory. The text file
                           // is no video; it only makes the new directory non-empty, the one
                           // difference from the next case.
                           return ::rename(folder.c_str(), scratch.c_str()) == 0 && MakeDirs(folder) &&
                                          WriteFile(folder + "/notes.txt", "x")
                                      ? ""
                                      : "cannot replace the folder";
                         },
                         true},
        ReplacedRootCase{"EmptyDirectoryInItsPlace", false,
                         [](const std::string& folder, const std::string& scratch) {
                           return ::rename(folder.c_str(), scratch.c_str()) == 0 && MakeDirs(folder)
                                      ? ""
                                      : "cannot replace the folder";
                         },
                         false},
        ReplacedRootCase{"DiskUnmounted", true,
                         [](const std::string& folder, const std::string&) {
                           // A lazy unmount succeeds even while the catalogue on the mount is
                           // open. What remains is the empty directory made before mounting, as
                           // the index was written to the disk side.
                           return ::umount2(folder.c_str(), MNT_DETACH) == 0 ? "" : "cannot unmount";
                         },
                         false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::server
