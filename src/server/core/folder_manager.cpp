// Registering and unregistering folders, and their options; the resolution
// of folder and video arguments is core/folder_resolution.cpp.
#include "server/core/folder_manager.h"

#include <sys/stat.h>

#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"

namespace tavik::server {

Attached FolderManager::Attach(std::string_view path) {
  const std::string folder = config::ResolvePath(path);
  struct stat st;
  // stat would stop at a NUL byte and find the directory before it.
  if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0) {
    return {"", Errorf("目录不存在: %s", EscapeControlBytes(path))};
  }
  if (!S_ISDIR(st.st_mode)) return {"", Errorf("不是目录: %s", path)};
  Result<bool> added = registry_.Attach(folder, [&]() -> Result<std::shared_ptr<db::DB>> {
    auto catalogue = db::DB::OpenInFolder(folder);
    if (!catalogue) return Fail(catalogue.error());
    return std::shared_ptr<db::DB>(std::move(*catalogue));
  });
  if (!added) return {"", added.error()};
  if (!*added) return {folder, std::nullopt};
  if (watcher_ != nullptr) {
    if (auto r = watcher_->AddFolder(folder); !r) {
      return {folder, Errorf("目录已注册但监控失败: %w", r.error())};
    }
  }
  return {folder, std::nullopt};
}

Detached FolderManager::Detach(std::string_view path, bool remove_index) {
  const std::string folder = config::ResolvePath(path);
  std::optional<std::shared_ptr<db::DB>> removed = registry_.Detach(folder);
  if (!removed) return {false, std::nullopt};
  const std::shared_ptr<db::DB> catalogue = std::move(*removed);
  std::optional<Error> unwatched;
  if (watcher_ != nullptr) {
    if (auto r = watcher_->RemoveFolder(folder); !r) unwatched = Errorf("取消监控: %w", r.error());
  }
  std::shared_ptr<vstore::Store> store = registry_.TakeStore(folder);
  // Closed outside the lock: a close waits for the calls running on the
  // store or handle, and the registry need not wait with it.
  if (store) (void)store->Close();
  // A folder that had lost its catalogue has no handle left to close.
  Result<void> closed = catalogue ? catalogue->Close() : Result<void>();
  // A folder still watched keeps its index: the watcher would go on
  // reporting changes into a folder whose data directory is gone.
  if (unwatched) return {true, unwatched};
  if (!closed) return {true, closed.error()};
  if (remove_index) {
    // RemoveAll removes a link in place of ".tavik" without following it.
    if (auto r = RemoveAll(path::Join(folder, ".tavik")); !r) {
      return {true, Errorf("删除索引目录: %w", r.error())};
    }
  }
  if (on_detached_) on_detached_(folder, remove_index);
  return {true, std::nullopt};
}

Result<std::string> FolderManager::Add(std::string_view path, bool no_vlm) {
  Attached attached = Attach(path);
  if (attached.error) return Fail(*attached.error);
  SetOptions(attached.folder, no_vlm);
  if (on_attached_) on_attached_(attached.folder, no_vlm);
  return attached.folder;
}

void FolderManager::SetOptions(std::string_view folder, bool no_vlm) {
  const std::string key = config::ResolvePath(folder);
  std::lock_guard lock(opts_mu_);
  opts_[key] = FolderOptions{.NoVLM = no_vlm};
}

bool FolderManager::NoVLM(std::string_view folder) const {
  std::lock_guard lock(opts_mu_);
  auto it = opts_.find(std::string(folder));
  return it != opts_.end() && it->second.NoVLM;
}

}  // namespace tavik::server
