/*
 * Checks the task queries, clearing and retrying against a runner whose history can be seeded
 * before it starts. Seeded records take the low numbers and submitted tasks continue after them,
 * so expected ids such as t5 can be written out. Held folders keep a task running and those behind
 * it queued, which gives the queries a steady state to look at; failing folders supply tasks to
 * retry. Where a check depends on a task having ended, it waits for the task's state as well,
 * since the executor finishes before the state changes.
 */
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "history/store.h"
#include "platform/json/record.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Rig;
using testing::RigOptions;

// Keeps the order of the views, so comparing the ids checks the sorting too.
std::vector<std::string> ViewIDs(const std::vector<TaskView>& views) {
  std::vector<std::string> ids;
  for (const TaskView& v : views) ids.push_back(v.id);
  return ids;
}

history::Record Rec(int64_t seq, std::string kind, std::string folder, std::string state) {
  history::Record r;
  r.Seq = seq;
  // The id has the same form as the runner's own, "t" and the number, so seeded and submitted
  // tasks form one series.
  r.ID = Sprintf("t%d", seq);
  r.Kind = std::move(kind);
  r.Folder = std::move(folder);
  r.State = std::move(state);
  r.Logs = {"line"};
  r.CreatedAt = "2024-05-01T10:00:00+08:00";
  return r;
}

// A failed ASSERT leaves only this helper; the seeding goes on, but the test is marked as failed.
void MustAdd(history::Store& store, const history::Record& r) {
  auto added = store.Add(r);
  ASSERT_TRUE(added) << added.error().message();
}

// Waits until the worker has run `n` tasks to their end.
void Settle(Rig& rig, size_t n) { ASSERT_TRUE(rig.exec.WaitFinished(n)); }

// Memory: t5 done (manual folder /a), t6 failed (file /b), t7 running
// (folder /busy), t8 queued (rescan /a). History: t1..t4 as seeded, and t5
// and t6, which their ends recorded.
struct Mixed {
  // The seed takes numbers 1 to 4, which is why the first submission below must be t5.
  Rig rig{RigOptions{.seed = [](history::Store& s) {
    MustAdd(s, Rec(1, "folder", "/a", "done"));
    MustAdd(s, Rec(2, "rescan", "/a", "failed"));
    MustAdd(s, Rec(3, "file", "/b", "failed"));
    MustAdd(s, Rec(4, "describe", "/b", "done"));
  }}};
  Mixed() {
    rig.exec.FailFolder("/b", "boom");
    // Submitted as manual because a history record turns into a view without that flag, so the
    // flag shows which source a view of t5 came from.
    EXPECT_EQ(rig.runner->SubmitFolderManual("/a", false).ID, "t5");
    EXPECT_TRUE(rig.WaitState("t5", "done"));
    EXPECT_EQ(rig.runner->SubmitFile("/b", "/b/x.mp4", false).ID, "t6");
    EXPECT_TRUE(rig.WaitState("t6", "failed"));
    // Holding /busy keeps t7 running and therefore t8 queued for as long as the fixture is used.
    rig.exec.Hold("/busy");
    EXPECT_EQ(rig.runner->SubmitFolder("/busy", false).ID, "t7");
    EXPECT_TRUE(rig.WaitState("t7", "running"));
    EXPECT_EQ(rig.runner->SubmitRescan("/a", false).ID, "t8");
  }
};

