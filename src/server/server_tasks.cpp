/*
 * Forwards each task submission made on the Server to the method of the same name on submitter_
 * and hands its result back unchanged. This layer adds no check, lock or state of its own, so
 * whatever decides a task's fate happens behind submitter_. That pointer is dereferenced untested
 * and must be set before the first call.
 */
#include <utility>

#include "server/server.h"

namespace tavik::server {

// The strings come by value and are moved on, so a caller that passes a temporary pays for no copy
// here.
TaskSnapshot Server::SubmitIndexFolder(std::string folder, bool no_vlm) {
  return submitter_->SubmitIndexFolder(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitIndexFolderManual(std::string folder, bool no_vlm) {
  return submitter_->SubmitIndexFolderManual(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitRescan(std::string folder, bool no_vlm) {
  return submitter_->SubmitRescan(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitRescanManual(std::string folder, bool no_vlm) {
  return submitter_->SubmitRescanManual(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitIndexFile(std::string folder, std::string path, bool no_vlm) {
  return submitter_->SubmitIndexFile(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot Server::SubmitIndexFileManual(std::string folder, std::string path, bool no_vlm) {
  return submitter_->SubmitIndexFileManual(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot Server::SubmitRemoveFile(std::string folder, std::string path) {
  return submitter_->SubmitRemoveFile(std::move(folder), std::move(path));
}
TaskSnapshot Server::SubmitRemoveDir(std::string folder, std::string dir) {
  return submitter_->SubmitRemoveDir(std::move(folder), std::move(dir));
}

TaskSnapshot Server::SubmitDescribeFolder(std::string folder) {
  return submitter_->SubmitDescribeFolder(std::move(folder));
}
TaskSnapshot Server::SubmitDescribeVideo(std::string folder, std::string video_id, bool force) {
  return submitter_->SubmitDescribeVideo(std::move(folder), std::move(video_id), force);
}
// The list is only borrowed for the call, so the caller keeps it intact.
std::pair<int64_t, std::vector<std::string>> Server::SubmitReanalyze(const std::vector<std::string>& folders) {
  return submitter_->SubmitReanalyze(folders);
}

}  // namespace tavik::server
