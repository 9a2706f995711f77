// folderSource: one registered folder resolved for a query, with the
// catalogue handle and vector store that the Server lends out.
#pragma once

#include <memory>
#include <string>

#include "db/db.h"
#include "vstore/store.h"

namespace tavik::server {

// The handle and store are shared with the Server's registry: when the
// folder is detached or the service closes, they are closed there and
// answer every later call with their component's ErrClosed, but stay valid
// memory while a folderSource holds them. The store keeps its catalogue
// alive (a blob store reads the catalogue's own table).
struct folderSource {
  std::string folder;  // canonical path
  std::shared_ptr<db::DB> db;
  std::shared_ptr<vstore::Store> vecs;
};

}  // namespace tavik::server
