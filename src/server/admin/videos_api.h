// VideosAPI: the panel's video endpoints: the list of one folder's videos
// with their index and description state (GET /api/videos), a video's
// source file and its download, its poster, shot grid and media file, and
// the requests to describe, re-index or re-analyse (POST).
//
// Borrows the live settings, the folder work (resolution, per-folder
// options) and the task runner, which must outlive the routes.
// Thread-safe: no state of its own.
#pragma once

#include <optional>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_manager.h"
#include "server/core/live_settings.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

class VideosAPI {
 public:
  VideosAPI(LiveSettings& settings, FolderManager& folders, TaskRunner& tasks)
      : settings_(settings), folders_(folders), tasks_(tasks) {}

  void Videos(http::ResponseWriter& w, http::Request& r);
  void Source(http::ResponseWriter& w, http::Request& r);
  void SourceDownload(http::ResponseWriter& w, http::Request& r);
  void Describe(http::ResponseWriter& w, http::Request& r);
  void Reindex(http::ResponseWriter& w, http::Request& r);
  void Reanalyze(http::ResponseWriter& w, http::Request& r);
  void Poster(http::ResponseWriter& w, http::Request& r);
  void Grid(http::ResponseWriter& w, http::Request& r);
  void File(http::ResponseWriter& w, http::Request& r);

 private:
  // The video a per-video route names (`path` and `{id}`), or nothing once
  // a wrong method (405) or an unresolvable video (400) has been answered.
  [[nodiscard]] std::optional<ResolvedVideo> RequestedVideo(http::ResponseWriter& w, http::Request& r,
                                                            std::string_view method);

  LiveSettings& settings_;
  FolderManager& folders_;
  TaskRunner& tasks_;
};

}  // namespace tavik::server
