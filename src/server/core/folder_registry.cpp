#include "server/core/folder_registry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "vstore/engine.h"

namespace tavik::server {
namespace {

// A store together with the catalogue it was opened from: a blob store
// reads the catalogue's own table, so the catalogue must outlive it, also
// when the registry has let go of both.
struct StoreWithCatalogue {
  std::shared_ptr<db::DB> catalogue;
  std::unique_ptr<vstore::Store> store;  // destroyed first
};

std::optional<FileID> FileIDOf(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

// Whether `dir` holds an entry other than ".tavik".
bool HoldsMoreThanData(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool more = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != ".." && name != ".tavik") {
      more = true;
      break;
    }
  }
  ::closedir(d);
  return more;
}

Error FolderGone(const std::string& folder) { return Error(Sprintf("目录不存在: %s", folder)); }

}  // namespace

FolderRegistry::FolderRegistry(LogFunc log)
    : log_(log ? std::move(log) : LogFunc([](std::string_view) {})) {}

FolderRegistry::Retired::~Retired() {
  for (const auto& store : stores_) (void)store->Close();
  for (const auto& catalogue : catalogues_) (void)catalogue->Close();
  // The folder itself may have been replaced too, and the watches of the
  // old directory see nothing of the new one.
  if (registry_.on_refresh_) {
    for (const std::string& folder : folders_) registry_.on_refresh_(folder);
  }
}

void FolderRegistry::Retired::Add(const std::string& folder, std::shared_ptr<db::DB> catalogue,
                                  std::shared_ptr<vstore::Store> store) {
  folders_.push_back(folder);
  if (catalogue) catalogues_.push_back(std::move(catalogue));
  if (store) stores_.push_back(std::move(store));
}

std::vector<std::string> FolderRegistry::Folders() const {
  std::shared_lock lock(mu_);
  return folders_;
}

bool FolderRegistry::RegisteredNow(const std::string& folder) {
  Retired retired(*this);
  std::unique_lock lock(mu_);
  if (!dbs_.contains(folder)) return false;
  (void)CurrentLocked(folder, retired);
  return true;
}

Result<std::shared_ptr<db::DB>> FolderRegistry::Current(const std::string& folder) {
  Retired retired(*this);
  std::unique_lock lock(mu_);
  if (!dbs_.contains(folder)) return std::shared_ptr<db::DB>();
  return CurrentLocked(folder, retired);
}

