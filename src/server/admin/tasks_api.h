// TasksAPI: the task list, the clearing of finished history and the retry
// of a failed task (/api/tasks, POST /api/tasks/clear, POST
// /api/tasks/{id}/retry): HTTP faces of the task runner.
//
// Borrows the runner, which must outlive the routes. Thread-safe: no state
// of its own.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tavik::server {

class TaskRunner;

class TasksAPI {
 public:
  explicit TasksAPI(TaskRunner& tasks) : tasks_(tasks) {}

  void List(http::ResponseWriter& w, http::Request& r);
  void Clear(http::ResponseWriter& w, http::Request& r);
  void Retry(http::ResponseWriter& w, http::Request& r);

 private:
  TaskRunner& tasks_;
};

}  // namespace tavik::server
