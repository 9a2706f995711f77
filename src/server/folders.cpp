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
#include "vstore/engine.h"

namespace tavik::server {
namespace {

bool isVideoID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool isBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

// A store together with the catalogue it was opened from: a blob store
// reads the catalogue's own table, so the catalogue must outlive it, also
// when the registry has let go of both.
struct storeWithCatalogue {
  std::shared_ptr<db::DB> catalogue;
  std::unique_ptr<vstore::Store> store;  // destroyed first
};

std::optional<fileID> fileIDOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return fileID{st.st_dev, st.st_ino};
}

}  // namespace

Server::retiredHandles::~retiredHandles() {
  for (const auto& store : stores_) (void)store->Close();
  for (const auto& catalogue : catalogues_) (void)catalogue->Close();
  // The folder itself may have been replaced too, and the watches of the
  // old directory see nothing of the new one.
  if (s_.watcher_ != nullptr) {
    for (const std::string& folder : folders_) (void)s_.watcher_->RefreshFolder(folder);
  }
}

void Server::retiredHandles::add(const std::string& folder, std::shared_ptr<db::DB> catalogue,
                                 std::shared_ptr<vstore::Store> store) {
  folders_.push_back(folder);
  if (catalogue) catalogues_.push_back(std::move(catalogue));
  if (store) stores_.push_back(std::move(store));
}

Result<std::shared_ptr<db::DB>> Server::currentCatalogueLocked(const std::string& folder, retiredHandles& retired,
                                                               bool* missing) {
  std::shared_ptr<db::DB>& held = dbs_[folder];
  const std::string file = db::IndexDBPath(folder);
  const std::optional<fileID> now = fileIDOf(file);
  if (held && now) {
    auto it = db_files_.find(folder);
    if (it != db_files_.end() && it->second == *now) return held;
  }
  if (held) {
    // The file this handle reads is not the one at the path any more: the
    // folder was deleted or restored, its disk unplugged or mounted again.
    std::shared_ptr<vstore::Store> store;
    if (auto it = vec_stores_.find(folder); it != vec_stores_.end()) {
      store = std::move(it->second);
      vec_stores_.erase(it);
    }
    retired.add(folder, std::move(held), std::move(store));
    held = nullptr;
    db_files_.erase(folder);
    log_(Sprintf("📂 索引库已不是打开时的文件，停用旧句柄: %s", folder));
  }
  if (!now) {
    if (missing != nullptr) *missing = true;
    // Nothing is created: a folder that went stays gone, and a missing
    // index is rebuilt by a rescan, which the indexer does inside the folder.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Fail(Sprintf("目录不存在: %s", folder));
    return Fail(Sprintf("目录 %s 的索引库已不存在（重新扫描可重建）", folder));
  }
  auto opened = db::DB::OpenExisting(file);
  if (!opened) return Fail(opened.error());
  held = std::shared_ptr<db::DB>(std::move(*opened));
  // Taken before the open: a file replaced in between is found at the next
  // look and opened again.
  db_files_[folder] = *now;
  retired.add(folder, nullptr, nullptr);
  log_(Sprintf("📂 已打开目录当前的索引库: %s", folder));
  return held;
}

Result<std::shared_ptr<db::DB>> Server::currentCatalogue(const std::string& folder) {
  retiredHandles retired(*this);
  std::unique_lock lock(mu_);
  if (!dbs_.contains(folder)) return std::shared_ptr<db::DB>();
  return currentCatalogueLocked(folder, retired);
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
    std::unique_lock lock(mu_);
    if (dbs_.contains(folder)) return {folder, std::nullopt};
    auto catalogue = db::DB::OpenInFolder(folder);
    if (!catalogue) return {"", catalogue.error()};
    if (std::optional<fileID> id = fileIDOf(db::IndexDBPath(folder))) db_files_[folder] = *id;
    dbs_.emplace(folder, std::shared_ptr<db::DB>(std::move(*catalogue)));
    folders_.push_back(folder);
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
    std::unique_lock lock(mu_);
    auto it = dbs_.find(folder);
    if (it == dbs_.end()) return {false, std::nullopt};
    catalogue = std::move(it->second);
    dbs_.erase(it);
    db_files_.erase(folder);
    folders_.erase(std::find(folders_.begin(), folders_.end(), folder));
  }
  std::optional<Error> unwatched;
  if (watcher_ != nullptr) {
    if (auto r = watcher_->RemoveFolder(folder); !r) unwatched = Errorf("取消监控: %w", r.error());
  }
  std::shared_ptr<vstore::Store> store;
  {
    std::unique_lock lock(mu_);
    if (auto it = vec_stores_.find(folder); it != vec_stores_.end()) {
      store = std::move(it->second);
      vec_stores_.erase(it);
    }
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

std::vector<std::string> Server::Folders() const {
  std::shared_lock lock(mu_);
  return folders_;
}

Result<std::shared_ptr<vstore::Store>> Server::storeFor(const std::string& folder,
                                                        const std::shared_ptr<db::DB>& catalogue) {
  if (auto it = vec_stores_.find(folder); it != vec_stores_.end()) return it->second;
  auto opened = vstore::OpenFor(*catalogue, folder);
  if (!opened) return Fail(opened.error());
  auto both = std::make_shared<storeWithCatalogue>(catalogue, std::move(*opened));
  std::shared_ptr<vstore::Store> store(both, both->store.get());
  vec_stores_.emplace(folder, store);
  return store;
}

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
  retiredHandles retired(*this);
  // For writing throughout: a store opened here is opened once.
  std::unique_lock lock(mu_);
  std::vector<folderSource> sources;
  for (const std::string& folder : canonical) {
    if (!dbs_.contains(folder)) return Fail(Sprintf("folder 未注册: %s（先用 index_folder 注册）", folder));
    bool missing = false;
    auto catalogue = currentCatalogueLocked(folder, retired, &missing);
    if (!catalogue) {
      if (missing && skip_missing) continue;
      return Fail(catalogue.error());
    }
    auto store = storeFor(folder, *catalogue);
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
