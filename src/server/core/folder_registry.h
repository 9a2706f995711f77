// FolderRegistry: the registered folders with their open catalogues and
// vector stores. A folder's catalogue is the file "<folder>/.tavik/index.db"
// as it is now: each look compares the file at the path with the one the
// handle was opened on, and a replaced file (the folder deleted and
// restored, its disk mounted again) is opened in place of the old one.
//
//   FolderRegistry folders(log);
//   folders.SetOnRefresh([&](const std::string& f) { (void)watcher.RefreshFolder(f); });
//   auto added = folders.Attach("/v", [] { return OpenCatalogue("/v"); });
//   auto sources = folders.Sources({"/v"}, /*skip_missing=*/false);
//   if (folders.RegisteredNow("/v")) ...           // the task runner's check
//
// Paths are canonical; the registry does not resolve them.
//
// Ownership: owns the handles and stores it holds; they are shared with
// whoever resolved them and closed by RemoveLocked's caller, CloseAllLocked
// or a Retired set, after which they fail every call with their component's
// ErrClosed and are freed when the last holder lets go.
//
// Thread-safe: every public method may be called from any thread and takes
// the folder lock itself; no caller holds it. The log and the refresh hook
// are set before other threads see the object.
//
// Locks: the folder lock is the only one, and nothing outside the registry
// takes it. Nothing closes or refreshes under it, except the migration's
// switch (Migrate): a Retired set does that when it goes, after the lock is
// released.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "server/core/folder_source.h"
#include "vstore/store.h"

namespace tavik::server {

// The identity of a catalogue file: a folder restored from a backup or a
// disk mounted again puts another file at the same path.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

class FolderRegistry {
 public:
  using LogFunc = std::function<void(std::string_view line)>;
  using RefreshFunc = std::function<void(const std::string& folder)>;

  explicit FolderRegistry(LogFunc log);
  FolderRegistry(const FolderRegistry&) = delete;
  FolderRegistry& operator=(const FolderRegistry&) = delete;

  // Told each folder whose catalogue handle changed, once the lock is
  // released; the watchers of the old directory see nothing of a new one.
  // Set before other threads see the registry.
  void SetOnRefresh(RefreshFunc refresh) { on_refresh_ = std::move(refresh); }

  // Handles let go of under the folder lock, closed once it is released (a
  // close waits for the calls running on them), and the folders whose
  // catalogue changed, handed to the refresh hook then. Declared before the
  // lock it is filled under, so it is settled after the release.
  class Retired {
   public:
    explicit Retired(FolderRegistry& registry) : registry_(registry) {}
    Retired(const Retired&) = delete;
    Retired& operator=(const Retired&) = delete;
    ~Retired();
    void Add(const std::string& folder, std::shared_ptr<db::DB> catalogue, std::shared_ptr<vstore::Store> store);

   private:
    FolderRegistry& registry_;
    std::vector<std::string> folders_;
    std::vector<std::shared_ptr<db::DB>> catalogues_;
    std::vector<std::shared_ptr<vstore::Store>> stores_;
  };

  // The registered folders in order of registration; a copy.
  [[nodiscard]] std::vector<std::string> Folders() const;
  // Whether the folder is registered; its catalogue is looked at too, so a
  // replaced file is opened now (the task runner asks at each task's start).
  [[nodiscard]] bool RegisteredNow(const std::string& folder);
  // The catalogue the folder is served from now, as CurrentLocked finds
  // it; null with no error when the folder is not registered.
  [[nodiscard]] Result<std::shared_ptr<db::DB>> Current(const std::string& folder);
  // The directory at the folder's path, for an indexing task to work in:
  // one holding a catalogue, or one that is the folder without its index
  // (see CurrentLocked). Else "目录不存在: %s", and the task makes nothing:
  // an empty directory in the folder's place, as a bare mount point is,
  // must not be given a catalogue that passes for the folder's.
  [[nodiscard]] Result<FileID> IndexRoot(const std::string& folder) const;

