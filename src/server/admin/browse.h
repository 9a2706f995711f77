// What the directory picker lists of one directory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"

namespace tavik::server {

inline constexpr size_t kMaxBrowseEntries = 500;

struct SubdirEntry {
  std::string name;  // as shown: a link to a directory carries " 🔗"
  std::string path;  // the entry's own path, a link's not followed
};

struct SubdirList {
  std::vector<SubdirEntry> entries;
  bool truncated = false;  // a further listable entry followed the last
};

// The subdirectories of `dir` in byte order of their names, and the links
// to directories among its entries; names beginning with "." are skipped,
// at most kMaxBrowseEntries. Fails when `dir` cannot be read.
[[nodiscard]] Result<SubdirList> ListSubdirs(const std::string& dir);  // listSubdirs

// $HOME, else the password database's entry for this user; "" when
// neither tells.
[[nodiscard]] std::string UserHomeDir(const Environment& env);

// BrowseAPI: the directory picker, GET /api/browse?path=<dir> (no path:
// the home directory and the root). Holds only the environment function,
// read at each request for the home directory. Thread-safe.
class BrowseAPI {
 public:
  explicit BrowseAPI(EnvironmentFunc environment) : environment_(std::move(environment)) {}

  void Browse(http::ResponseWriter& w, http::Request& r);

 private:
  const EnvironmentFunc environment_;
};

}  // namespace tavik::server
