// The vector-engine status: per registered folder, the engine its
// catalogue records against the one the settings want.
#include <string>
#include <vector>

#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/server.h"
#include "vstore/engine.h"

namespace tavik::server {

namespace {

struct folderEngine {
  std::string folder;
  std::string stored;
  bool mismatch = false;
};
BOOST_DESCRIBE_STRUCT(folderEngine, (), (folder, stored, mismatch))

struct vectorEngineStatus {
  std::string configured;
  std::vector<folderEngine> folders;
};
BOOST_DESCRIBE_STRUCT(vectorEngineStatus, (), (configured, folders))

}  // namespace

void Server::handleVectorEngine(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  vectorEngineStatus out;
  out.configured = ConfigSnapshot().VectorEngine;
  const std::string wanted = out.configured.empty() ? "blob" : out.configured;
  std::shared_lock lock(mu_);
  for (const std::string& folder : folders_) {
    auto it = dbs_.find(folder);
    if (it == dbs_.end() || !it->second) continue;
    folderEngine row{.folder = folder, .stored = vstore::StoredEngine(*it->second)};
    row.mismatch = row.stored != wanted;
    out.folders.push_back(std::move(row));
  }
  lock.unlock();
  httpx::WriteJSON(w, out);
}

}  // namespace tavik::server