  // Opens a catalogue for a folder being registered.
  using Opener = std::function<Result<std::shared_ptr<db::DB>>()>;
  // Registers the folder with the handle `open` gives, holding the lock
  // across the open so two attaches of one folder open one handle. True
  // when it was registered now, false when it was already (`open` not
  // called); `open`'s error registers nothing.
  [[nodiscard]] Result<bool> Attach(const std::string& folder, const Opener& open);
  // Unregisters the folder and hands back its handle (null when it had
  // none), not closed; nothing when it was not registered. Its store stays
  // until TakeStore.
  [[nodiscard]] std::optional<std::shared_ptr<db::DB>> Detach(const std::string& folder);
  // Lets go of the folder's store and hands it back, not closed; null when
  // none was open.
  [[nodiscard]] std::shared_ptr<vstore::Store> TakeStore(const std::string& folder);
  // The registered folders' catalogues as the files now at their paths,
  // each with its store, in the order given. An unregistered folder fails
  // with "folder 未注册: %s（先用 index_folder 注册）"; one that has lost
  // its catalogue fails as CurrentLocked says, or is left out with
  // `skip_missing`. Holds the lock for writing throughout, so a store
  // opened here is opened once.
  [[nodiscard]] Result<std::vector<FolderSource>> Sources(const std::vector<std::string>& folders, bool skip_missing);
  // The handle held for the folder, without a look at the file; null when
  // it is not registered or has no catalogue.
  [[nodiscard]] std::shared_ptr<db::DB> Held(const std::string& folder) const;
  // Every registered folder in order of registration with the handle held
  // for it, without a look at the files; null while it has no catalogue.
  [[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<db::DB>>> HeldAll() const;
  // Closes every handle and store, ignoring their errors; afterwards no
  // folder is registered.
  void CloseAll();

  // The one operation that spans parts: a change of a folder's vector
  // engine, which copies its vectors and switches the record while no
  // search, resolution, attach or detach may run. Runs `step` with the
  // folder lock held for writing and the handle held for the folder (null
  // when it is not registered); when `step` answers true the folder's store
  // is let go and closed, still under the lock, so searches open the new
  // engine from then on. `step` may take the settings (edit lock and value
  // lock) and the task runner's lock, which come before the folder lock,
  // only because its caller holds the edit lock already and the value lock
  // and the task lock are never held while the folder lock is taken; it
  // must not call the registry.
  void Migrate(const std::string& folder, const std::function<bool(const std::shared_ptr<db::DB>& held)>& step);

 private:
  // REQUIRES for what follows: the folder lock held, for reading by the
  // const ones, for writing by the others.
  [[nodiscard]] bool ContainsLocked(const std::string& folder) const { return dbs_.contains(folder); }
  [[nodiscard]] const std::vector<std::string>& FoldersLocked() const { return folders_; }
  // The handle held for the folder, without a look at the file; null when
  // it is not registered or has no catalogue.
  [[nodiscard]] std::shared_ptr<db::DB> HeldLocked(const std::string& folder) const;
  // Every registered folder with the handle held for it (null while it has
  // no catalogue), in path order.
  [[nodiscard]] const std::map<std::string, std::shared_ptr<db::DB>>& HandlesLocked() const { return dbs_; }
  // The registered folder's catalogue as the file now at its path: the
  // handle held while it is that file, else the current file opened in its
  // place (the old handle and store retired). A folder without one has no
  // handle and fails, with `missing` set: "目录 %s 的索引库已不存在（重新扫描可
  // 重建）" when only its index went (the directory its catalogue was found
  // in, or one made anew on that file system with something besides
  // ".tavik" in it), else "目录不存在: %s" (gone, its disk unplugged, an
  // empty directory in its place). Never creates anything. REQUIRES: the
  // folder registered.
  [[nodiscard]] Result<std::shared_ptr<db::DB>> CurrentLocked(const std::string& folder, Retired& retired,
                                                              bool* missing = nullptr);
  // The folder's store, opened by the engine the catalogue records and kept
  // on first use.
  [[nodiscard]] Result<std::shared_ptr<vstore::Store>> StoreLocked(const std::string& folder,
                                                                   const std::shared_ptr<db::DB>& catalogue);
  // Registers the folder with the handle opened on the file now at its
  // catalogue path. REQUIRES: not registered.
  void AddLocked(const std::string& folder, std::shared_ptr<db::DB> catalogue);
  // Unregisters the folder and hands back its handle (null when it had
  // none), not closed; its store stays until TakeStoreLocked. REQUIRES:
  // registered.
  std::shared_ptr<db::DB> RemoveLocked(const std::string& folder);
  // Lets go of the folder's store and hands it back, not closed; null when
  // none was open.
  std::shared_ptr<vstore::Store> TakeStoreLocked(const std::string& folder);
  void CloseAllLocked();

  // Whether `root`, the directory at the folder's path, which holds no
  // catalogue, is the folder. REQUIRES: the folder lock held.
  bool IsFolderRootLocked(const std::string& folder, const FileID& root) const;

  const LogFunc log_;
  RefreshFunc on_refresh_;

  // The folder lock. Invariant: a path is in the folder list exactly when
  // it has an entry in the handle table, and only once; both change
  // together, under the lock held for writing.
  mutable std::shared_mutex mu_;
  std::vector<std::string> folders_;
  std::map<std::string, std::shared_ptr<db::DB>> dbs_;  // null while the folder has no catalogue
  std::map<std::string, FileID> db_files_;  // the file each handle of dbs_ was opened on
  std::map<std::string, FileID> roots_;     // the directory each folder's catalogue was last found in
  std::map<std::string, std::shared_ptr<vstore::Store>> vec_stores_;
};

}  // namespace tavik::server
