/*
 * Checks what the runner promises about submissions, history, memory and queue gauges. Most tests
 * first keep the worker busy with a held task, which takes t1, so that later submissions stay
 * queued and their numbers and counts can be predicted. They then submit and compare the returned
 * snapshots with the runner's views, the history and the log. What happens on a worker thread is
 * polled with a time limit, while answers to a submission are checked at once.
 */
#include "server/tasks/task_runner.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "history/store.h"
#include "obs/metrics.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::Eventually;
using testing::OccupyWorker;
using testing::Rig;
using testing::RigOptions;

// Keeps the order of the views, which the tests compare as well as the ids.
std::vector<std::string> RunnerIDs(const std::vector<TaskView>& views) {
  std::vector<std::string> ids;
  for (const TaskView& v : views) ids.push_back(v.id);
  return ids;
}

// Both ends are included: Range(51, 250) gives 200 ids, t51 to t250.
std::vector<std::string> Range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(Sprintf("t%d", i));
  return ids;
}

TEST(TaskSubmitTest, QueuedTwinAbsorbsTheSubmission) {
  Rig rig;
  // Without a busy worker t2 could start before the second submission, which would then find no
  // queued twin.
  OccupyWorker(rig);
  const TaskSnapshot first = rig.runner->SubmitFolder("/v", true);
  EXPECT_EQ(first, (TaskSnapshot{"t2", "/v", "queued", true}));
  // NoVLM is no part of the identity: the queued task answers unchanged.
  EXPECT_EQ(rig.runner->SubmitFolder("/v", false), first);
  EXPECT_THAT(RunnerIDs(rig.runner->ViewsForTesting()), ElementsAre("t1", "t2"));
  EXPECT_EQ(rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID, "t3");  // no number spent on the merge
}

TEST(TaskSubmitTest, ForceSplitsDescribeTasksTargetDoesNot) {
  Rig rig;
  OccupyWorker(rig);
  const std::string plain = rig.runner->Submit(Rig::DescribeTask("/v", "vid", "x.mp4")).ID;
  const std::string forced = rig.runner->Submit(Rig::DescribeTask("/v", "vid", "x.mp4", true)).ID;
  EXPECT_NE(plain, forced);
  EXPECT_EQ(rig.runner->Submit(Rig::DescribeTask("/v", "vid", "renamed.mp4")).ID, plain);
  EXPECT_EQ(rig.runner->Submit(Rig::DescribeTask("/v", "vid", "other.mp4", true)).ID, forced);
  // The busy task, the plain one and the forced one; the two later submissions merged although
  // their targets differ.
  EXPECT_EQ(rig.runner->ViewsForTesting().size(), 3u);
}

TEST(TaskSubmitTest, RunningTwinGetsANewQueuedTask) {
  Rig rig;
  rig.exec.Hold("/v");
  const TaskSnapshot running = rig.runner->SubmitFolder("/v", false);
  ASSERT_TRUE(rig.exec.WaitStarted(1));
  // The second submission must come after the task has left the queued state, or it would merge
  // into t1 instead of becoming t2.
  ASSERT_TRUE(rig.WaitState(running.ID, "running"));
  const TaskSnapshot again = rig.runner->SubmitFolder("/v", false);
  EXPECT_EQ(again, (TaskSnapshot{"t2", "/v", "queued", false}));
}

TEST(TaskSubmitTest, FullFastQueueFailsListsAndRecordsTheTask) {
  Rig rig;
  OccupyWorker(rig);
  // t1 occupies the worker, so these files become t2 to t65 and fill the 64 places; the next one,
  // t66, is refused.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(rig.runner->SubmitFile("/v", Sprintf("/v/%d.mp4", i), false).State, "queued") << i;
  }
  const TaskSnapshot refused = rig.runner->SubmitFile("/v", "/v/64.mp4", false);
  EXPECT_EQ(refused, (TaskSnapshot{"t66", "/v", "failed", false}));
  const std::optional<TaskView> listed = rig.runner->ViewForTesting("t66");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->state, "failed");
  EXPECT_EQ(listed->error, "任务队列已满，请稍后重试");
  EXPECT_NE(listed->finished_at, "");
  // Recorded before the submission returns.
  const history::Record recorded = rig.hist->Get("t66").value();
  EXPECT_EQ(recorded.State, "failed");
  EXPECT_EQ(recorded.Error, "任务队列已满，请稍后重试");
  EXPECT_EQ(recorded.Path, "/v/64.mp4");
  // The normal queue is another queue.
  EXPECT_EQ(rig.runner->SubmitFolder("/v", false).State, "queued");
}