// The queries change nothing, so one fixture serves every case.
TEST(TaskViewsTest, PageMergesMemoryAndHistoryWithTheirCountingRules) {
  Mixed m;
  using Counts = std::map<std::string, int64_t>;
  const Counts all_memory = {{"done", 1}, {"failed", 1}, {"queued", 1}, {"running", 1}};
  struct Case {
    const char* name;
    TaskFilter filter;
    std::vector<std::string> ids;
    int64_t total;
    Counts counts, kind_counts;
  };
  // Done are t1, t4 and t5; failed are t2, t3 and t6. By kind, folder has t1, t5 and t7, file t3
  // and t6, rescan t2 and t8, and describe t4. That t5 and t6 are also in the history must not
  // raise these numbers.
  const Counts everything = {{"done", 3}, {"failed", 3}, {"queued", 1}, {"running", 1}};
  const Counts every_kind = {{"describe", 1}, {"file", 2}, {"folder", 3}, {"rescan", 2}};
  // In "folder and kind" the store returns only t2, so failed is 2: t6 from memory, counted
  // despite its folder, and t2. The kind count for folder is 1, from t5 alone, because t1 was
  // already dropped by the store's kind filter.
  const Case cases[] = {
      {"no filter, each task once", {}, {"t8", "t7", "t6", "t5", "t4", "t3", "t2", "t1"}, 8, everything,
       every_kind},
      // Memory "done" still counted; history "done" records are not even read.
      {"state failed", {.States = {"failed"}}, {"t6", "t3", "t2"}, 3,
       {{"done", 1}, {"failed", 3}, {"queued", 1}, {"running", 1}}, {{"file", 2}, {"rescan", 1}}},
      // Trimmed for memory, handed untrimmed to the store, which then matches nothing.
      {"state filter with blanks", {.States = {" failed ", ""}}, {"t6"}, 1, all_memory, {{"file", 1}}},
      {"folder and kind", {.Kinds = {"rescan"}, .Folder = "/a"}, {"t8", "t2"}, 2,
       {{"done", 1}, {"failed", 2}, {"queued", 1}, {"running", 1}}, {{"folder", 1}, {"rescan", 2}}},
      {"limit 0 takes all", {.Limit = 0}, {"t8", "t7", "t6", "t5", "t4", "t3", "t2", "t1"}, 8, everything,
       every_kind},
      {"a middle page", {.Limit = 2, .Offset = 1}, {"t7", "t6"}, 8, everything, every_kind},
      {"the last page runs short", {.Limit = 3, .Offset = 6}, {"t2", "t1"}, 8, everything, every_kind},
      {"offset past the total", {.Offset = 20}, {}, 8, everything, every_kind},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskPage page = m.rig.runner->ViewsPage(c.filter);
    EXPECT_THAT(ViewIDs(page.tasks), ElementsAreArray(c.ids));
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.counts, c.counts);
    EXPECT_EQ(page.kind_counts, c.kind_counts);
  }
  // An empty page must be written as an empty array, not as null. The first 20 characters end just
  // after the "total" key.
  auto json = json::Marshal(m.rig.runner->ViewsPage({.Offset = 20}));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->substr(0, 20), R"({"tasks":[],"total":)");
}

TEST(TaskViewsTest, ViewsPreferMemoryAndFallBackToHistory) {
  Mixed m;
  const std::vector<TaskView> all = m.rig.runner->Views("");
  EXPECT_THAT(ViewIDs(all), ElementsAre("t8", "t7", "t6", "t5", "t4", "t3", "t2", "t1"));
  // t5 is in both: its in-memory view, which knows it was manual.
  EXPECT_TRUE(all[3].manual);

  const std::vector<TaskView> t5 = m.rig.runner->Views("t5");
  ASSERT_EQ(t5.size(), 1u);
  EXPECT_TRUE(t5[0].manual);
  // t2 exists only as a seeded record, so this takes the fallback to the store.
  const std::vector<TaskView> t2 = m.rig.runner->Views("t2");
  ASSERT_EQ(t2.size(), 1u);
  EXPECT_EQ(t2[0].kind, "rescan");
  EXPECT_EQ(t2[0].state, "failed");
  EXPECT_EQ(t2[0].created_at, "2024-05-01T10:00:00+08:00");
  EXPECT_THAT(*t2[0].logs_tail, ElementsAre("line"));
  EXPECT_THAT(m.rig.runner->Views("t99"), IsEmpty());

  // The four seeded records are absent from these counts, which cover memory only.
  EXPECT_EQ(m.rig.runner->CountsByState(),
            (std::map<std::string, int64_t>{{"done", 1}, {"failed", 1}, {"queued", 1}, {"running", 1}}));
  const auto active = m.rig.runner->ActiveViewsByFolder();
  // t5 and t6 have ended, so /b has no entry and /a is present only through t8.
  ASSERT_EQ(active.size(), 2u);
  EXPECT_THAT(ViewIDs(active.at("/busy")), ElementsAre("t7"));
  EXPECT_THAT(ViewIDs(active.at("/a")), ElementsAre("t8"));
}

