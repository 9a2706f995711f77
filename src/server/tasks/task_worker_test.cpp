/*
 * Drives the task runner through a Rig, whose clock the tests set by hand and whose executor
 * records each start and can hold a task until it is released. Most tests first park a describe
 * task outside the idle window, then change one thing, such as the time, the window, a manual
 * request or a shutdown, and look at what starts and in which order. The worker runs on its own,
 * so a test must wait for a state, a start or an armed timer before it moves the clock or reads a
 * result.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Eventually;
using testing::OccupyWorker;
using testing::Rig;
using testing::RigOptions;

// Reads the view's log tail, so at most the last 20 lines; an unknown task and an empty log both
// give an empty list.
std::vector<std::string> TaskLog(const Rig& rig, const std::string& id) {
  auto v = rig.runner->ViewForTesting(id);
  if (!v || !v->logs_tail) return {};
  return *v->logs_tail;
}

// Whether a task of each kind waits outside the window, or runs.
TEST(TaskIdleRuleTest, DecidesWhoWaits) {
  struct Case {
    const char* name;
    std::string window;
    bool limit_index;
    int h, mi;
    std::string kind;
    bool manual;
    bool waits;
  };
  // The window's end is exclusive: at 05:59 a task runs, at 06:00 it waits. For file, folder and
  // rescan tasks the index limit decides, while describe tasks are held back without it. Empty or
  // unparsable windows hold nothing back.
  const Case cases[] = {
      {"describe outside", "00:00-06:00", false, 14, 0, "describe", false, true},
      {"manual describe outside", "00:00-06:00", false, 14, 0, "describe", true, false},
      {"describe inside", "00:00-06:00", false, 3, 0, "describe", false, false},
      {"describe at the end minute", "00:00-06:00", false, 6, 0, "describe", false, true},
      {"file outside, no index limit", "00:00-06:00", false, 14, 0, "file", false, false},
      {"file outside, index limit", "00:00-06:00", true, 14, 0, "file", false, true},
      {"manual file outside, index limit", "00:00-06:00", true, 14, 0, "file", true, false},
      {"file inside, index limit", "00:00-06:00", true, 5, 59, "file", false, false},
      {"folder outside, index limit", "00:00-06:00", true, 14, 0, "folder", false, true},
      {"manual folder outside, index limit", "00:00-06:00", true, 14, 0, "folder", true, false},
      {"rescan outside, index limit", "00:00-06:00", true, 14, 0, "rescan", false, true},
      {"folder outside, no index limit", "00:00-06:00", false, 14, 0, "folder", false, false},
      {"remove outside, index limit", "00:00-06:00", true, 14, 0, "remove", false, false},
      {"remove_dir outside, index limit", "00:00-06:00", true, 14, 0, "remove_dir", false, false},
      {"plugin kind outside, index limit", "00:00-06:00", true, 14, 0, "plugin_job", false, false},
      {"other kind outside, index limit", "00:00-06:00", true, 14, 0, "other", false, false},
      {"wrapping window, inside late", "22:00-07:00", true, 23, 30, "describe", false, false},
      {"wrapping window, inside early", "22:00-07:00", true, 6, 59, "describe", false, false},
      {"wrapping window, at its end", "22:00-07:00", true, 7, 0, "describe", false, true},
      {"empty window", "", true, 14, 0, "describe", false, false},
      {"equal ends", "08:00-08:00", true, 14, 0, "describe", false, false},
      {"unparsable window", "25:00-06:00", true, 14, 0, "describe", false, false},
      {"not a window at all", "night", true, 14, 0, "file", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(RigOptions{.window = c.window, .limit_index = c.limit_index, .h = c.h, .mi = c.mi});
    rig.runner->RegisterTask("plugin_job", false, nullptr);
    Task t;
    t.Kind = c.kind;
    t.Folder = "/v";
    t.Path = c.kind == "describe" ? "" : "/v/a.mp4";
    t.VideoID = c.kind == "describe" ? "vid" : "";
    t.Manual = c.manual;
    t.State = "queued";
    const std::string id = rig.runner->Submit(std::move(t)).ID;
    // The worker decides on its own time, so wait until the task is either parked or started;
    // before that, neither check below would mean anything.
    ASSERT_TRUE(Eventually([&] { return rig.Parked(id) || !rig.exec.Starts().empty(); }));
    // Checked from both sides: a waiting task is parked and has not started, a free one has
    // started and is not parked.
    EXPECT_EQ(rig.Parked(id), c.waits);
    EXPECT_EQ(rig.exec.Starts().empty(), c.waits);
  }
}

TEST(TaskIdleWindowTest, ParkedInTheAfternoonRunsJustAfterMidnight) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  // The sample clock stands at 14:00, ten hours before the window opens, as the log line below
  // shows.
  const std::string id = rig.SubmitParked("/v", "vid");
  EXPECT_THAT(TaskLog(rig, id),
              ElementsAre("⏸ 处于闲时时间窗口外（当前窗口 00:00-06:00），等待进入闲时自动执行（预计剩余 10h0m0s）"));
  // The service's line follows once the worker has let go of the task list,
  // so it may come just after the task shows as parked.
  EXPECT_TRUE(Eventually([&] { return rig.logs.Has("[task t1] 处于闲时时间窗口外（00:00-06:00），等待闲时执行"); }));
  EXPECT_TRUE(rig.runner->ViewForTesting(id)->waiting_idle);

  // While it waits the worker re-checks at least every 30 s, and no later
  // than the window's start.
  ASSERT_TRUE(rig.clock->AwaitArmed(1, 10s));
  // Ten hours remain, but NextIdleStep caps the wait at 30 s, so a clock change or a new window is
  // noticed soon.
  EXPECT_EQ(rig.clock->Armed().back(), 30s);
  // This jump runs past the 30 s timer, so the worker checks again; with 10 s left before midnight
  // it arms the shorter wait instead of the cap.
  rig.SetLocal(2024, 5, 1, 23, 59, 50);
  ASSERT_TRUE(rig.clock->AwaitArmed(2, 10s));
  EXPECT_EQ(rig.clock->Armed().back(), 10s);
  EXPECT_TRUE(rig.exec.Starts().empty());

  rig.SetLocal(2024, 5, 2, 0, 0, 0);
  ASSERT_TRUE(rig.exec.WaitStarted(1));
  // The start must not come before the window opens, nor later than one re-check interval after
  // it.
  const auto started = rig.exec.Starts().front().at;
  const auto midnight = testing::LocalAt(rig.zone, 2024, 5, 2, 0, 0);
  EXPECT_GE(started, midnight);
  EXPECT_LE(started, midnight + 30s);
  ASSERT_TRUE(rig.WaitState(id, "done"));
  EXPECT_THAT(TaskLog(rig, id), Contains("▶ 已进入闲时时间窗口（或已被手动触发），开始执行"));
  EXPECT_TRUE(rig.logs.Has("[task t1] 进入闲时窗口（或已被手动触发），开始执行"));
  // The flag is cleared as the task leaves the waiting list, so a finished task no longer shows as
  // waiting.
  EXPECT_FALSE(rig.runner->ViewForTesting(id)->waiting_idle);
}

TEST(TaskIdleWindowTest, RemainingTimeCountsRealHoursAcrossDaylightSaving) {
  // Berlin leaves 02:00 CET for 03:00 CEST on 2024-03-31: from 23:00 the
  // window's 04:00 start is four hours away, not five.
  Rig rig(RigOptions{.window = "04:00-05:00", .zone = "Europe/Berlin", .mo = 3, .d = 30, .h = 23, .mi = 0});
  // 23:00 at +01:00 is 22:00 UTC and 04:00 at +02:00 is 02:00 UTC, which makes four hours.
  const std::string id = rig.SubmitParked("/v", "vid");
  EXPECT_THAT(TaskLog(rig, id), ElementsAre(::testing::HasSubstr("（预计剩余 4h0m0s）")));

  // Moved only once the timer runs from 23:00, so that it has run out.
  ASSERT_TRUE(rig.clock->AwaitArmed(1, 10s));
  rig.SetLocal(2024, 3, 31, 4, 0, 5);
  ASSERT_TRUE(rig.WaitState(id, "done"));
  const TaskView v = *rig.runner->ViewForTesting(id);
  // The two times of one task carry different offsets, because each is looked up for its own
  // instant.
  EXPECT_EQ(v.created_at, "2024-03-30T23:00:00+01:00");
  EXPECT_EQ(v.started_at, "2024-03-31T04:00:05+02:00");
}

// Below one minute the text is rounded to seconds. Rounded to minutes, 45 s would become a full
// minute, since twice 45 is not less than 60.
TEST(TaskIdleWindowTest, RemainingTimeUnderAMinuteShowsSeconds) {
  Rig rig(RigOptions{.window = "15:00-16:00", .h = 14, .mi = 59, .s = 15});
  const std::string id = rig.SubmitParked("/v", "vid");
  EXPECT_THAT(TaskLog(rig, id), ElementsAre(::testing::HasSubstr("（预计剩余 45s）")));
}

TEST(TaskIdleWindowTest, WindowChangeReleasesParkedTasksOldestFirstAfterFastTasks) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string t1 = rig.SubmitParked("/v", "a");
  const std::string t2 = rig.SubmitParked("/v", "b");
  const std::string t3 = rig.SubmitParked("/v", "c");
  std::string file_id;
  // Set before the window changes, since the first task may start right after that. The file task
  // is thus queued while t1 runs.
  rig.exec.on_start = [&](const TaskExecution& run) {
    if (run.task.ID == t1) file_id = rig.runner->SubmitFile("/v", "/v/new.mp4", false).ID;
  };
  // 14:00 lies inside the new window, so all three may run. The worker takes one parked task per
  // cycle and looks at the fast queue before each, which puts the file task between t1 and t2.
  rig.SetWindow("13:00-15:00");
  ASSERT_TRUE(rig.exec.WaitStarted(4));
  EXPECT_THAT(rig.exec.StartedIDs(), ElementsAre(t1, file_id, t2, t3));
  EXPECT_THAT(rig.runner->IdleWaitingForTesting(), IsEmpty());
}

TEST(TaskIdleWindowTest, VanishedEntryDoesNotHoldBackTheTaskBehindIt) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string gone = rig.SubmitParked("/v", "a");
  const std::string next = rig.SubmitParked("/v", "b");
  // The purged task was parked first, so its id would be met before the one that may run.
  // NextIdleStep drops an id without a task and goes on in the same pass.
  rig.runner->PurgeTasksForFile("/v", "", "a");
  EXPECT_EQ(rig.State(gone), "(gone)");
  // The window opens by the clock alone: no wake-up, only the timer armed
  // after both were parked.
  ASSERT_TRUE(rig.clock->AwaitArmed(2, 10s));
  rig.SetLocal(2024, 5, 2, 3, 0);
  ASSERT_TRUE(rig.WaitState(next, "done"));
  EXPECT_THAT(rig.exec.StartedIDs(), ElementsAre(next));
  EXPECT_THAT(rig.runner->IdleWaitingForTesting(), IsEmpty());
}

TEST(TaskWorkerTest, FileAndRemovalTasksGoFirst) {
  Rig rig;
  // With the worker held, all four tasks are queued before any is taken, so the order below comes
  // from the queues and not from timing.
  const std::string busy = OccupyWorker(rig);
  const std::string folder = rig.runner->SubmitFolder("/a", false).ID;
  const std::string file = rig.runner->SubmitFile("/a", "/a/x.mp4", false).ID;
  const std::string rescan = rig.runner->SubmitRescan("/a", false).ID;
  const std::string remove = rig.runner->SubmitRemove("/a", "/a/y.mp4").ID;
  rig.exec.Release("/busy");
  ASSERT_TRUE(rig.exec.WaitStarted(5));
  // File and remove tasks share the fast queue, folder and rescan tasks the normal one; within
  // each queue the order of submission holds.
  EXPECT_THAT(rig.exec.StartedIDs(), ElementsAre(busy, file, remove, folder, rescan));
}

TEST(TaskPromotionTest, PromotedDescribeTaskRunsNext) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string t1 = rig.SubmitParked("/v", "v1");
  const std::string t2 = rig.SubmitParked("/v", "v2");
  // Folder and video must both match. A miss returns an empty snapshot and leaves the parked tasks
  // as they are.
  EXPECT_EQ(rig.runner->TryPromoteIdleDescribe("/v", "v3", false), std::make_pair(TaskSnapshot{}, false));
  EXPECT_EQ(rig.runner->TryPromoteIdleDescribe("/w", "v1", false), std::make_pair(TaskSnapshot{}, false));

  const auto [snap, found] = rig.runner->TryPromoteIdleDescribe("/v", "v2", true);
  EXPECT_TRUE(found);
  // The snapshot is taken under the task lock before the worker can start the task, so it still
  // says "queued".
  EXPECT_EQ(snap, (TaskSnapshot{t2, "/v", "queued", false}));
  ASSERT_TRUE(rig.WaitState(t2, "done"));
  ASSERT_EQ(rig.exec.Starts().size(), 1u);
  const Task ran = rig.exec.Starts().front().task;
  EXPECT_EQ(ran.ID, t2);
  EXPECT_TRUE(ran.Manual);
  EXPECT_TRUE(ran.Force);
  EXPECT_THAT(TaskLog(rig, t2), Contains("⚡ 收到手动触发请求，提前移出闲时等待队列"));
  EXPECT_TRUE(rig.logs.Has("[task t2] 收到手动触发请求，提前移出闲时等待队列"));
  // Only the promoted task leaves the list; the other one goes on waiting for the window.
  EXPECT_THAT(rig.runner->IdleWaitingForTesting(), ElementsAre(t1));
  EXPECT_EQ(rig.State(t1), "queued");
}

TEST(TaskPromotionTest, WithBothQueuesFullThePromotedTaskWaitsAsManual) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string parked = rig.SubmitParked("/v", "vid");
  // Must follow the parking: the worker itself moves a task to the waiting list and could not do
  // so while busy.
  OccupyWorker(rig);
  // File tasks fill the fast queue and folder tasks the normal one, so both pushes in
  // TryPromoteIdleDescribe fail.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.runner->SubmitFile("/v", Sprintf("/v/%d.mp4", i), false).State, "queued");
  for (int i = 0; i < 64; ++i) ASSERT_EQ(rig.runner->SubmitFolder(Sprintf("/f%d", i), false).State, "queued");

  EXPECT_TRUE(rig.runner->TryPromoteIdleDescribe("/v", "vid", false).second);
  EXPECT_THAT(rig.runner->IdleWaitingForTesting(), ElementsAre(parked));
  const TaskView v = *rig.runner->ViewForTesting(parked);
  EXPECT_TRUE(v.manual);
  // The task is still on the waiting list but no longer marked as waiting: being manual, it is
  // free to run at the worker's next look at the list.
  EXPECT_FALSE(v.waiting_idle);

  rig.exec.Release("/busy");
  // The busy task, then the 64 file tasks, then the promoted one, before
  // the folder tasks.
  ASSERT_TRUE(rig.exec.WaitStarted(67));
  // Index 0 is the busy task and 1 to 64 are the file tasks, so the promoted one is at 65. The
  // wait for 67 starts takes in one folder task behind it.
  EXPECT_EQ(rig.exec.StartedIDs()[65], parked);
}

TEST(TaskPromotionTest, ManualTwinReleasesAParkedTask) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string id = rig.SubmitParked("/v", "vid");
  // An equal task merges into the parked one and gets its id back; not being manual, it changes
  // nothing else.
  EXPECT_EQ(rig.runner->Submit(Rig::DescribeTask("/v", "vid")).ID, id);
  EXPECT_TRUE(rig.Parked(id));
  EXPECT_THAT(TaskLog(rig, id), Not(Contains("⚡ 收到手动触发请求，提前移出闲时等待队列")));

  // The other target does not matter, as it is no part of the key. This twin is manual, so the
  // parked task is promoted and runs outside the window.
  EXPECT_EQ(rig.runner->Submit(Rig::DescribeTask("/v", "vid", "x.mp4", false, true)).ID, id);
  ASSERT_TRUE(rig.WaitState(id, "done"));
  EXPECT_TRUE(rig.exec.Starts().front().task.Manual);
  EXPECT_THAT(TaskLog(rig, id), Contains("⚡ 收到手动触发请求，提前移出闲时等待队列"));
}

TEST(TaskCloseTest, QueuedTasksFailAndLaterSubmissionsAreRefused) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string parked = rig.SubmitParked("/v", "vid");
  // A cancellable task ends when the runner closes, so Close returns within its grace and the
  // warning checked below is not logged.
  const std::string busy = OccupyWorker(rig, /*cancellable=*/true);
  const std::string folder = rig.runner->SubmitFolder("/a", false).ID;
  const std::string file = rig.runner->SubmitFile("/a", "/a/x.mp4", false).ID;

  rig.runner->Close();
  // One task from the waiting list, one from the normal queue and one from the fast queue: each
  // must fail with the shutdown message, in the view and in the history alike.
  for (const std::string& id : {parked, folder, file}) {
    SCOPED_TRACE(id);
    const TaskView v = *rig.runner->ViewForTesting(id);
    EXPECT_EQ(v.state, "failed");
    EXPECT_EQ(v.error, "服务关闭，任务未执行");
    EXPECT_EQ(rig.hist->Get(id)->Error, "服务关闭，任务未执行");
  }
  EXPECT_EQ(rig.runner->ViewForTesting(busy)->error, "context canceled");
  EXPECT_FALSE(rig.logs.Has("⚠️  有任务未在 5s 内收尾，放弃等待（进度已保存，下次启动续跑）"));

  // After Close a normal submission still makes a task, already failed and with its own message,
  // so that it can be seen and is in the history. A best-effort one leaves only an empty snapshot.
  const TaskSnapshot late = rig.runner->SubmitFolder("/b", false);
  EXPECT_EQ(late.State, "failed");
  EXPECT_EQ(rig.runner->ViewForTesting(late.ID)->error, "服务已关闭");
  EXPECT_EQ(rig.hist->Get(late.ID)->Error, "服务已关闭");
  EXPECT_EQ(rig.runner->SubmitBestEffort(Rig::DescribeTask("/v", "other")), TaskSnapshot{});
  EXPECT_THAT(rig.runner->IdleWaitingForTesting(), IsEmpty());
  rig.runner->Close();  // a second call does nothing
}

