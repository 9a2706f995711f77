// Moving a folder's vectors from one engine to the other.
//
//   auto dst = vstore::OpenSqliteVec(db::VectorsDBPath(folder));
//   if (auto r = vstore::Migrate(catalogue, *src, **dst, vstore::kEngineSqliteVec); !r) ...
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "vstore/store.h"

namespace tavik::vstore {

inline constexpr std::size_t kMigrateBatch = 512;

// Copies every model that `source` holds into `destination`, then records
// `engine` ("blob" or "sqlitevec") as the folder's engine in `catalogue`.
// `source` is the store OpenFor opens for the folder, `destination` the one
// it opens once `engine` is recorded. When both are the same storage (the
// record already opens `engine`'s, as "BLOB" opens the blob table), nothing
// is cleared or copied and only the record is rewritten.
// Per model: the source's rows are read, the destination's rows of that
// model are deleted (so nothing stale survives a round trip), and the rows
// go over in batches of about kMigrateBatch that never split an item's
// chunks, since an upsert replaces every chunk of each item it names. A
// source that keeps no chunk numbers (SqliteVec) gives an item's rows
// numbered 0, 1, … in the order read. The source is not changed.
//
// The first failure ends the migration unchanged and the recorded engine
// stays as it was: the folder keeps reading the source, and the
// destination's partial copy is cleared by the next attempt. An unknown
// engine fails with "未知向量引擎 %q" before anything is copied.
[[nodiscard]] Result<void> Migrate(db::DB& catalogue, Store& source, Store& destination,
                                   std::string_view engine);

// Migrate's copy alone, for a caller that records the engine itself (after
// checks of its own between the copy and the switch). REQUIRES: `source`
// and `destination` are different storage.
[[nodiscard]] Result<void> CopyVectors(Store& source, Store& destination);

}  // namespace tavik::vstore
