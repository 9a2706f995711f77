// VectorEngineAPI: GET /api/vector-engine, each registered folder's
// recorded vector engine against the wanted one; and POST
// /api/vector-engine/migrate, which copies each folder's vectors into the
// wanted engine and records it. A folder with queued or running tasks is
// left for later.
//
// Borrows the live settings, the folder registry, the task runner and the
// admin site's migration hook slot (read at each migration), which must
// outlive the routes. Thread-safe. Locks: a migration holds the settings' edit lock
// throughout and each folder's move the folder lock for writing; the task
// runner's own lock is taken under both.
#pragma once

#include <functional>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_registry.h"
#include "server/core/live_settings.h"

namespace tavik::server {

class TaskRunner;
struct FolderResult;

// Called between a folder's copy and its switch, with the settings and
// folder locks held; empty for none.
using MigrateHook = std::function<void(const std::string& folder)>;

struct VectorEngineParts {
  LiveSettings& settings;
  FolderRegistry& folders;
  TaskRunner& tasks;
  const MigrateHook& hook;
};

class VectorEngineAPI {
 public:
  explicit VectorEngineAPI(VectorEngineParts parts) : p_(parts) {}

  void Status(http::ResponseWriter& w, http::Request& r);
  void Migrate(http::ResponseWriter& w, http::Request& r);

 private:
  // One folder's migration. REQUIRES: the settings' edit lock held.
  [[nodiscard]] FolderResult MigrateFolder(const std::string& folder, const std::string& to);
  // The folder's newest task (memory and history), "" when it has none.
  [[nodiscard]] std::string NewestTaskOf(const std::string& folder) const;
  [[nodiscard]] bool FolderBusy(const std::string& folder) const;

  const VectorEngineParts p_;
};

}  // namespace tavik::server
