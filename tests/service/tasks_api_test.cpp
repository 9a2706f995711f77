// The task list, clearing and retry through the assembled service, with
// task states held steady by the latch-held plugin kinds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/tasks/task_view.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

// Checks the task list, retry and clear routes against seven tasks: two failed, two running and
// three queued. SetUp submits them directly, not over HTTP, and uses WaitFor to hold back until
// each plugin task has reached its state, so the set stays still while replies are compared. One
// test matches list replies with pages rendered in process from the expected filter; the other
// follows retry and clear through their replies and counts. WaitFor polls every 10 ms and returns
// nullopt at the deadline, so callers must test its result.
std::optional<server::TaskView> WaitFor(Service& svc, const std::string& id,
                                        const std::function<bool(const server::TaskView&)>& ok) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = svc.server().Tasks().ViewForTesting(id);
    if (v && ok(*v)) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Running and held at the latch: the plugin's runner logs "started" just
// after its task turns running, and the pages compared below must not
// change between two reads.
bool Running(const server::TaskView& v) {
  // The order of the tests matters: logs_tail may be absent or empty, and back() needs at least
  // one line.
  return v.state == "running" && v.logs_tail && !v.logs_tail->empty() && v.logs_tail->back() == "started";
}
bool Failed(const server::TaskView& v) { return v.state == "failed"; }

class TasksApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = Service::Start({});
    ASSERT_TRUE(svc.has_value()) << svc.error().message();
    svc_ = std::move(*svc);
    TestPlugin& alpha = svc_->plugin("alpha");
    TestPlugin& beta = svc_->plugin("beta");
    // Failed: the disabled plugin's kinds have no runner.
    for (std::string folder : {"/f/a", "/f/c"}) {
      // These have to fail before alpha's job takes the worker. A beta task submitted after that
      // stays queued, as the retry in RetryAndClear shows.
      auto ref = beta.host()->SubmitTask({.Kind = beta.job_kind(), .Folder = folder, .Path = "", .Target = ""});
      ASSERT_TRUE(ref);
      ASSERT_TRUE(WaitFor(*svc_, ref->ID, Failed));
      failed_.push_back(ref->ID);
    }
    // Running: a worker job and a side job, both held at their latch.
    auto job = alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = "/f/a", .Path = "", .Target = ""});
    // The side job reaches running while the worker job is held, so it does not wait for that
    // worker.
    auto side = alpha.host()->SubmitTask({.Kind = alpha.side_kind(), .Folder = "/f/b", .Path = "", .Target = ""});
    ASSERT_TRUE(job && side);
    running_ = {job->ID, side->ID};
    for (const std::string& id : running_) ASSERT_TRUE(WaitFor(*svc_, id, Running));
    // Queued behind the held worker.
    for (std::string folder : {"/f/a", "/f/b", "/f/c"}) queued_.push_back(svc_->server().Tasks().SubmitRescan(folder, false).ID);
  }

  // The expected reply body: HTML escaping and the final newline must match what the route sends.
  // A marshalling failure gives "", which shows up as a mismatch.
  std::string Page(const server::TaskFilter& f) {
    Result<std::string> text = json::Marshal(svc_->server().Tasks().ViewsPage(f), {.escape_html = true});
    return text ? *text + "\n" : "";
  }

  std::unique_ptr<Service> svc_;
  // Each list is in submission order; RetryAndClear relies on failed_[0] being the task of folder
  // /f/a.
  std::vector<std::string> running_, failed_, queued_;
};

