#include <utility>

#include "server/server.h"

namespace tavik::server {

TaskSnapshot Server::SubmitIndexFolder(std::string folder, bool no_vlm) {
  return tasks_->SubmitFolder(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitIndexFolderManual(std::string folder, bool no_vlm) {
  return tasks_->SubmitFolderManual(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitRescan(std::string folder, bool no_vlm) {
  return tasks_->SubmitRescan(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitRescanManual(std::string folder, bool no_vlm) {
  return tasks_->SubmitRescanManual(std::move(folder), no_vlm);
}
TaskSnapshot Server::SubmitIndexFile(std::string folder, std::string path, bool no_vlm) {
  return tasks_->SubmitFile(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot Server::SubmitIndexFileManual(std::string folder, std::string path, bool no_vlm) {
  return tasks_->SubmitFileManual(std::move(folder), std::move(path), no_vlm);
}
TaskSnapshot Server::SubmitRemoveFile(std::string folder, std::string path) {
  return tasks_->SubmitRemove(std::move(folder), std::move(path));
}
TaskSnapshot Server::SubmitRemoveDir(std::string folder, std::string dir) {
  return tasks_->SubmitRemoveDir(std::move(folder), std::move(dir));
}

TaskSnapshot Server::SubmitDescribeFolder(std::string folder) {
  return tasks_->SubmitDescribeFolder(std::move(folder));
}
TaskSnapshot Server::SubmitDescribeVideo(std::string folder, std::string video_id, bool force) {
  return tasks_->SubmitDescribeVideo(std::move(folder), std::move(video_id), force);
}
std::pair<int64_t, std::vector<std::string>> Server::SubmitReanalyze(const std::vector<std::string>& folders) {
  return tasks_->SubmitReanalyze(folders);
}

}  // namespace tavik::server
