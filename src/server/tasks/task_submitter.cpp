/*
 * Passes each submission straight to the matching runner method on the caller's thread and returns
 * its answer untouched, so merging, numbering and refusal are decided in the runner alone. The
 * bodies stand here because the header only forward-declares TaskRunner, and calling it needs the
 * full type.
 */
#include "server/tasks/task_submitter.h"

#include <utility>

#include "server/tasks/task_runner.h"

namespace tavik::server {

// no_vlm may not take effect when a twin is already queued: after a call for "/v" with true, a
// second one with false gets the first snapshot back, still true.
TaskSnapshot TaskSubmitter::SubmitIndexFolder(std::string folder, bool no_vlm) {
  return runner_.SubmitFolder(std::move(folder), no_vlm);
}
// Differs from the automatic form only in the runner method it calls, so that choice alone carries
// the user's explicit request.
TaskSnapshot TaskSubmitter::SubmitIndexFolderManual(std::string folder, bool no_vlm) {
  return runner_.SubmitFolderManual(std::move(folder), no_vlm);
}
TaskSnapshot TaskSubmitter::SubmitRescan(std::string folder, bool no_vlm) {
  return runner_.SubmitRescan(std::move(folder), no_vlm);
}
TaskSnapshot TaskSubmitter::SubmitRescanManual(std::string folder, bool no_vlm) {
  return runner_.SubmitRescanManual(std::move(folder), no_vlm);
}
TaskSnapshot TaskSubmitter::SubmitIndexFile(std::string folder, std::string path, bool no_vlm) {
  return runner_.SubmitFile(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot TaskSubmitter::SubmitIndexFileManual(std::string folder, std::string path, bool no_vlm) {
  return runner_.SubmitFileManual(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot TaskSubmitter::SubmitRemoveFile(std::string folder, std::string path) {
  return runner_.SubmitRemove(std::move(folder), std::move(path));
}
TaskSnapshot TaskSubmitter::SubmitRemoveDir(std::string folder, std::string dir) {
  return runner_.SubmitRemoveDir(std::move(folder), std::move(dir));
}

TaskSnapshot TaskSubmitter::SubmitDescribeFolder(std::string folder) {
  return runner_.SubmitDescribeFolder(std::move(folder));
}
TaskSnapshot TaskSubmitter::SubmitDescribeVideo(std::string folder, std::string video_id, bool force) {
  return runner_.SubmitDescribeVideo(std::move(folder), std::move(video_id), force);
}
std::pair<int64_t, std::vector<std::string>> TaskSubmitter::SubmitReanalyze(const std::vector<std::string>& folders) {
  return runner_.SubmitReanalyze(folders);
}

}  // namespace tavik::server