TEST(TaskViewsTest, RecordTurnsBackIntoAViewWithTwentyLines) {
  history::Record r = Rec(3, "file", "/v", "failed");
  r.Path = "/v/a.mp4";
  r.VideoID = "vid";
  r.Target = "a.mp4";
  r.NoVLM = true;
  r.Error = "boom";
  r.Total = 4;
  r.Done = 1;
  r.Skipped = 1;
  r.Failed = 2;
  r.ElapsedMs = 1500;
  r.CurrentFile = "a.mp4";
  r.Logs.clear();
  for (int i = 1; i <= 25; ++i) r.Logs.push_back(Sprintf("l%d", i));
  r.StartedAt = "s";
  r.FinishedAt = "f";
  Rig rig{RigOptions{.seed = [&](history::Store& s) { MustAdd(s, r); }}};
  const std::vector<TaskView> got = rig.runner->Views("t3");
  ASSERT_EQ(got.size(), 1u);
  const TaskView& v = got[0];
  // Turning the view back into a record compares all the record's fields at once. Only the logs
  // may differ: of 25 lines the first 5 are cut, leaving l6 to l25.
  EXPECT_EQ(HistoryRecordOf(v), ([&] {
              history::Record want = r;
              want.Logs.erase(want.Logs.begin(), want.Logs.begin() + 5);
              return want;
            })());
  EXPECT_FALSE(v.manual);
  EXPECT_FALSE(v.waiting_idle);
}

TEST(TaskViewsTest, ViewsWithoutIdGiveTheTwoHundredNewest) {
  Rig rig{RigOptions{.seed = [](history::Store& s) {
    for (int i = 1; i <= 1000; ++i) MustAdd(s, Rec(i, "folder", "/h", "done"));
  }}};
  for (int i = 0; i < 150; ++i) {
    ASSERT_EQ(rig.runner->SubmitFolder(Sprintf("/m%d", i), false).State, "queued");
    // Waits after submissions 50, 100 and 150. The count is cumulative, and at most 50 tasks are
    // outstanding, which stays below the queue's limit.
    if (i % 50 == 49) Settle(rig, i + 1);  // the queue holds 64
  }
  ASSERT_TRUE(testing::Eventually([&] { return rig.State("t1150") == "done"; }));
  std::vector<std::string> want;
  // Runs from 1150 down to 951, which is 200 ids: the 150 from memory and the newest 50 of the
  // 1000 seeded ones. The result is therefore right only if both sources are merged before the
  // cut.
  for (int seq = 1150; seq > 950; --seq) want.push_back(Sprintf("t%d", seq));
  EXPECT_THAT(ViewIDs(rig.runner->Views("")), ElementsAreArray(want));
}

TEST(TaskViewsTest, ClearHistoryGivesTheLargerCountAndKeepsActiveTasks) {
  Rig rig{RigOptions{.seed = [](history::Store& s) {
    for (int i = 1; i <= 470; ++i) MustAdd(s, Rec(i, "folder", "/h", "done"));
  }}};
  for (int i = 0; i < 30; ++i) ASSERT_EQ(rig.runner->SubmitFolder(Sprintf("/m%d", i), false).State, "queued");
  Settle(rig, 30);
  ASSERT_TRUE(testing::Eventually([&] { return rig.State("t500") == "done"; }));
  // Creates one running and one queued task, which clearing has to leave alone.
  rig.exec.Hold("/busy");
  const std::string running = rig.runner->SubmitFolder("/busy", false).ID;
  ASSERT_TRUE(rig.WaitState(running, "running"));
  const std::string queued = rig.runner->SubmitRescan("/q", false).ID;

  // Memory has 30 finished tasks and the store 470 + 30 = 500. The larger number is returned, not
  // 530.
  EXPECT_EQ(rig.runner->ClearHistory(), 500);
  EXPECT_THAT(ViewIDs(rig.runner->Views("")), ElementsAre(queued, running));
  EXPECT_THAT(rig.HistoryIDs(), IsEmpty());
}

TEST(TaskViewsTest, FailingHistoryClearIsLoggedAndMemoryCounts) {
  Rig rig;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.runner->SubmitFolder(Sprintf("/m%d", i), false).State, "queued");
  Settle(rig, 3);
  ASSERT_TRUE(testing::Eventually([&] { return rig.State("t3") == "done"; }));
  // Closing the store makes its Clear fail while the runner still holds a pointer to it.
  ASSERT_TRUE(rig.hist->Close());
  EXPECT_EQ(rig.runner->ClearHistory(), 3);
  // The closed store cannot be listed either, and Views then answers from memory, which has just
  // been emptied.
  EXPECT_THAT(rig.runner->Views(""), IsEmpty());
  bool logged = false;
  // Only the start of the line is compared, because the rest is the store's own error text.
  for (const std::string& line : rig.logs.Lines()) logged |= line.starts_with("[task] ⚠️  清理历史任务库失败: ");
  EXPECT_TRUE(logged);
}

