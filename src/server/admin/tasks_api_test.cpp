/*
 * Drives the task endpoints against a runner whose tasks are held in known states. The fixture
 * submits four tasks and keeps their ids, and the tests compare listings and replies with those
 * ids. Handlers are called directly, without routing, so a test supplies the path's id itself.
 */
#include "server/admin/tasks_api.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/parse.h"
#include "server/admin/admin_test_support.h"
#include "tests/support/must.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;
using testsupport::Must;

// Four tasks: a rescan of "/v/fail" that failed, a rescan of "/v/a" that
// runs, a folder run of "/v/a" and a rescan of "/v/b" that wait.
class TasksAPITest : public ::testing::Test {
 protected:
  // The order of submission matters: listings are expected newest first, so queued_ leads and
  // failed_ ends them. Waiting for "/v/a" to start before submitting more makes sure that running_
  // is running and the two later tasks wait behind it.
  void SetUp() override {
    failed_ = runner_->SubmitRescanManual("/v/fail", false).ID;
    running_ = runner_->SubmitRescanManual("/v/a", false).ID;
    runner_.WaitStarted("/v/a");
    folder_ = runner_->SubmitFolderManual("/v/a", false).ID;
    queued_ = runner_->SubmitRescanManual("/v/b", false).ID;
  }

  // The ids listed, newest first.
  std::vector<std::string> Listed(std::string query) {
    // The query is either empty or begins with "?". The status is checked with EXPECT because
    // ASSERT returns without a value and does not compile in a function that returns one.
    Recorder w;
    api_.List(w, *MakeRequest({.target = "/api/tasks" + query}));
    EXPECT_EQ(w.status(), 200) << w.body;
    std::vector<std::string> ids;
    json::Value v = Must(json::Parse(w.body));
    for (const json::Value& t : *v.Find("tasks")->if_array()) ids.emplace_back(t.Find("id")->AsString());
    return ids;
  }

  // Declaration order is needed: the runner is built from the settings and the api from the
  // runner, and they are destroyed in reverse.
  LiveSettings settings_;
  testing::HeldRunner runner_{settings_};
  TasksAPI api_{*runner_};
  std::string failed_, running_, folder_, queued_;
};

TEST_F(TasksAPITest, ListReadsItsFilterFromTheQuery) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Filters combine: "/v/a" has a rescan and a folder run, and kind=rescan leaves running_ alone.
  // Paging works on the newest-first list: offset 1 skips queued_, limit 2 then takes folder_ and
  // running_.
  const std::vector<Case> cases = {
      {"", {queued_, folder_, running_, failed_}},
      {"?state=queued,%20running", {queued_, folder_, running_}},
      {"?state=failed", {failed_}},
      {"?kind=folder", {folder_}},
      {"?kind=rescan&folder=/v/a", {running_}},
      // The folder is compared as sent.
      {"?folder=/v/a/", {}},
      {"?limit=2&offset=1", {folder_, running_}},
      // Limits and offsets that are no positive number are none.
      {"?limit=-1&offset=x", {queued_, folder_, running_, failed_}},
      {"?state=,,", {queued_, folder_, running_, failed_}},
  };
  for (const Case& c : cases) EXPECT_EQ(Listed(c.query), c.want) << c.query;
}

TEST_F(TasksAPITest, RetryOnlyAFailedTask) {
  struct Case {
    std::string method, target;
    std::string path_id;
    int want_status;
    std::string want_body;
  };
  // Covers each refusal in the handler's order: method, absent id, then the runner's own refusals
  // for an unknown, a waiting and a running task.
  const std::vector<Case> cases = {
      {"GET", "/api/tasks/x/retry", "x", 405, "不支持的请求方式\n"},
      {"POST", "/api/tasks/retry", "", 400, "缺少任务 ID\n"},
      {"POST", "/api/tasks/nope/retry", "nope", 400, "任务 nope 不存在\n"},
      {"POST", "/api/tasks/" + queued_ + "/retry", queued_, 400,
       "任务 " + queued_ + " 状态为 queued，只能重试失败的任务\n"},
      {"POST", "/api/tasks/retry?id=" + running_, "", 400,
       "任务 " + running_ + " 状态为 running，只能重试失败的任务\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder w;
    // No router fills in the path's id here, so it is given by hand, or left out to exercise the
    // query.
    auto req = c.path_id.empty()
                   ? MakeRequest({.method = c.method, .target = c.target})
                   : MakeRequest({.method = c.method, .target = c.target, .path_values = {{"id", c.path_id}}});
    api_.Retry(w, *req);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }

  // The id may come in the query when the path has none.
  Recorder w;
  api_.Retry(w, *MakeRequest({.method = "POST", .target = "/api/tasks/retry?id=" + failed_}));
  ASSERT_EQ(w.status(), 200) << w.body;
  json::Value v = Must(json::Parse(w.body));
  // The retried task's id is taken from the reply, since the test does not presume that it equals
  // failed_.
  const std::string retried(v.Find("task_id")->AsString());
  EXPECT_EQ(w.body, R"({"ok":true,"task_id":")" + retried + R"(","state":"queued"})" "\n");
  // Looks the task up in the runner, to show that the retry kept the folder and kind of the failed
  // one.
  std::optional<TaskView> task = runner_->ViewForTesting(retried);
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->folder, "/v/fail");
  EXPECT_EQ(task->kind, "rescan");
}

TEST_F(TasksAPITest, ClearTakesFinishedTasksOnly) {
  // No method is named, so this is a GET, which must be refused.
  Recorder get;
  api_.Clear(get, *MakeRequest({.target = "/api/tasks/clear"}));
  EXPECT_EQ(get.status(), 405);
  EXPECT_EQ(get.body, "不支持的请求方式\n");
  Recorder w;
  api_.Clear(w, *MakeRequest({.method = "POST", .target = "/api/tasks/clear"}));
  // Only failed_ has finished, so one is cleared. That count also shows that the refused GET
  // before it removed nothing.
  EXPECT_EQ(w.body, "{\"ok\":true,\"cleared\":1}\n");
  EXPECT_EQ(Listed(""), (std::vector<std::string>{queued_, folder_, running_}));
}

}  // namespace
}  // namespace tavik::server
