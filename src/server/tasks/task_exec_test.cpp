/*
 * Drives a real task runner and indexer through ExecRig and checks what tasks leave behind: their
 * views, their own log lines, the service log, history records and catalogue rows. A test sets up
 * a rig, submits tasks and waits with Finish for a final state. That state can show before the
 * last log lines and follow-up submissions are made, so tests call Barrier before reading those.
 * To catch a task midway, a test holds the transcription service; to keep source generation
 * queued, it shuts the idle window.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "server/tasks/task_exec_test_support.h"

namespace tavik::server {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ExecRig;
using testing::Exists;
using testing::Place;
using testing::PlaceSpeech;

std::vector<std::string> IDs(const std::vector<TaskView>& views) {
  std::vector<std::string> ids;
  for (const TaskView& v : views) ids.push_back(v.id);
  return ids;
}

// An idle window that shuts now out, so that automatic source generation
// stays queued where the test can see it.
std::string WindowExcludingNow() {
  // Local time in the current zone, because the rig's manual clock is given that zone and starts
  // at the system time; the window is then shut for the runner as well.
  const auto local = date::make_zoned(date::current_zone(), std::chrono::system_clock::now()).get_local_time();
  const auto day = date::floor<date::days>(local);
  const int hour = static_cast<int>(date::hh_mm_ss(local - day).hours().count());
  // At 23:15 the hour is 23 and the window becomes 01:00-02:00; at 21:15 it is 23:00-00:00. The
  // modulo keeps both ends within 0 to 23. Starting two hours on leaves more than one hour before
  // the window opens, so a test that runs across the turn of the hour still finds it shut.
  return Sprintf("%02d:00-%02d:00", (hour + 2) % 24, (hour + 3) % 24);
}

TEST(TaskExecTest, FileTaskIndexesWithTheIndexersOwnGridAndSkipsWhenUnchanged) {
  ExecRig rig;
  rig.Set([](config::Config& c) { c.FrameInterval = 0.1; });  // the `index` command's setting only
  const std::string video = Place(testsupport::TestVideo({.seconds = 6}), rig.folder, "a.mp4");

  const std::string first = rig.runner->SubmitFile(rig.folder, video, true).ID;
  auto done = rig.Finish(first);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done") << done->error;
  EXPECT_EQ(done->progress.total, 1);
  EXPECT_EQ(done->progress.done, 1);
  EXPECT_EQ(done->progress.current_file, "a.mp4");
  // Finish returns as soon as the state is final, while the completion line may still be on its
  // way. The barrier task runs only after the worker has returned from this one, so both lines can
  // be looked up at once.
  rig.Barrier();
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] 开始索引 %s", first, rig.folder)));
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] 文件索引完成: a.mp4", first)));
  // 2 s x 20 frames per grid: one shot for 6 s; 0.1 s would have made three.
  auto catalogue = rig.Catalogue();
  ASSERT_TRUE(catalogue);
  auto v = catalogue->GetVideoByPath(video);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(catalogue->ShotsOf(v->ID)->size(), 1u);

  // The same unchanged file again: the task still ends done, but the video counts under skipped
  // and not under done, so the two counters together tell a real run from a skipped one.
  const std::string again = rig.runner->SubmitFile(rig.folder, video, true).ID;
  auto skipped = rig.Finish(again);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->state, "done");
  EXPECT_EQ(skipped->progress.skipped, 1);
  EXPECT_EQ(skipped->progress.done, 0);
  // A file task queues no folder-wide source generation of its own.
  EXPECT_THAT(rig.OfKind("describe"), IsEmpty());
  // The record is written just after the state turns final.
  ASSERT_TRUE(testing::Eventually([&] { return rig.hist->Get(again).has_value(); }));
  EXPECT_EQ(rig.hist->Get(again)->Skipped, 1);
}

TEST(TaskExecTest, AutomaticSourceGenerationFollowsIndexingOnlyWhenOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    // A fresh rig for each setting, so that videos indexed and tasks queued with the setting on
    // cannot be counted in the pass with it off.
    ExecRig rig;
    rig.Set([&](config::Config& c) {
      c.AutoDescribe = on;
      c.DescribeIdleWindow = WindowExcludingNow();
    });
    const std::string a = PlaceSpeech(rig.folder, "a.mp4", "first video");
    ASSERT_EQ(rig.Finish(rig.runner->SubmitFile(rig.folder, a, true).ID)->state, "done");
    // Read straight after Finish, with no Barrier: the size of one expected below relies on the
    // file task submitting its source generation before its own state turns final. The folder
    // run's follow-ups come later and do need the Barrier.
    const std::vector<TaskView> after_file = rig.OfKind("describe");
    PlaceSpeech(rig.folder, "b.mp4", "second video");
    rig.IndexFolder();
    rig.Barrier();
    const std::vector<TaskView> after_folder = rig.OfKind("describe");
    if (!on) {
      EXPECT_THAT(after_folder, IsEmpty());
      continue;
    }
    // One per indexed video of the file task; then the folder's pending
    // videos, of which a merges into its queued task.
    ASSERT_EQ(after_file.size(), 1u);
    EXPECT_EQ(after_file[0].target, "a.mp4");
    EXPECT_EQ(after_file[0].video_id.size(), 64u);
    ASSERT_EQ(after_folder.size(), 2u);
    // The same task id as before shows that the folder's pass joined the queued task for a.mp4 and
    // did not replace it; only b.mp4 adds a new one, which makes two.
    EXPECT_EQ(after_folder[0].id, after_file[0].id);
    EXPECT_EQ(after_folder[1].target, "b.mp4");
    for (const TaskView& d : after_folder) EXPECT_EQ(d.state, "queued");
  }
}

TEST(TaskExecTest, FolderTaskShowsCountersWhenItEndsAndWarnsOfMissingEnginesInTheServiceLogOnly) {
  ExecRig rig;
  // The rig's text engine factory reads this flag when it is called, so it has to be set before a
  // task asks for the engine.
  rig.fail_text = true;
  PlaceSpeech(rig.folder, "a.mp4", "first video");
  PlaceSpeech(rig.folder, "b.mp4", "second video");
  rig.speech.Hold();
  const std::string id = rig.runner->SubmitFolder(rig.folder, true).ID;
  // Once a request has arrived and is being held, the folder task must be in the middle of a
  // transcription, so the view taken next is sure to show a running task. Release has to come
  // before Finish, which would otherwise wait out its limit.
  ASSERT_TRUE(rig.speech.WaitArrived(1));
  const TaskView running = *rig.View(id);
  EXPECT_EQ(running.state, "running");
  // Two videos are waiting, yet the counters of a folder task stay at zero while it runs; the
  // totals are filled in only at its end.
  EXPECT_EQ(running.progress.total, 0);
  EXPECT_EQ(running.progress.done, 0);
  rig.speech.Release();

  const TaskView done = *rig.Finish(id);
  EXPECT_EQ(done.state, "done") << done.error;
  EXPECT_EQ(done.progress.total, 2);
  EXPECT_EQ(done.progress.done, 2);
  EXPECT_EQ(done.progress.current_file, "b.mp4");  // the last by path
  rig.Barrier();
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] 完成：共 2，完成 2，跳过 0，失败 0", id)));
  const std::string warning = Sprintf("[task %s] ⚠️  语义搜索不可用: text engine broken（自动改用关键词搜索）", id);
  EXPECT_TRUE(rig.Logged(warning));
  // The warning goes to the service log under the task's id but must stay out of the log kept with
  // the task itself.
  for (const std::string& line : rig.runner->LogsForTesting(id)) EXPECT_EQ(line.find("语义搜索不可用"), std::string::npos);
  // The rig's multimodal and clip factories return a null engine without an error, unlike the
  // failing text factory. An engine that is merely absent gives no warning.
  EXPECT_FALSE(rig.LoggedPrefix(Sprintf("[task %s] ⚠️  统一多模态", id)));
  EXPECT_FALSE(rig.LoggedPrefix(Sprintf("[task %s] ⚠️  以图搜图", id)));
}

TEST(TaskExecTest, RescanPrunesVanishedFilesAndForgetsTheirTasks) {
  ExecRig rig;
  std::vector<std::string> videos;
  for (const char* words : {"one", "two", "three", "four"}) {
    videos.push_back(PlaceSpeech(rig.folder, std::string(words) + ".mp4", std::string("number ") + words));
  }
  rig.IndexFolder();
  std::vector<std::string> gone_tasks;
  for (int i = 0; i < 3; ++i) {
    // IndexFolder has already indexed these videos, so the task has an unchanged file to look at
    // and ends done. The file is deleted only after that, which leaves a finished task and an
    // index entry for a path that no longer exists.
    gone_tasks.push_back(rig.runner->SubmitFile(rig.folder, videos[i], true).ID);
    ASSERT_EQ(rig.Finish(gone_tasks.back())->state, "done") << rig.View(gone_tasks.back())->error;
    std::filesystem::remove(videos[i]);
  }
  const std::string kept = rig.runner->SubmitFile(rig.folder, videos[3], true).ID;
  ASSERT_EQ(rig.Finish(kept)->state, "done");

  const std::string rescan = rig.runner->SubmitRescan(rig.folder, true).ID;
  const TaskView done = *rig.Finish(rescan);
  EXPECT_EQ(done.state, "done") << done.error;
  // Three of the four files were deleted, so the rescan reports 3; the fourth file and its task
  // must survive.
  EXPECT_THAT(rig.runner->LogsForTesting(rescan), Contains("🗑  已清理 3 条消失文件的索引与关联任务"));
  const std::vector<std::string> listed = IDs(rig.runner->ViewsForTesting());
  for (const std::string& id : gone_tasks) {
    EXPECT_THAT(listed, Not(Contains(id)));
    EXPECT_FALSE(rig.hist->Get(id)) << id;  // nor in the history
  }
  EXPECT_THAT(listed, Contains(kept));
}

// A task that fails says so in the service log, with the reason: a rescan
// at start-up that cannot build its transcriber is otherwise seen only to
// begin.
TEST(TaskExecTest, AFailedTaskLogsItsReason) {
  ExecRig rig;
  PlaceSpeech(rig.folder, "a.mp4", "first video");
  const std::string ghost = rig.runner->SubmitFile(rig.folder, rig.folder + "/ghost.mp4", true).ID;
  const TaskView g = *rig.Finish(ghost);
  ASSERT_EQ(g.state, "failed");

  // A path inside the rig's temporary folder that is never created, so the transcriber cannot be
  // found there whatever is installed on the machine.
  const std::string missing = rig.folder + "/no-such-sherpa-onnx";
  rig.Set([&](config::Config& c) {
    c.ASRBackend = "local";
    c.ASREngine = "sherpa-cli";
    c.ASRBin = missing;
  });
  const std::string rescan = rig.runner->SubmitRescan(rig.folder, true).ID;
  const TaskView v = *rig.Finish(rescan);
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.error, "asr: sherpa-onnx 转写器不可用: " + missing + "（运行 tavik doctor --fix）");
  rig.Barrier();
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] ❌ %s", ghost, g.error)));
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] 开始索引 %s", rescan, rig.folder)));
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] ❌ %s", rescan, v.error)));
  // The failed rescan logs its start and its reason, but no summary line with counters.
  EXPECT_FALSE(rig.LoggedPrefix(Sprintf("[task %s] 完成", rescan)));
}

TEST(TaskExecTest, RemovalsEndDoneAndForgetTheTasksOfWhatTheyRemoved) {
  ExecRig rig;
  const std::string top = PlaceSpeech(rig.folder, "top.mp4", "top video");
  std::vector<std::string> sub;
  for (const char* words : {"x", "y", "z"}) {
    sub.push_back(PlaceSpeech(rig.folder, std::string("sub/") + words + ".mp4", std::string("letter ") + words));
  }
  rig.IndexFolder();
  const std::string sub_file = rig.runner->SubmitFile(rig.folder, sub[0], true).ID;
  ASSERT_EQ(rig.Finish(sub_file)->state, "done");
  const std::string ghost = rig.folder + "/ghost.mp4";
  // The file was never placed, so this task fails. It gives the first case below a task to forget
  // although the catalogue has no row for the path.
  const std::string ghost_file = rig.runner->SubmitFile(rig.folder, ghost, true).ID;
  EXPECT_EQ(rig.Finish(ghost_file)->state, "failed");

  // `line` is a format string that takes the id of the removal task. An empty `forgotten` means
  // that the case has no earlier task to check.
  struct Case {
    const char* name;
    std::string kind, path, line;
    std::string forgotten;  // a task of the removed path
  };
  const Case cases[] = {
      {"never indexed", "remove", ghost, "[task %s] 索引中无此文件（可能未索引过），已清理关联任务: ghost.mp4", ghost_file},
      {"directory of three", "remove_dir", rig.folder + "/sub", "[task %s] 已移除目录索引与关联任务: sub（共清理 3 个视频）",
       sub_file},
      {"indexed file", "remove", top, "[task %s] 已移除索引与关联任务: top.mp4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.kind == "remove" ? rig.runner->SubmitRemove(rig.folder, c.path).ID
                                              : rig.runner->SubmitRemoveDir(rig.folder, c.path).ID;
    const TaskView v = *rig.Finish(id);
    EXPECT_EQ(v.state, "done") << v.error;
    // Removals do not use the progress counters; the number of videos removed appears only in the
    // log line.
    EXPECT_EQ(v.progress.total, 0);
    rig.Barrier();
    EXPECT_TRUE(rig.Logged(Sprintf(c.line, id)));
    if (!c.forgotten.empty()) {
      EXPECT_FALSE(rig.View(c.forgotten)) << c.forgotten;
      EXPECT_FALSE(rig.hist->Get(c.forgotten));
    }
  }
  auto catalogue = rig.Catalogue();
  ASSERT_TRUE(catalogue);
  // The folder run indexed four videos: the directory case removes three, the last case removes
  // top.mp4, and the ghost had no row. Nothing may be left over.
  EXPECT_THAT(*catalogue->ListVideos(), IsEmpty());
}

// The frames root is a link, so the removal fails after the catalogue rows
// went: the task says so, and the tasks of the path and, by its id alone,
// of the video are forgotten all the same.
TEST(TaskExecTest, ARemovalThatFailsAfterTheRowsWentForgetsTheTasksOfThePathAndItsVideo) {
  ExecRig rig;
  rig.Set([](config::Config& c) { c.DescribeIdleWindow = WindowExcludingNow(); });
  const std::string video = PlaceSpeech(rig.folder, "a.mp4", "first video");
  const std::string file_task = rig.runner->SubmitFile(rig.folder, video, true).ID;
  ASSERT_EQ(rig.Finish(file_task)->state, "done");
  std::string id;
  {
    // The block closes this catalogue handle before the removal runs; only the video id is carried
    // out of it.
    auto catalogue = rig.Catalogue();
    ASSERT_TRUE(catalogue);
    id = catalogue->GetVideoByPath(video)->ID;
  }
  // Waiting for the idle window, under a name that is not the file's.
  const std::string describe = rig.runner->SubmitDescribeVideoBestEffort(rig.folder, id, "renamed.mp4").ID;
  ASSERT_EQ(rig.State(describe), "queued");
  const std::string frames = db::FramesDir(rig.folder);
  const std::string elsewhere = rig.folder + "/elsewhere";
  // Either branch leaves a real directory at `elsewhere` and nothing at the frames path. The
  // second matters because creating the link fails if something already exists there.
  if (Exists(frames)) {
    std::filesystem::rename(frames, elsewhere);
  } else {
    std::filesystem::create_directories(elsewhere);
  }
  std::filesystem::create_directory_symlink(elsewhere, frames);

  const std::string removal = rig.runner->SubmitRemove(rig.folder, video).ID;
  const TaskView v = *rig.Finish(removal);
  EXPECT_EQ(v.state, "failed");
  EXPECT_EQ(v.error, "帧目录不是普通目录: " + frames);
  EXPECT_FALSE(rig.View(file_task));
  EXPECT_FALSE(rig.hist->Get(file_task));
  EXPECT_FALSE(rig.View(describe));
  auto catalogue = rig.Catalogue();
  ASSERT_TRUE(catalogue);
  EXPECT_THAT(*catalogue->ListVideos(), IsEmpty());
}

TEST(TaskExecTest, PurgedRunningFileTaskEndsWithoutARecord) {
  ExecRig rig;
  const std::string video = PlaceSpeech(rig.folder, "a.mp4", "first video");
  rig.speech.Hold();
  const std::string id = rig.runner->SubmitFile(rig.folder, video, true).ID;
  ASSERT_TRUE(rig.speech.WaitArrived(1));
  // The purge names the file by path, with no video id, while the transcription is held, so the
  // task cannot finish first. A running task is not cut off: it stays listed and disappears when
  // it ends.
  rig.runner->PurgeTasksForFile(rig.folder, video, "");
  EXPECT_EQ(rig.State(id), "running");  // listed until it ends
  rig.speech.Release();
  ASSERT_TRUE(testing::Eventually([&] { return !rig.View(id); }, std::chrono::seconds(120)));
  ASSERT_TRUE(rig.Idle());
  EXPECT_FALSE(rig.hist->Get(id));
  EXPECT_THAT(rig.runner->Views(""), IsEmpty());
}

TEST(TaskExecTest, PluginKindsRunTheirRunnerAndKeepTheLast200LogLines) {
  ExecRig rig;
  // Plugin folders are the plugin's: no registration applies to them.
  rig.runner->SetFolderRegistered([](const std::string&) { return false; });
  rig.runner->RegisterTask("spam", false,
                           [](const Context&, const std::string& folder, const std::string& path,
                              const std::string& target, const plugin::TaskLog& log) -> Result<void> {
                             for (int i = 1; i <= 250; ++i) log(Sprintf("line %d", i));
                             if (target == "fail") return Fail(Sprintf("plugin failed on %s%s", folder, path));
                             return {};
                           });
  // The kind is known but has no runner, so a task of it is accepted and then fails with the
  // refusal checked below.
  rig.runner->RegisterTask("off", false, nullptr);  // an inactive plugin's kind
  const auto submit = [&](std::string kind, std::string target) {
    Task t;
    t.Kind = std::move(kind);
    t.Folder = "adsync";
    t.Path = "/p";
    t.Target = std::move(target);
    t.State = std::string(kStateQueued);
    return rig.runner->Submit(std::move(t)).ID;
  };

  const std::string ok = submit("spam", "x");
  const TaskView done = *rig.Finish(ok);
  EXPECT_EQ(done.state, "done");
  const std::vector<std::string> kept = rig.runner->LogsForTesting(ok);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.front(), "line 51");
  EXPECT_EQ(kept.back(), "line 250");
  ASSERT_TRUE(done.logs_tail);
  EXPECT_EQ(done.logs_tail->size(), 20u);
  // The limit applies only to the log kept with the task; the service log receives every one of
  // the 250 lines, including the 50 dropped there.
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(rig.Logged(Sprintf("[task %s] line %d", ok, i))) << i;

  const std::string bad = submit("spam", "fail");
  EXPECT_EQ(rig.Finish(bad)->error, "plugin failed on adsync/p");
  const std::string off = submit("off", "");
  const std::string refusal = "任务类型 off 未注册（对应插件已停用；在 daemon.toml [plugins] 移出 disabled 后重启即可重试）";
  EXPECT_EQ(rig.Finish(off)->error, refusal);
  // With no folder registered, the barrier's own removal fails here. That does no harm, since
  // Barrier asks only that its task reaches an end and still has a view.
  rig.Barrier();
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] ❌ %s", off, refusal)));
}

TEST(TaskExecTest, BuiltInKindsOfAnUnregisteredFolderFailAndCreateNothing) {
  ExecRig rig;
  const std::string video = PlaceSpeech(rig.folder, "a.mp4", "first video");
  rig.runner->SetFolderRegistered([](const std::string&) { return false; });
  const std::string message = Sprintf("folder 未注册: %s（先用 index_folder 注册）", rig.folder);
  struct Case {
    const char* kind;
    // A callable, so that each task is submitted in its own turn of the loop, after the one before
    // it has failed, and cannot merge with or wait behind another case.
    std::function<TaskSnapshot()> submit;
  };
  const Case cases[] = {
      {"folder", [&] { return rig.runner->SubmitFolder(rig.folder, true); }},
      {"rescan", [&] { return rig.runner->SubmitRescan(rig.folder, true); }},
      {"file", [&] { return rig.runner->SubmitFile(rig.folder, video, true); }},
      {"remove", [&] { return rig.runner->SubmitRemove(rig.folder, video); }},
      {"remove_dir", [&] { return rig.runner->SubmitRemoveDir(rig.folder, rig.folder + "/sub"); }},
      {"describe", [&] { return rig.runner->SubmitDescribeVideo(rig.folder, std::string(64, 'a'), true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const TaskView v = *rig.Finish(c.submit().ID);
    EXPECT_EQ(v.state, "failed");
    EXPECT_EQ(v.error, message);
  }
  // The rig keeps its history in a separate temporary directory, so an index directory in the
  // folder could only come from one of the refused tasks.
  EXPECT_FALSE(Exists(rig.folder + "/.tavik"));
}

}  // namespace
}  // namespace tavik::server