TEST(TaskViewsTest, ActiveDescribeByVideoAndFolder) {
  Rig rig;
  rig.exec.Hold("/busy");
  // While this task is held, those submitted after it stay queued and so count as active.
  ASSERT_TRUE(rig.WaitState(rig.runner->SubmitFolder("/busy", false).ID, "running"));
  const std::string one = rig.runner->Submit(Rig::DescribeTask("/a", "vid1")).ID;
  rig.runner->Submit(Rig::DescribeTask("/b", ""));
  // A file task in the same folder must not show up in either describe set.
  rig.runner->SubmitFile("/a", "/a/x.mp4", false);

  const ActiveDescribe active = rig.runner->ActiveDescribeByVideo();
  // The length is given because the literal contains a NUL, at which the plain constructor would
  // stop: 2 for /a, 1 for the NUL and 4 for vid1.
  EXPECT_EQ(active.videos, (std::set<std::string>{std::string("/a\0vid1", 7)}));
  EXPECT_EQ(active.folders, (std::set<std::string>{"/b"}));
  struct Case {
    std::string folder, video;
    bool want;
  };
  for (const Case& c : {Case{"/a", "vid1", true}, Case{"/a", "vid2", false}, Case{"/b", "any", true},
                        Case{"/c", "vid1", false}}) {
    SCOPED_TRACE(c.folder + " " + c.video);
    EXPECT_EQ(rig.runner->HasActiveDescribe(c.folder, c.video), c.want);
  }
  EXPECT_THAT(ViewIDs(rig.runner->ViewsForVideo("/a", "vid1")), ElementsAre(one));
  // The describe task for all of /b names no video, so it is not listed here although
  // HasActiveDescribe says true for any video of /b.
  EXPECT_THAT(rig.runner->ViewsForVideo("/b", "vid1"), IsEmpty());
}

TEST(TaskViewsTest, IndexActivityAndStateFor) {
  Rig rig;
  rig.exec.Hold("/v");
  rig.exec.Hold("/w");
  ASSERT_TRUE(rig.WaitState(rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID, "running"));
  rig.runner->SubmitFolder("/v", false);
  rig.runner->SubmitFile("/v", "/v/b.mp4", false);
  rig.runner->SubmitFile("/v", "/v/a.mp4", false);  // a queued twin of the running one

  const IndexActivity v = rig.runner->ActiveIndexByFolder("/v");
  // a.mp4 has both a running and a queued task, and the map must show the running one.
  EXPECT_EQ(v.byPath, (std::map<std::string, std::string>{{"/v/a.mp4", "running"}, {"/v/b.mp4", "queued"}}));
  EXPECT_TRUE(v.dirQueued);
  EXPECT_FALSE(v.dirRunning);
  using std::string_literals::operator""s;
  // The s suffix keeps the embedded NUL bytes. Members are in byte order, and the queued twin of
  // a.mp4 has its own entry although byPath hides it.
  EXPECT_EQ(v.Sig(), "folder\0queued\nqueued\0/v/a.mp4\nqueued\0/v/b.mp4\nrunning\0/v/a.mp4"s);

  // Once /v is quiet, a folder task of /w runs and a twin of it waits.
  rig.exec.Release("/v");
  // The tasks of /v must drain first, or the folder task of /w would wait behind them instead of
  // running.
  ASSERT_TRUE(testing::Eventually([&] { return rig.runner->ActiveViewsByFolder().empty(); }));
  ASSERT_TRUE(rig.WaitState(rig.runner->SubmitFolder("/w", false).ID, "running"));
  rig.runner->SubmitFolder("/w", false);
  const IndexActivity running = rig.runner->ActiveIndexByFolder("/w");
  EXPECT_TRUE(running.dirRunning);
  EXPECT_TRUE(running.dirQueued);
  EXPECT_EQ(running.Sig(), "folder\0queued\nfolder\0running"s);
  const IndexActivity none = rig.runner->ActiveIndexByFolder("/none");
  EXPECT_EQ(none.Sig(), "");

  struct Case {
    const char* name;
    // Refers to the snapshots taken above, so the answers do not depend on what the runner has
    // done since.
    const IndexActivity& a;
    std::string path;
    bool indexed;
    std::string want;
  };
  // A path's own task decides first, indexed or not. Without one, the folder task's state applies
  // only to a video that is not indexed yet, since an indexed one is not waiting for it.
  const Case cases[] = {
      {"own running task beats a queued folder task", v, "/v/a.mp4", false, "running"},
      {"own queued task, even when indexed", v, "/v/b.mp4", true, "queued"},
      {"no own task, not indexed, folder queued", v, "/v/c.mp4", false, "queued"},
      {"no own task, indexed", v, "/v/c.mp4", true, ""},
      {"indexed video while the folder task runs", running, "/w/c.mp4", true, ""},
      {"new video while the folder task runs", running, "/w/c.mp4", false, "running"},
      {"no activity", none, "/none/x.mp4", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a.StateFor(c.path, c.indexed), c.want);
  }
}