TEST(TaskSubmitTest, BestEffortDropSpendsANumberAndLeavesNoTrace) {
  Rig rig;
  OccupyWorker(rig);
  const std::string kept = rig.runner->SubmitBestEffort(Rig::DescribeTask("/v", "kept")).ID;
  EXPECT_EQ(kept, "t2");
  EXPECT_EQ(rig.runner->SubmitBestEffort(Rig::DescribeTask("/v", "kept", "y.mp4")).ID, kept);
  // The kept describe task and these 63 folders share the normal queue and fill its 64 places.
  // They are t3 to t65, because the merge above took no number.
  for (int i = 0; i < 63; ++i) ASSERT_EQ(rig.runner->SubmitFolder(Sprintf("/f%d", i), false).State, "queued");

  const TaskSnapshot dropped = rig.runner->SubmitBestEffort(Rig::DescribeTask("/v", "vid-full"));
  EXPECT_EQ(dropped, TaskSnapshot{});
  EXPECT_TRUE(rig.logs.Has("[task] ⏭  自动生成源文件的排队名额已满，稍后由周期复核重新展开补齐: video=vid-full"));
  // The busy task and the 64 queued ones; the dropped task is not listed.
  EXPECT_EQ(rig.runner->ViewsForTesting().size(), 65u);
  EXPECT_EQ(rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID, "t67");  // t66 went to the drop
  EXPECT_THAT(rig.HistoryIDs(), ::testing::IsEmpty());
}

TEST(TaskSubmitTest, IdsContinueAfterTheHistory) {
  testsupport::TempDir dir;
  // Declared before the runner, which gets only a raw pointer, so the store is destroyed after it.
  auto store = history::Store::Open(dir.Join("history.db")).value();
  history::Record old;
  old.Seq = 57;
  old.ID = "t57";
  old.Kind = "folder";
  old.State = "done";
  ASSERT_TRUE(store->Add(old).has_value());

  LiveSettings settings;
  auto runner = NewTaskRunner(settings, nullptr);
  runner->SetHistoryStore(store.get());
  // The stored Seq of 57 makes the next number 58. The store has to be set before the first
  // submission for this to hold.
  EXPECT_EQ(runner->SubmitRemove("/v", "/v/a.mp4").ID, "t58");
  runner->Close();
}

TEST(TaskSubmitTest, BrokenHistoryCostsOnlyALogLine) {
  testsupport::TempDir dir;
  auto store = history::Store::Open(dir.Join("history.db")).value();
  // The store object stays alive but is closed, so the runner's calls reach it and fail.
  ASSERT_TRUE(store->Close().has_value());
  testsupport::LineLog logs;
  testing::ScriptedExecutor exec;
  LiveSettings settings;
  auto runner = NewTaskRunner(settings, logs.Sink());
  runner->SetExecutorForTesting(exec.Func(runner->GetClock()));
  runner->SetHistoryStore(store.get());  // MaxSeq fails: numbering stays
  const TaskSnapshot s = runner->SubmitFolder("/v", false);
  EXPECT_EQ(s.ID, "t1");
  ASSERT_TRUE(Eventually([&] { return runner->ViewForTesting("t1")->state == "done"; }));
  // Polled apart from the state, since the failure may be logged after the task already shows
  // done. Only the start of the line is compared, as the store's error text follows it.
  ASSERT_TRUE(Eventually([&] {
    for (const std::string& line : logs.Lines()) {
      if (line.starts_with("[task] ⚠️  任务历史落库失败 t1: ")) return true;
    }
    return false;
  }));
  runner->Close();
}

