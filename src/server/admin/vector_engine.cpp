// The vector-engine status: per registered folder, the engine its
// catalogue records against the one the settings want; and the migration
// that copies each folder's vectors into the wanted engine.
#include "server/admin/vector_engine.h"

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/tasks/task_runner.h"
#include "vstore/blob.h"
#include "vstore/cached.h"
#include "vstore/engine.h"
#include "vstore/migrate.h"
#include "vstore/sqlite_vec.h"

namespace tavik::server {

namespace {

struct FolderEngine {  // folderEngine
  std::string folder;
  std::string stored;
  bool mismatch = false;
};
BOOST_DESCRIBE_STRUCT(FolderEngine, (), (folder, stored, mismatch))

struct VectorEngineStatus {
  std::string configured;
  std::vector<FolderEngine> folders;
};
BOOST_DESCRIBE_STRUCT(VectorEngineStatus, (), (configured, folders))

}  // namespace

// One folder's outcome of a migration.
struct FolderResult {  // folderResult
  std::string folder;
  std::string from;
  std::string to;
  bool migrated = false;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(FolderResult, (), (folder, from, to, migrated, error))
inline json::FieldTable JsonFields(const FolderResult*) { return {{"error", {.omit_empty = true}}}; }

namespace {

struct MigrateReply {
  std::string configured;
  int64_t migrated = 0;
  std::vector<FolderResult> results;
};
BOOST_DESCRIBE_STRUCT(MigrateReply, (), (configured, migrated, results))

constexpr std::string_view kFolderBusy = "目录有排队或进行中的任务，请稍后再迁移";

// Closes a store on every way out of one folder's migration.
struct CloseOnExit {
  std::unique_ptr<vstore::Store> store;
  ~CloseOnExit() {
    if (store) (void)store->Close();
  }
};

}  // namespace

std::string VectorEngineAPI::NewestTaskOf(const std::string& folder) const {
  TaskPage page = p_.tasks.ViewsPage(TaskFilter{.States = {}, .Kinds = {}, .Folder = folder, .Limit = 1, .Offset = 0});
  return page.tasks.empty() ? std::string() : page.tasks.front().id;
}

bool VectorEngineAPI::FolderBusy(const std::string& folder) const {
  auto active = p_.tasks.ActiveViewsByFolder();
  auto it = active.find(folder);
  return it != active.end() && !it->second.empty();
}

void VectorEngineAPI::Migrate(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  const config::Config snap = p_.settings.Snapshot();
  const std::string wanted = snap.VectorEngine.empty() ? std::string(vstore::kEngineBlob) : snap.VectorEngine;
  if (wanted != vstore::kEngineBlob && wanted != vstore::kEngineSqliteVec) {
    http::WriteError(w, "未知的向量存储方式", http::kStatusBadRequest);
    return;
  }
  p_.settings.Edit([&] {
    MigrateReply out{.configured = wanted, .migrated = 0, .results = {}};
    for (const std::string& folder : p_.folders.Folders()) {
      FolderResult res = MigrateFolder(folder, wanted);
      if (res.migrated) ++out.migrated;
      out.results.push_back(std::move(res));
    }
    httpx::WriteJSON(w, out);
  });
}

FolderResult VectorEngineAPI::MigrateFolder(const std::string& folder, const std::string& to) {
  FolderResult res{.folder = folder, .from = {}, .to = {}, .migrated = false, .error = {}};
  // Searches, folder lists and attachments wait while this folder moves;
  // once the record is switched the registry lets go of the old store, so
  // searches open the new engine from then on.
  p_.folders.Migrate(folder, [&](const std::shared_ptr<db::DB>& held) -> bool {
    if (!held) {
      res.error = "目录未注册";
      return false;
    }
    db::DB& catalogue = *held;
    res.from = vstore::StoredEngine(catalogue);
    res.to = to;
    if (res.from == to) return false;
    // Indexing opens its own store by the recorded engine; rows it writes
    // into the old one during the copy would be lost with the switch.
    if (FolderBusy(folder)) {
      res.error = std::string(kFolderBusy);
      return false;
    }
    const std::string newest = NewestTaskOf(folder);
    auto record = [&]() -> bool {
      if (Result<void> set = vstore::SetStoredEngine(catalogue, to); !set) {
        res.error = set.error().message();
        return false;
      }
      return true;
    };

    // A record such as "BLOB" already opens the wanted storage: copying a
    // store onto itself would clear it, so only the record changes.
    if (vstore::OpenedEngine(res.from) != to) {
      CloseOnExit current;
      if (auto opened = vstore::OpenFor(catalogue, folder); opened) {
        current.store = std::move(*opened);
      } else {
        res.error = opened.error().message();
        return false;
      }
      CloseOnExit target;
      if (to == vstore::kEngineSqliteVec) {
        auto opened = vstore::OpenSqliteVec(db::VectorsDBPath(folder));
        if (!opened) {
          res.error = opened.error().message();
          return false;
        }
        target.store = std::move(*opened);
      } else {
        target.store = vstore::NewCached(vstore::NewBlob(catalogue), vstore::KVVersion(catalogue));
      }
      if (Result<void> copied = vstore::CopyVectors(*current.store, *target.store); !copied) {
        res.error = copied.error().message();
        return false;
      }
      if (p_.hook) p_.hook(folder);
      if (FolderBusy(folder) || NewestTaskOf(folder) != newest) {
        res.error = std::string(kFolderBusy);
        return false;
      }
      if (!record()) return false;
    } else if (!record()) {
      return false;
    }
    res.migrated = true;
    return true;
  });
  return res;
}

void VectorEngineAPI::Status(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  VectorEngineStatus out;
  out.configured = p_.settings.Snapshot().VectorEngine;
  const std::string wanted = out.configured.empty() ? "blob" : out.configured;
  for (const auto& [folder, catalogue] : p_.folders.HeldAll()) {
    if (!catalogue) continue;
    FolderEngine row{.folder = folder, .stored = vstore::StoredEngine(*catalogue)};
    row.mismatch = row.stored != wanted;
    out.folders.push_back(std::move(row));
  }
  httpx::WriteJSON(w, out);
}

}  // namespace tavik::server