TEST_F(TasksApiTest, QueryRowsBecomeTheFilter) {
  struct Case {
    std::string query;
    server::TaskFilter filter;
  };
  // Lists are split at commas, trimmed, and lose their empty parts, so "running,%20queued,,failed"
  // gives three states. A folder keeps its leading space. When a key is repeated, the first value
  // wins. Zero, negative, fractional, non-numeric and overflowing numbers leave the default, while
  // "%2B2" decodes to "+2" and counts as 2.
  const std::vector<Case> cases = {
      {"", {}},
      {"?state=running,%20queued,,failed", {.States = {"running", "queued", "failed"}}},
      {"?state=failed&state=running", {.States = {"failed"}}},
      {"?state=,%20,", {}},
      {"?kind=rescan", {.Kinds = {"rescan"}}},
      {"?kind=beta_job,alpha_side&state=failed", {.States = {"failed"}, .Kinds = {"beta_job", "alpha_side"}}},
      {"?folder=/f/a", {.Folder = "/f/a"}},
      {"?folder=%20/f/a", {.Folder = " /f/a"}},
      {"?folder=/f/a&folder=/f/b", {.Folder = "/f/a"}},
      {"?limit=abc&offset=-5", {}},
      {"?limit=2", {.Limit = 2}},
      {"?limit=2&offset=3", {.Limit = 2, .Offset = 3}},
      {"?limit=0&offset=0", {}},
      {"?limit=-1&offset=1.5", {}},
      {"?limit=%2B2", {.Limit = 2}},
      {"?limit=99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Rendered once and compared with three replies, which works only because no task changes
    // state meanwhile.
    const std::string want = Page(c.filter);
    // The list route answers the same whatever the method is.
    for (const char* method : {"GET", "DELETE", "POST"}) {
      WireReply r = Do(*svc_, {.method = method, .target = "/api/tasks" + c.query});
      ASSERT_EQ(r.status, 200) << method;
      EXPECT_EQ(r.body, want) << method;
    }
  }
  // The filters select what they say.
  Result<json::Value> all = json::Parse(Do(*svc_, {.target = "/api/tasks?state=running,queued,failed"}).body);
  ASSERT_TRUE(all);
  // 2 running, 3 queued and 2 failed.
  EXPECT_EQ(all->Find("total")->ToInt64(), 7);
  Result<json::Value> two = json::Parse(Do(*svc_, {.target = "/api/tasks?limit=2&kind=rescan"}).body);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Find("tasks")->if_array()->size(), 2u);
  // The total counts the matches before the limit is applied: 3 rescans, of which the page holds
  // 2.
  EXPECT_EQ(two->Find("total")->ToInt64(), 3);
}

TEST_F(TasksApiTest, RetryAndClear) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact for refusals
  };
  // Refusals come first and change nothing, so the counts below still start from seven. In the
  // last one the query names a failed task that could be retried; the refusal shows that the id in
  // the path decides.
  const std::vector<Case> refusals = {
      {"/api/tasks/t999/retry", 400, "任务 t999 不存在\n"},
      {"/api/tasks/" + running_[0] + "/retry", 400, "任务 " + running_[0] + " 状态为 running，只能重试失败的任务\n"},
      {"/api/tasks/" + queued_[0] + "/retry?id=" + failed_[0], 400,
       "任务 " + queued_[0] + " 状态为 queued，只能重试失败的任务\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.target);
    WireReply r = Do(*svc_, {.method = "POST", .target = c.target});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  WireReply r = Do(*svc_, {.method = "POST", .target = "/api/tasks/" + failed_[0] + "/retry"});
  ASSERT_EQ(r.status, 200) << r.body;
  Result<json::Value> v = json::Parse(r.body);
  ASSERT_TRUE(v);
  const std::string again(v->Find("task_id")->AsString());
  // A retry makes a new task and leaves the failed one in the table.
  EXPECT_NE(again, failed_[0]);
  EXPECT_EQ(r.body, R"({"ok":true,"task_id":")" + again + R"(","state":"queued"})" "\n");
  auto task = svc_->server().Tasks().ViewForTesting(again);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->kind, "beta_job");
  EXPECT_EQ(task->folder, "/f/a");
  EXPECT_EQ(task->state, "queued");  // behind the held worker

  r = Do(*svc_, {.method = "POST", .target = "/api/tasks/clear", .body = "ignored"});
  ASSERT_EQ(r.status, 200);
  // Both original failures go, including the one already retried. The request body has no effect.
  EXPECT_EQ(r.body, "{\"ok\":true,\"cleared\":2}\n");
  Result<json::Value> left = json::Parse(Do(*svc_, {.target = "/api/tasks"}).body);
  ASSERT_TRUE(left);
  // 7 tasks, plus 1 from the retry, less the 2 cleared.
  EXPECT_EQ(left->Find("total")->ToInt64(), 6);  // the running and queued ones
  // Clearing with nothing to remove still succeeds and reports 0.
  EXPECT_EQ(Do(*svc_, {.method = "POST", .target = "/api/tasks/clear"}).body, "{\"ok\":true,\"cleared\":0}\n");
}

}  // namespace
}  // namespace tavik::testservice
