/*
 * Turns the engine name recorded in the catalogue into an open store. OpenFor passes the record
 * through StoredEngine and OpenedEngine, so a failed read, an empty value and an unknown name all
 * lead to the cached blob engine.
 */
#include "vstore/engine.h"

#include "base/format.h"
#include "db/kv_state.h"
#include "vstore/blob.h"
#include "vstore/cached.h"
#include "vstore/sqlite_vec.h"

namespace tavik::vstore {

Result<std::unique_ptr<Store>> OpenFor(db::DB& catalogue, std::string_view folder) {
  if (OpenedEngine(StoredEngine(catalogue)) == kEngineSqliteVec) {
    auto store = OpenSqliteVec(db::VectorsDBPath(folder));
    if (!store) return Fail(store.error());
    return std::unique_ptr<Store>(std::move(*store));
  }
  return NewCached(NewBlob(catalogue), KVVersion(catalogue));
}

std::string_view OpenedEngine(std::string_view recorded) {
  return recorded == kEngineSqliteVec ? kEngineSqliteVec : kEngineBlob;
}

std::string StoredEngine(db::DB& catalogue) {
  auto value = catalogue.KVGet(db::kVectorEngineKey);
  // The order matters: the Result must hold a value before the optional inside it is looked at,
  // and that before its text.
  if (!value || !value->has_value() || (*value)->empty()) return std::string(kEngineBlob);
  return **value;
}

bool EngineMismatch(db::DB& catalogue, std::string_view configured) {
  if (configured.empty()) configured = kEngineBlob;
  // Compares the raw text, not OpenedEngine's answer: a record "BLOB" differs from "blob" although
  // both open the blob engine.
  return configured != StoredEngine(catalogue);
}

Result<void> SetStoredEngine(db::DB& catalogue, std::string_view engine) {
  if (engine != kEngineBlob && engine != kEngineSqliteVec) return Fail(Sprintf("未知向量引擎 %q", engine));
  return catalogue.KVSet(db::kVectorEngineKey, engine);
}

}  // namespace tavik::vstore
