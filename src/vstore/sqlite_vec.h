// SqliteVec: the vector store in a database file of its own ("vectors.db"
// in the folder's ".tavik"), searched by sqlite-vec inside the engine.
//
//   auto store = vstore::OpenSqliteVec(db::VectorsDBPath(folder));
//
// Layout: vec_meta (model TEXT PRIMARY KEY, dim INTEGER NOT NULL) registers
// each model with the dimension of its first write, for good; the vectors of
// every model of dimension d live in the vec0 table vec_d<d>, partitioned by
// model, with kind, item_id and video_id as metadata and the embedding
// compared by cosine distance. Chunk numbers are not stored: an item's
// chunks are rows with equal model, kind and item id, read back as chunk 0.
// vec0 tables appear as dimensions are first written and are never dropped.
//
// sqlite-vec (vec0.so beside the executable) is loaded into this store's
// connection only. Searches ask for at most kMaxKnn rows, the extension's
// limit; a row whose distance the extension cannot give (a zero or
// non-finite vector or query) is scored as the exact scan scores it.
//
// Thread-safe: one connection and one lock held for the whole of every
// operation, so the operations of one store run one at a time; once Close
// has closed the connection, each fails with ErrClosed. Several
// stores may be open on one file; SQLite's locks and the busy time-out
// arbitrate their writes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/sqlite/connection.h"
#include "vstore/store.h"

namespace tavik::vstore {

inline constexpr int64_t kMaxKnn = 4096;

class SqliteVec final : public Store {
 public:
  explicit SqliteVec(sqlite::Connection conn) : conn_(std::move(conn)) {}

  Result<void> Close() override;
  Result<void> DeleteEmbeddingsByKind(std::string_view video_id, std::string_view kind) override;
  Result<void> DeleteEmbeddingsByKinds(std::string_view video_id, const Kinds& kinds) override;
  Result<void> DeleteEmbeddingsByVideo(std::string_view video_id) override;
  Result<int64_t> EmbeddingCount(std::string_view model) override;
  Result<std::map<db::EmbedKind, int64_t>> EmbeddingCountsForVideo(std::string_view model,
                                                                   std::string_view video_id) override;
  Result<db::EmbedCountsByVideo> EmbeddingCountsByVideo(std::string_view model) override;
  Result<Rows> EmbeddingsForModel(std::string_view model, const Kinds& kinds) override;
  Result<std::vector<db::EmbedRow>> EmbeddingsForVideo(std::string_view model,
                                                       std::string_view video_id) override;
  Result<std::vector<vsearch::VectorHit>> Search(std::string_view model, std::span<const float> query,
                                                 int64_t k, const Kinds& kinds) override;
  Result<void> UpsertEmbeddings(std::string_view model, std::span<const db::EmbedItem> items) override;
  Result<std::vector<std::string>> EmbedModels() override;
  Result<void> DeleteEmbeddingsByModel(std::string_view model) override;

 private:
  // All REQUIRE mu_ held.
  [[nodiscard]] Result<int64_t> dimOf(std::string_view model);
  [[nodiscard]] Result<bool> tableExists(const std::string& name);
  [[nodiscard]] Result<std::vector<int64_t>> allDims();
  [[nodiscard]] Result<std::string> ensureTable(std::string_view model, int64_t dim);
  // Deletes the model's rows of every (kind, item id) of `items` in `table`.
  [[nodiscard]] Result<void> deleteItems(const std::string& table, std::string_view model,
                                         const std::vector<const db::EmbedItem*>& items);
  [[nodiscard]] Result<std::vector<db::EmbedRow>> queryRows(const std::string& sql,
                                                            const std::vector<std::string_view>& args);
  [[nodiscard]] Result<void> exec(const std::string& sql, const std::vector<std::string_view>& args);
  // Runs `sql_after_table` (bound to `args`) on every vec0 table, in one
  // transaction; nothing when no model is registered.
  [[nodiscard]] Result<void> deleteEverywhere(std::string_view sql_after_table,
                                              const std::vector<std::vector<std::string_view>>& args);

  std::mutex mu_;  // guards conn_, held for the whole of every operation
  sqlite::Connection conn_;
};

// Opens (creating when missing) the store's file, loads sqlite-vec into the
// connection and makes sure vec_meta exists. Failures: "sqlitevec: 打开
// <path>: %w" when the file cannot be opened, "sqlitevec: 初始化: %w" for
// everything after (a file that is not a sound database included).
[[nodiscard]] Result<std::unique_ptr<SqliteVec>> OpenSqliteVec(const std::string& path);

}  // namespace tavik::vstore
