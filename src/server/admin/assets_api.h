// The asset catalogue's cache and its endpoint, GET /api/assets?folder=
// &folders=: the assets the finished source files of the folders named
// (every registered one when none are) declare, in CompareAssetViews order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/assets.h"
#include "server/core/folder_source.h"

namespace tavik::server {

// Each video's views, rebuilt when its source file changes. Entries live as
// long as the cache. Thread-safe: the lock is held only for a lookup or a
// store, never while a file is read or parsed, and nothing is taken under it.
class AssetCache {
 public:
  // One video's views, rebuilt when its source file changed; empty (and
  // nothing cached) when the file cannot be read.
  [[nodiscard]] AssetViewList Views(const std::string& folder, const db::Video& video);
  // The views of every video of the folder with a finished source file,
  // one list per video in catalogue order, or the catalogue's error.
  [[nodiscard]] Result<std::vector<AssetViewList>> ForFolder(const std::string& folder, db::DB& catalogue);
  // How many source files have been parsed.
  [[nodiscard]] int64_t Parses() const { return parses_.load(); }

 private:
  std::mutex mu_;                                // guards cache_
  std::map<std::string, AssetCacheEntry> cache_;  // folder, NUL, video id
  std::atomic<int64_t> parses_{0};
};

// The folders a request names, resolved as the searches resolve them.
using SourcesFunc = std::function<Result<std::vector<FolderSource>>(const std::vector<std::string>& folders)>;

// Borrows the cache, which must outlive the routes. Thread-safe.
class AssetsAPI {
 public:
  AssetsAPI(AssetCache& cache, SourcesFunc sources) : cache_(cache), sources_(std::move(sources)) {}

  void Assets(http::ResponseWriter& w, http::Request& r);

 private:
  AssetCache& cache_;
  const SourcesFunc sources_;
};

}  // namespace tavik::server