std::shared_ptr<db::DB> FolderRegistry::HeldLocked(const std::string& folder) const {
  auto it = dbs_.find(folder);
  return it == dbs_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<db::DB>> FolderRegistry::CurrentLocked(const std::string& folder, Retired& retired,
                                                              bool* missing) {
  std::shared_ptr<db::DB>& held = dbs_[folder];
  const std::string file = db::IndexDBPath(folder);
  const std::optional<FileID> now = FileIDOf(file);
  if (held && now) {
    auto it = db_files_.find(folder);
    if (it != db_files_.end() && it->second == *now) return held;
  }
  if (held) {
    // The file this handle reads is not the one at the path any more: the
    // folder was deleted or restored, its disk unplugged or mounted again.
    retired.Add(folder, std::move(held), TakeStoreLocked(folder));
    held = nullptr;
    db_files_.erase(folder);
    log_(Sprintf("📂 索引库已不是打开时的文件，停用旧句柄: %s", folder));
  }
  if (!now) {
    if (missing != nullptr) *missing = true;
    // Nothing is created: a folder that went stays gone, and a missing
    // index is rebuilt by a rescan, which the indexer does inside the folder.
    const std::optional<FileID> root = FileIDOf(folder);
    if (!root || !IsFolderRootLocked(folder, *root)) return Fail(FolderGone(folder));
    return Fail(Sprintf("目录 %s 的索引库已不存在（重新扫描可重建）", folder));
  }
  const std::optional<FileID> root = FileIDOf(folder);
  auto opened = db::DB::OpenExisting(file);
  if (!opened) return Fail(opened.error());
  held = std::shared_ptr<db::DB>(std::move(*opened));
  // Taken before the open: a file replaced in between is found at the next
  // look and opened again.
  db_files_[folder] = *now;
  if (root) roots_[folder] = *root;
  retired.Add(folder, nullptr, nullptr);
  log_(Sprintf("📂 已打开目录当前的索引库: %s", folder));
  return held;
}

Result<std::shared_ptr<vstore::Store>> FolderRegistry::StoreLocked(const std::string& folder,
                                                                   const std::shared_ptr<db::DB>& catalogue) {
  if (auto it = vec_stores_.find(folder); it != vec_stores_.end()) return it->second;
  auto opened = vstore::OpenFor(*catalogue, folder);
  if (!opened) return Fail(opened.error());
  auto both = std::make_shared<StoreWithCatalogue>(catalogue, std::move(*opened));
  std::shared_ptr<vstore::Store> store(both, both->store.get());
  vec_stores_.emplace(folder, store);
  return store;
}

Result<FileID> FolderRegistry::IndexRoot(const std::string& folder) const {
  std::shared_lock lock(mu_);
  const std::optional<FileID> root = FileIDOf(folder);
  if (!root) return Fail(FolderGone(folder));
  struct stat st {};
  if (::stat(db::IndexDBPath(folder).c_str(), &st) == 0 || IsFolderRootLocked(folder, *root)) return *root;
  return Fail(FolderGone(folder));
}

bool FolderRegistry::IsFolderRootLocked(const std::string& folder, const FileID& root) const {
  auto it = roots_.find(folder);
  if (it == roots_.end() || it->second == root) return true;
  // Made anew on the same file system with its videos put back, it is the
  // folder; an empty directory, another disk, or only the ".tavik" that
  // stages under way made again when the folder went, is not.
  return it->second.dev == root.dev && HoldsMoreThanData(folder);
}

void FolderRegistry::AddLocked(const std::string& folder, std::shared_ptr<db::DB> catalogue) {
  if (std::optional<FileID> id = FileIDOf(db::IndexDBPath(folder))) db_files_[folder] = *id;
  if (std::optional<FileID> root = FileIDOf(folder)) roots_[folder] = *root;
  dbs_.emplace(folder, std::move(catalogue));
  folders_.push_back(folder);
}

std::shared_ptr<db::DB> FolderRegistry::RemoveLocked(const std::string& folder) {
  auto it = dbs_.find(folder);
  std::shared_ptr<db::DB> catalogue = std::move(it->second);
  dbs_.erase(it);
  db_files_.erase(folder);
  roots_.erase(folder);
  folders_.erase(std::find(folders_.begin(), folders_.end(), folder));
  return catalogue;
}

std::shared_ptr<vstore::Store> FolderRegistry::TakeStoreLocked(const std::string& folder) {
  std::shared_ptr<vstore::Store> store;
  if (auto it = vec_stores_.find(folder); it != vec_stores_.end()) {
    store = std::move(it->second);
    vec_stores_.erase(it);
  }
  return store;
}

Result<bool> FolderRegistry::Attach(const std::string& folder, const Opener& open) {
  std::unique_lock lock(mu_);
  if (ContainsLocked(folder)) return false;
  auto catalogue = open();
  if (!catalogue) return Fail(catalogue.error());
  AddLocked(folder, std::move(*catalogue));
  return true;
}

std::optional<std::shared_ptr<db::DB>> FolderRegistry::Detach(const std::string& folder) {
  std::unique_lock lock(mu_);
  if (!ContainsLocked(folder)) return std::nullopt;
  return RemoveLocked(folder);
}

std::shared_ptr<vstore::Store> FolderRegistry::TakeStore(const std::string& folder) {
  std::unique_lock lock(mu_);
  return TakeStoreLocked(folder);
}

Result<std::vector<FolderSource>> FolderRegistry::Sources(const std::vector<std::string>& folders,
                                                          bool skip_missing) {
  Retired retired(*this);
  std::unique_lock lock(mu_);
  std::vector<FolderSource> sources;
  for (const std::string& folder : folders) {
    if (!ContainsLocked(folder)) {
      return Fail(Sprintf("folder 未注册: %s（先用 index_folder 注册）", EscapeControlBytes(folder)));
    }
    bool missing = false;
    auto catalogue = CurrentLocked(folder, retired, &missing);
    if (!catalogue) {
      if (missing && skip_missing) continue;
      return Fail(catalogue.error());
    }
    auto store = StoreLocked(folder, *catalogue);
    if (!store) return Fail(store.error());
    sources.push_back({folder, std::move(*catalogue), std::move(*store)});
  }
  return sources;
}

std::shared_ptr<db::DB> FolderRegistry::Held(const std::string& folder) const {
  std::shared_lock lock(mu_);
  return HeldLocked(folder);
}

std::vector<std::pair<std::string, std::shared_ptr<db::DB>>> FolderRegistry::HeldAll() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<std::string, std::shared_ptr<db::DB>>> out;
  out.reserve(folders_.size());
  for (const std::string& folder : folders_) out.emplace_back(folder, HeldLocked(folder));
  return out;
}

void FolderRegistry::CloseAll() {
  std::unique_lock lock(mu_);
  CloseAllLocked();
}

void FolderRegistry::Migrate(const std::string& folder,
                             const std::function<bool(const std::shared_ptr<db::DB>& held)>& step) {
  std::unique_lock lock(mu_);
  if (!step(HeldLocked(folder))) return;
  if (std::shared_ptr<vstore::Store> old = TakeStoreLocked(folder)) (void)old->Close();
}

void FolderRegistry::CloseAllLocked() {
  for (auto& [folder, catalogue] : dbs_) {
    if (catalogue) (void)catalogue->Close();
  }
  dbs_.clear();
  db_files_.clear();
  roots_.clear();
  for (auto& [folder, store] : vec_stores_) (void)store->Close();
  vec_stores_.clear();
  folders_.clear();
}

}  // namespace tavik::server
