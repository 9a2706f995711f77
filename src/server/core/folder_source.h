// FolderSource: one registered folder resolved for a query, with the
// catalogue handle and vector store that the Server lends out.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "db/db.h"
#include "vstore/store.h"

namespace tavik::server {

// The handle and store are shared with the Server's registry: when the
// folder is detached or the service closes, they are closed there and
// answer every later call with their component's ErrClosed, but stay valid
// memory while a FolderSource holds them. The store keeps its catalogue
// alive (a blob store reads the catalogue's own table).
struct FolderSource {  // folderSource
  std::string folder;  // canonical path
  std::shared_ptr<db::DB> db;
  std::shared_ptr<vstore::Store> vecs;
};

// db::ErrClosed when one of the catalogues was closed (its folder detached,
// the service closing), else nothing. Answers that take a failed read of an
// extra (counts, source states) as "none" ask this once they are built: a
// close under them may have emptied a part of the answer, which must then
// fail as the detached folder's calls do rather than come back short.
[[nodiscard]] inline Result<void> StillOpen(std::span<const FolderSource> sources) {
  for (const FolderSource& src : sources) {
    if (src.db->Closed()) return Fail(db::ErrClosed);
  }
  return {};
}

}  // namespace tavik::server
