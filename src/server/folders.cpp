// The folder registry and the resolution of folder and video arguments.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "server/server.h"

namespace tavik::server {
namespace {

bool isVideoID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

}  // namespace

Result<std::shared_ptr<db::DB>> Server::currentCatalogue(const std::string& folder) {
  return registry_.Current(folder);
}

Attached Server::AttachFolder(std::string_view path) {
  const std::string folder = config::ResolvePath(path);
  struct stat st;
  // stat would stop at a NUL byte and find the directory before it.
  if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0) {
    return {"", Errorf("目录不存在: %s", path)};
  }
  if (!S_ISDIR(st.st_mode)) return {"", Errorf("不是目录: %s", path)};
  {
    // Held across the open, so two attaches of one folder open one handle.
    std::unique_lock lock(registry_.mutex());
    if (registry_.ContainsLocked(folder)) return {folder, std::nullopt};
    auto catalogue = db::DB::OpenInFolder(folder);
    if (!catalogue) return {"", catalogue.error()};
    registry_.AddLocked(folder, std::shared_ptr<db::DB>(std::move(*catalogue)));
  }
  if (watcher_ != nullptr) {
    if (auto r = watcher_->AddFolder(folder); !r) {
      return {folder, Errorf("目录已注册但监控失败: %w", r.error())};
    }
  }
  return {folder, std::nullopt};
}

Detached Server::DetachFolder(std::string_view path, bool remove_index) {
  const std::string folder = config::ResolvePath(path);
  std::shared_ptr<db::DB> catalogue;
  {
    std::unique_lock lock(registry_.mutex());
    if (!registry_.ContainsLocked(folder)) return {false, std::nullopt};
    catalogue = registry_.RemoveLocked(folder);
  }
  std::optional<Error> unwatched;
  if (watcher_ != nullptr) {
    if (auto r = watcher_->RemoveFolder(folder); !r) unwatched = Errorf("取消监控: %w", r.error());
  }
  std::shared_ptr<vstore::Store> store;
  {
    std::unique_lock lock(registry_.mutex());
    store = registry_.TakeStoreLocked(folder);
  }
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
  if (on_folder_detached_) on_folder_detached_(folder, remove_index);
  return {true, std::nullopt};
}

std::vector<std::string> Server::Folders() const { return registry_.Folders(); }

Result<std::vector<folderSource>> Server::foldersFor(const std::vector<std::string>& folders, bool skip_missing) {
  if (folders.empty()) return Fail("folders 必填且至少包含一个来源目录");
  std::vector<std::string> canonical;
  std::set<std::string> seen;
  for (const std::string& entry : folders) {
    if (isBlank(entry)) return Fail("folders 不能包含空白目录");
    // White space decides blankness only; the entry is resolved as given.
    std::string folder = config::ResolvePath(entry);
    if (seen.insert(folder).second) canonical.push_back(std::move(folder));
  }
  FolderRegistry::Retired retired(registry_);
  // For writing throughout: a store opened here is opened once.
  std::unique_lock lock(registry_.mutex());
  std::vector<folderSource> sources;
  for (const std::string& folder : canonical) {
    if (!registry_.ContainsLocked(folder)) return Fail(Sprintf("folder 未注册: %s（先用 index_folder 注册）", folder));
    bool missing = false;
    auto catalogue = registry_.CurrentLocked(folder, retired, &missing);
    if (!catalogue) {
      if (missing && skip_missing) continue;
      return Fail(catalogue.error());
    }
    auto store = registry_.StoreLocked(folder, *catalogue);
    if (!store) return Fail(store.error());
    sources.push_back({folder, std::move(*catalogue), std::move(*store)});
  }
  return sources;
}

Result<resolvedFolder> Server::resolveOne(std::string_view folder) {
  if (isBlank(folder)) return Fail("folder 必填且不能为空白");
  auto sources = foldersFor({std::string(folder)});
  if (!sources) return Fail(sources.error());
  return resolvedFolder{sources->front().folder, sources->front().db};
}

Result<resolvedVideo> Server::resolveVideo(std::string_view folder, std::string_view video_id) {
  if (!isVideoID(video_id)) return Fail("video_id 必须为 64 位小写十六进制 SHA-256 字符串");
  auto resolved = resolveOne(folder);
  if (!resolved) return Fail(resolved.error());
  auto video = resolved->db->GetVideo(video_id);
  if (!video) {
    if (Is(video.error(), db::ErrNotFound)) {
      return Fail(Sprintf(
          "目录 %s 的索引中没有 video_id=%s 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos 查看现有视频）",
          resolved->folder, video_id));
    }
    return Fail(Errorf("目录 %s 中无法获取 video_id=%s: %w", resolved->folder, video_id, video.error()));
  }
  return resolvedVideo{resolved->folder, std::move(resolved->db), std::move(*video)};
}

}  // namespace tavik::server