TEST(TaskSubmitTest, HistoryKeepsTheLastTwentyLogLines) {
  Rig rig;
  rig.exec.on_start = [](const TaskExecution& run) {
    for (int i = 1; i <= 25; ++i) run.log(Sprintf("line %d", i));
  };
  const std::string id = rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID;
  ASSERT_TRUE(rig.WaitState(id, "done"));
  std::vector<std::string> want;
  for (int i = 6; i <= 25; ++i) want.push_back(Sprintf("line %d", i));
  // The record may arrive after the view turns done, so it gets a wait of its own.
  ASSERT_TRUE(Eventually([&] { return rig.hist->Get(id).has_value(); }));
  EXPECT_THAT(rig.hist->Get(id)->Logs, ElementsAreArray(want));
  EXPECT_THAT(*rig.runner->ViewForTesting(id)->logs_tail, ElementsAreArray(want));
  // Every line also reached the service log.
  EXPECT_TRUE(rig.logs.Has("[task t1] line 1"));
  EXPECT_TRUE(rig.logs.Has("[task t1] line 25"));
}

// The memory bound, with finished tasks first and parked ones after them:
// parked tasks are queued and never go.
TEST(TaskMemoryBoundTest, DropsOnlyTheOldestFinishedTasks) {
  struct Case {
    int done;
    int parked;
    std::vector<std::string> kept;
  };
  // The first case has 250 tasks and has to shed 50 to come down to 200: t1 to t50 go, and the
  // finished t51 to t60 stay. The second also has 50 too many but only 10 finished ones, so 240
  // remain. The third is below the bound and loses nothing.
  const Case cases[] = {
      {60, 190, Range(51, 250)},
      {10, 240, Range(11, 250)},
      {5, 100, Range(1, 105)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d done, %d parked", c.done, c.parked));
    // A new rig for each case restarts the numbering at t1. At 14:00 the window is closed for
    // describe tasks, while folder tasks still run because limit_index is off.
    Rig rig(RigOptions{.window = "00:00-06:00"});
    for (int i = 0; i < c.done; ++i) {
      const std::string id = rig.runner->SubmitFolder(Sprintf("/f%d", i), false).ID;
      // Waiting for each task in turn makes them finish in the order of their ids.
      ASSERT_TRUE(rig.WaitState(id, "done"));
    }
    // Each call returns once its task is parked and no longer takes a place in the queue; 190 or
    // 240 tasks submitted without that wait could overrun its 64 places.
    for (int i = 0; i < c.parked; ++i) rig.SubmitParked("/v", Sprintf("vid%d", i));
    rig.runner->Evict();
    EXPECT_THAT(RunnerIDs(rig.runner->ViewsForTesting()), ElementsAreArray(c.kept));
  }
}

// Scans the registry's text line by line for the gauge. A missing gauge fails the test and returns
// -1, which no expected depth equals.
double GaugeValue(std::string_view name) {
  const std::string text = obs::defaultRegistry().Text();
  // The trailing space keeps a longer name with the same beginning from matching.
  const std::string prefix = std::string(name) + " ";
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    at = end + 1;
  }
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

TEST(TaskGaugeTest, QueueDepthsCountTheNormalAndSideQueues) {
  Rig rig;
  rig.runner->RegisterTask("adsync", true, nullptr);
  OccupyWorker(rig);
  for (int i = 0; i < 3; ++i) rig.runner->SubmitFile("/v", Sprintf("/v/%d.mp4", i), false);
  // The three files wait in the fast queue, which this gauge leaves out.
  EXPECT_EQ(GaugeValue("tavik_task_queue_depth"), 0);
  rig.runner->SubmitFolder("/a", false);
  rig.runner->SubmitRescan("/a", false);
  EXPECT_EQ(GaugeValue("tavik_task_queue_depth"), 2);
  EXPECT_EQ(GaugeValue("tavik_side_queue_depth"), 0);

  // Held before it is submitted; otherwise the side worker could finish it and go on to /s1 and
  // /s2, and the depth would not stay at 2.
  rig.exec.Hold("/side-busy");
  auto side = [&](std::string folder) {
    Task t;
    t.Kind = "adsync";
    t.Folder = std::move(folder);
    t.State = "queued";
    return rig.runner->Submit(std::move(t));
  };
  side("/side-busy");
  // The busy folder was the first start and this is the second. Once it has started it no longer
  // counts as queued, so only /s1 and /s2 are left in the side gauge.
  ASSERT_TRUE(rig.exec.WaitStarted(2));  // the side worker runs beside the busy worker
  side("/s1");
  side("/s2");
  EXPECT_EQ(GaugeValue("tavik_side_queue_depth"), 2);
  EXPECT_EQ(GaugeValue("tavik_task_queue_depth"), 2);
}

}  // namespace
}  // namespace tavik::server
