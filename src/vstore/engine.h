// Which engine holds a folder's vectors, and opening a folder's store by it.
//
// The catalogue's key "vector_engine" records it: "sqlitevec" for the
// folder's "vectors.db", anything else (or nothing) for the catalogue's own
// table. The configured engine decides nothing by itself: the admin API
// compares it with the record (EngineMismatch) and moves the vectors on
// request (Migrate, which records the new engine once the copy is done).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"
#include "vstore/store.h"

namespace tavik::vstore {

inline constexpr std::string_view kEngineBlob = "blob";
inline constexpr std::string_view kEngineSqliteVec = "sqlitevec";

// The folder's store: SqliteVec on VectorsDBPath(folder) when the record is
// exactly "sqlitevec" (its open failure is returned), else the Blob engine
// behind Cached with the catalogue's version, which cannot fail. The caller
// owns the store; closing it leaves the catalogue open. `catalogue` must
// outlive a Blob store.
[[nodiscard]] Result<std::unique_ptr<Store>> OpenFor(db::DB& catalogue, std::string_view folder);

// The engine OpenFor opens for a recorded value: "sqlitevec" for exactly
// that, "blob" for anything else, an empty or unknown value included.
[[nodiscard]] std::string_view OpenedEngine(std::string_view recorded);

// The recorded engine as stored; "blob" when the key is missing, empty or
// cannot be read.
[[nodiscard]] std::string StoredEngine(db::DB& catalogue);
// Whether `configured` (empty meaning "blob") differs from the record.
[[nodiscard]] bool EngineMismatch(db::DB& catalogue, std::string_view configured);
// Records "blob" or "sqlitevec"; any other value fails with
// "未知向量引擎 %q" and writes nothing.
[[nodiscard]] Result<void> SetStoredEngine(db::DB& catalogue, std::string_view engine);

}  // namespace tavik::vstore