TEST(TaskCloseTest, LongTaskOutlivesTheGrace) {
  Rig rig;
  // Not cancellable this time, so the task keeps running through Close until it is released.
  const std::string busy = OccupyWorker(rig);
  const std::string queued = rig.runner->SubmitFile("/a", "/a/x.mp4", false).ID;

  const auto start = std::chrono::steady_clock::now();
  rig.runner->Close();
  // Close has to wait out its 5 s grace; the bound is a little lower to allow for timing
  // differences. This is real time, not the rig's clock.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_TRUE(rig.logs.Has("⚠️  有任务未在 5s 内收尾，放弃等待（进度已保存，下次启动续跑）"));
  EXPECT_EQ(rig.State(busy), "running");
  // The queued task has failed while the busy one still runs, so its failure does not wait for the
  // worker to come free.
  EXPECT_EQ(rig.State(queued), "failed");
  EXPECT_EQ(rig.runner->ViewForTesting(queued)->error, "服务关闭，任务未执行");
  EXPECT_EQ(rig.hist->Get(queued)->Error, "服务关闭，任务未执行");

  // Lets the held task end after Close has given up on it; it still reaches "done".
  rig.exec.Release("/busy");
  ASSERT_TRUE(rig.WaitState(busy, "done"));
  EXPECT_EQ(rig.exec.Starts().size(), 1u);  // the failed task never ran
}

}  // namespace
}  // namespace tavik::server
