// FoldersAPI: the folder list with each catalogue's statistics and active
// tasks, folder addition and removal (/api/folders: GET, POST, DELETE), and
// rescans of one folder or of all (/api/rescan).
//
// Borrows the live settings, the folder work (registration, per-folder
// options, resolution) and the task runner, which must outlive the routes.
// Thread-safe: no state of its own.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_manager.h"
#include "server/core/live_settings.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

class FoldersAPI {
 public:
  FoldersAPI(LiveSettings& settings, FolderManager& folders, TaskRunner& tasks)
      : settings_(settings), folders_(folders), tasks_(tasks) {}

  void Folders(http::ResponseWriter& w, http::Request& r);
  void Rescan(http::ResponseWriter& w, http::Request& r);

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Add(http::ResponseWriter& w, http::Request& r);
  void Remove(http::ResponseWriter& w, http::Request& r);

  LiveSettings& settings_;
  FolderManager& folders_;
  TaskRunner& tasks_;
};

}  // namespace tavik::server