TEST(TaskRetryTest, RetryMakesANewTaskByKind) {
  Rig rig{RigOptions{.seed = [](history::Store& s) {
    history::Record plugin = Rec(1, "adsync", "/f", "failed");
    plugin.Path = "p";
    plugin.Target = "campaign";
    MustAdd(s, plugin);
    history::Record describe = Rec(2, "describe", "/f", "failed");
    describe.VideoID = "vid";
    MustAdd(s, describe);
    MustAdd(s, Rec(3, "folder", "/f", "done"));
  }}};
  // Makes each task of /f fail so that it can be retried. The retries fail too, which does no harm
  // because only the task they start with is examined.
  rig.exec.FailFolder("/f", "boom");
  struct Fields {
    std::string kind{}, folder{}, path{}, video{}, target{};
    bool no_vlm = false, force = false, manual = false;
  };
  // Submits to /f whatever the folder field says, and returns only after the failure, since
  // RetryTask refuses a task in any other state.
  const auto failed = [&](const Fields& f) {
    Task t;
    t.Kind = f.kind;
    t.Folder = "/f";
    t.Path = f.path;
    t.VideoID = f.video;
    t.Target = f.target;
    t.NoVLM = f.no_vlm;
    t.Manual = f.manual;
    t.State = std::string(kStateQueued);
    const std::string id = rig.runner->Submit(std::move(t)).ID;
    EXPECT_TRUE(rig.WaitState(id, "failed")) << id;
    return id;
  };
  // The one manual task here: its retry is expected to have lost the flag.
  const std::string file = failed({"file", "", "/f/a.mp4", "", "", true, false, true});
  const std::string folder = failed({"folder", "", "", "", "", true});
  const std::string rescan = failed({"rescan", "", "", "", "", true});
  const std::string remove = failed({"remove", "", "/f/a.mp4"});
  const std::string remove_dir = failed({"remove_dir", "", "/f/sub", "", "", true});
  const std::string plugin = failed({"adsync", "", "p", "v", "x"});

  struct Case {
    std::string id;
    Fields want;  // what the new task starts with
  };
  // The adsync task from memory keeps force off, while t1, the same kind found only in the
  // history, comes back forced. t2 is forced as well, as the retry of a single video's describe
  // task is.
  const Case cases[] = {
      {file, {"file", "/f", "/f/a.mp4", "", "", true}},
      {folder, {"folder", "/f", "", "", "", true}},
      {rescan, {"rescan", "/f", "", "", "", true}},
      {remove, {"remove", "/f", "/f/a.mp4"}},
      {remove_dir, {"remove_dir", "/f", "/f/sub", "", "", true}},
      {plugin, {"adsync", "/f", "p", "v", "x"}},
      // Only in the history: forced.
      {"t1", {"adsync", "/f", "p", "", "campaign", false, true}},
      {"t2", {"describe", "/f", "", "vid", "", false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The number of starts so far is also the index of the next one, so the retry can be found
    // without knowing its id beforehand.
    const size_t before = rig.exec.Starts().size();
    Result<TaskSnapshot> again = rig.runner->RetryTask(c.id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_NE(again->ID, c.id);
    ASSERT_TRUE(rig.exec.WaitStarted(before + 1));
    const Task got = rig.exec.Starts()[before].task;
    EXPECT_EQ(got.ID, again->ID);
    EXPECT_EQ(got.Kind, c.want.kind);
    EXPECT_EQ(got.Folder, c.want.folder);
    EXPECT_EQ(got.Path, c.want.path);
    EXPECT_EQ(got.VideoID, c.want.video);
    EXPECT_EQ(got.Target, c.want.target);
    EXPECT_EQ(got.NoVLM, c.want.no_vlm);
    EXPECT_EQ(got.Force, c.want.force);
    EXPECT_FALSE(got.Manual);
  }

  // t3 exists only in the history and is done, so the state check is shown to cover stored records
  // too. t999 is in neither place.
  const struct {
    std::string id, message;
  } refusals[] = {
      {"t3", "任务 t3 状态为 done，只能重试失败的任务"},
      {"t999", "任务 t999 不存在"},
  };
  for (const auto& r : refusals) {
    Result<TaskSnapshot> refused = rig.runner->RetryTask(r.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

}  // namespace
}  // namespace tavik::server
