// FolderManager: the service's folder work over the registry: registering
// and unregistering folders with the watcher and the two callbacks that
// tell the command line, the per-folder options, and the resolution of
// folder and video arguments for the service's tools and endpoints.
//
//   FolderManager folders(registry);
//   folders.SetWatcher(&watcher);                  // before serving
//   Result<std::string> added = folders.Add("/videos", /*no_vlm=*/false);
//   Result<ResolvedVideo> v = folders.ResolveVideo("/videos", "42");
//
// Paths are canonical (config::ResolvePath): two spellings of one folder
// give one entry.
//
// Ownership: borrows the registry, which must outlive it, and the watcher;
// the registry owns the catalogue handles and stores.
//
// Thread-safe: every method may be called from any thread; the setters are
// called before serving. The options lock is its own, taken under no other
// lock and holding none; the folder lock is the registry's.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "server/core/folder_registry.h"
#include "server/core/folder_resolution.h"
#include "server/core/folder_source.h"
#include "server/core/watch_controller.h"

namespace tavik::server {

using FolderAttachedFunc = std::function<void(const std::string& folder, bool no_vlm)>;
using FolderDetachedFunc = std::function<void(const std::string& folder, bool index_removed)>;

// Per-folder options, written when a folder is added.
struct FolderOptions {  // folderOptions
  bool NoVLM = false;  // skip the vision-language descriptions
};

// The outcome of Attach: the canonical path, and an error. A watcher that
// refuses leaves the folder registered: both are set then.
struct Attached {
  std::string folder;
  std::optional<Error> error;
};

// The outcome of Detach: whether the folder was registered, and an error;
// a registered folder may still fail to close or lose its index.
struct Detached {
  bool found = false;
  std::optional<Error> error;
};

class FolderManager {
 public:
  explicit FolderManager(FolderRegistry& registry) : registry_(registry) {}
  FolderManager(const FolderManager&) = delete;
  FolderManager& operator=(const FolderManager&) = delete;

  // Set before serving. Without a watcher folders are not watched; without
  // a callback nobody is told.
  void SetWatcher(WatchController* watcher) { watcher_ = watcher; }
  void SetOnAttached(FolderAttachedFunc fn) { on_attached_ = std::move(fn); }
  void SetOnDetached(FolderDetachedFunc fn) { on_detached_ = std::move(fn); }
  [[nodiscard]] WatchController* Watcher() const { return watcher_; }

  // Registers the folder: opens its catalogue "<folder>/.tavik/index.db"
  // (created when missing) and asks the watcher to watch it. A registered
  // folder succeeds and changes nothing. Failures: "目录不存在: %s" and "不是目录:
  // %s" with `path` as given, the catalogue's own error (nothing
  // registered), or "目录已注册但监控失败: %w" with the canonical path (the
  // folder stays registered and served, only unwatched).
  [[nodiscard]] Attached Attach(std::string_view path);
  // A folder added by the user (the folder-add endpoint, the index_folder
  // tool): Attach, then the folder's option is stored and onFolderAttached
  // told, each time, registered before or not. Answers the canonical path
  // or Attach's error, after which neither happens.
  [[nodiscard]] Result<std::string> Add(std::string_view path, bool no_vlm);
  // Unregisters the folder: stops its watch, closes its store and handle,
  // with `remove_index` deletes "<folder>/.tavik" (a link there is removed,
  // not followed), then tells onFolderDetached. Not registered: not found,
  // no error, nothing else happens. Failures, each with found set: the
  // handle's close error or "删除索引目录: %w" (callback not called), and
  // "取消监控: %w" when the watcher refuses (handle and store are still
  // closed; the index is kept and the callback not called).
  [[nodiscard]] Detached Detach(std::string_view path, bool remove_index);
  // The registered folders in order of registration; a copy.
  [[nodiscard]] std::vector<std::string> List() const { return registry_.Folders(); }

  // Stores the folder's no-vision option under its canonical path.
  void SetOptions(std::string_view folder, bool no_vlm);
  // The option stored for exactly this folder text; false when none is.
  [[nodiscard]] bool NoVLM(std::string_view folder) const;  // noVLM

  // Resolution: ResolveFolders, ResolveFolder and ResolveVideo
  // (core/folder_resolution.h) over the registry, one set of checks and
  // error texts for every tool and endpoint. Each holds the folder lock for
  // writing while it resolves; none takes the configuration lock.
  // foldersFor
  [[nodiscard]] Result<std::vector<FolderSource>> For(const std::vector<std::string>& folders,
                                                      bool skip_missing = false) {
    return ResolveFolders(registry_, folders, skip_missing);
  }
  // The catalogue a registered folder is served from now, as For finds it;
  // null with no error when the folder is not registered.
  [[nodiscard]] Result<std::shared_ptr<db::DB>> Current(const std::string& folder) {
    return registry_.Current(folder);
  }
  [[nodiscard]] Result<ResolvedFolder> ResolveOne(std::string_view folder) {  // resolveOne
    return ResolveFolder(registry_, folder);
  }
  [[nodiscard]] Result<ResolvedVideo> ResolveVideo(std::string_view folder, std::string_view video_id) {
    return server::ResolveVideo(registry_, folder, video_id);
  }

  [[nodiscard]] FolderRegistry& Registry() { return registry_; }

 private:
  FolderRegistry& registry_;
  WatchController* watcher_ = nullptr;
  FolderAttachedFunc on_attached_;
  FolderDetachedFunc on_detached_;

  mutable std::mutex opts_mu_;
  std::map<std::string, FolderOptions> opts_;  // guarded by opts_mu_
};

}  // namespace tavik::server
