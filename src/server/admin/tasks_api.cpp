// The task list, the clearing of finished history and the retry of a
// failed task: HTTP faces of the task runner.
#include "server/admin/tasks_api.h"

#include <string>

#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/admin/query_params.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_view.h"

namespace tavik::server {

namespace {

// Sent on success only, hence the fixed ok; refusals go out as plain text through WriteError.
struct TasksClearReply {
  bool ok = true;
  int64_t cleared = 0;
};
BOOST_DESCRIBE_STRUCT(TasksClearReply, (), (ok, cleared))

struct TaskRetryReply {
  // Filled from the snapshot RetryTask returns, not from the id the client sent.
  bool ok = true;
  std::string task_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(TaskRetryReply, (), (ok, task_id, state))

}  // namespace

void TasksAPI::List(http::ResponseWriter& w, http::Request& r) {
  TaskFilter filter;
  // An empty list means no filter, so "?state=,," lists the same as no parameter.
  filter.States = SplitCSV(r.Query("state"));
  filter.Kinds = SplitCSV(r.Query("kind"));
  filter.Folder = std::string(r.Query("folder"));
  // Text that is no positive number becomes zero, which sets no limit: "-1" lists everything.
  filter.Limit = PositiveOrZero(r.Query("limit"));
  filter.Offset = PositiveOrZero(r.Query("offset"));
  httpx::WriteJSON(w, tasks_.ViewsPage(filter));
}

void TasksAPI::Clear(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  httpx::WriteJSON(w, TasksClearReply{.ok = true, .cleared = tasks_.ClearHistory()});
}

void TasksAPI::Retry(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  std::string id(r.PathValue("id"));
  // The path's id wins; the query is read only when the path has none.
  if (id.empty()) id = std::string(r.Query("id"));
  if (id.empty()) {
    http::WriteError(w, "缺少任务 ID", http::kStatusBadRequest);
    return;
  }
  // The runner decides whether the task may be retried. Its message becomes the body of the 400,
  // for an unknown id as for a task that has not failed.
  Result<TaskSnapshot> task = tasks_.RetryTask(id);
  if (!task) {
    http::WriteError(w, task.error().message(), http::kStatusBadRequest);
    return;
  }
  httpx::WriteJSON(w, TaskRetryReply{.ok = true, .task_id = task->ID, .state = task->State});
}

}  // namespace tavik::server
