// The catalogue's file format and the migrations that bring any older file
// to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/internal/tx.h"
#include "platform/sqlite/connection.h"

namespace tavik::db::internal {

inline constexpr int kSchemaVersion = 8;

inline constexpr std::string_view kEmbeddingVersionKey = "embedding_version";
inline constexpr std::string_view kEmbeddingVersionAtKey = "embedding_version_at";

// The complete script of a version-1 or version-2 catalogue, as those
// versions wrote it. The version-3 script is built from the version-2 one by
// textual replacement, so these texts must stay as they are.
const std::string& legacySchemaScript(int version);
// What version 2 added to version 1 (vectors and key-value state).
const std::string& legacyV2Additions();
// The script of a new catalogue (version 3; the later steps follow it).
const std::string& schemaV3Script();

// Brings the catalogue of `writer` to kSchemaVersion in one transaction and
// gives the warnings of a legacy conversion. A failure leaves the file as it
// was. REQUIRES: no transaction open on `writer`.
[[nodiscard]] Result<std::vector<std::string>> migrate(sqlite::Connection& writer);

// Converts a version-1 or version-2 catalogue inside `tx` to the version-3
// layout, re-hashing every recorded file. Records whose file is gone or
// rewritten are dropped with one warning each.
[[nodiscard]] Result<std::vector<std::string>> migrateLegacy(Tx& tx, int version);

// Raises the embedding version inside `tx`, at most once per 5 seconds of
// tx.Now(); a recorded moment in the future counts as elapsed.
[[nodiscard]] Result<void> bumpEmbeddingVersion(Tx& tx);

// Points inside the migration's transaction where tests stop a migration
// half-way or change a file under it. Process-wide; empty ones are skipped.
struct MigrationHooksForTesting {
  std::function<void(int reached)> after_step;            // the version a step reached
  std::function<void(const std::string& path)> after_hash;  // a legacy record's file was hashed
};
void SetMigrationHooksForTesting(MigrationHooksForTesting hooks);
// The hooks in force (a copy).
MigrationHooksForTesting MigrationHooks();

}  // namespace tavik::db::internal
