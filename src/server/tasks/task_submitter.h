// TaskSubmitter: the service's task submissions under the names its callers
// use (the MCP tools, the admin API, the watcher, the command line): the
// eight built-in kinds in their automatic and manual forms, and source
// generation. Each hands its request to the runner and answers with the
// runner's snapshot unchanged; Manual marks an explicit request of the
// user, which never waits for the idle window.
//
//   TaskSubmitter submit(runner);
//   TaskSnapshot s = submit.SubmitIndexFileManual("/v", "/v/a.mp4", false);
//   if (s.State == "failed") ...   // refused: full or closed
//
// Ownership: borrows the runner, which must outlive it; holds nothing else.
//
// Thread-safe, as the runner is; takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "server/tasks/task.h"

namespace tavik::server {

class TaskRunner;

class TaskSubmitter {
 public:
  explicit TaskSubmitter(TaskRunner& runner) : runner_(runner) {}

  TaskSnapshot SubmitIndexFolder(std::string folder, bool no_vlm);
  TaskSnapshot SubmitIndexFolderManual(std::string folder, bool no_vlm);
  TaskSnapshot SubmitRescan(std::string folder, bool no_vlm);
  TaskSnapshot SubmitRescanManual(std::string folder, bool no_vlm);
  TaskSnapshot SubmitIndexFile(std::string folder, std::string path, bool no_vlm);
  TaskSnapshot SubmitIndexFileManual(std::string folder, std::string path, bool no_vlm);
  TaskSnapshot SubmitRemoveFile(std::string folder, std::string path);
  TaskSnapshot SubmitRemoveDir(std::string folder, std::string dir);
  // Source generation, as the runner's submissions of the same names.
  TaskSnapshot SubmitDescribeFolder(std::string folder);
  TaskSnapshot SubmitDescribeVideo(std::string folder, std::string video_id, bool force);
  std::pair<int64_t, std::vector<std::string>> SubmitReanalyze(const std::vector<std::string>& folders);

 private:
  TaskRunner& runner_;
};

}  // namespace tavik::server
