/*
 * Stores embeddings in a SQLite file through the sqlite-vec extension and searches them there by
 * cosine distance. vec_meta records one vector length per model, and models of the same length
 * share one vec0 table. A call on a model looks up its length first to find the table; a length of
 * 0 means the model is not registered, which reads answer with an empty result. Changes to stored
 * vectors run in one immediate transaction per call, so a failure leaves nothing half done. The
 * members with lowercase names lock nothing and need the caller to hold mu_.
 */
#include "vstore/sqlite_vec.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "platform/sqlite/error.h"
#include "platform/sqlite/sqlite_vec.h"
#include "platform/sqlite/transaction.h"

namespace tavik::vstore {
namespace {

std::string firstLine(std::string_view text) { return std::string(text.substr(0, text.find('\n'))); }

// Length 8 gives vec_d8. Models of that length share it, so statements on the table must filter on
// model unless they mean all of them.
std::string tableFor(int64_t dim) { return Sprintf("vec_d%d", dim); }

// " AND kind IN (?, ?)" for two kinds; empty for none.
std::string kindFilter(const Kinds& kinds) {
  // No kinds means no restriction. The early return keeps that, since SQLite reads "IN ()" as
  // matching nothing.
  if (kinds.empty()) return "";
  std::string out = " AND kind IN (";
  for (std::size_t i = 0; i < kinds.size(); ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

// Binds `args` as texts from position `first` on.
Result<void> bindTexts(sqlite::Statement& st, int first, const std::vector<std::string_view>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (auto r = st.Bind(first + static_cast<int>(i), args[i]); !r) return r;
  }
  return {};
}

// The added views point into `kinds`, which must outlive the returned list.
std::vector<std::string_view> withKinds(std::vector<std::string_view> args, const Kinds& kinds) {
  for (const db::EmbedKind& kind : kinds) args.push_back(kind);
  return args;
}

// BEGIN IMMEDIATE, `body`, COMMIT; a failed body is rolled back.
Result<void> inTxn(sqlite::Connection& conn, const std::function<Result<void>()>& body) {
  // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here and
  // not halfway, where a read turned into a write could fail as busy.
  auto tx = sqlite::Transaction::Begin(conn, sqlite::TxKind::kImmediate);
  if (!tx) return Fail(Errorf("sqlitevec: 开启事务: %w", tx.error()));
  if (auto r = body(); !r) return r;  // the transaction rolls back as it goes
  if (auto r = tx->Commit(); !r) return Fail(Errorf("sqlitevec: 提交事务: %w", r.error()));
  return {};
}

// The partition key keeps each model's vectors apart inside the shared table, and Search relies on
// the cosine metric to turn a distance into a score. No column holds a chunk number, so chunks of
// an item are just rows with equal kind and item_id.
constexpr std::string_view kCreateTable =
    "CREATE VIRTUAL TABLE %s USING vec0(\n"
    "  model TEXT partition key,\n"
    "  kind TEXT,\n"
    "  item_id INTEGER,\n"
    "  video_id TEXT,\n"
    "  embedding float[%d] distance_metric=cosine\n"
    ")";

constexpr std::string_view kOpenScript =
    "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS vec_meta (\n"
    "  model TEXT PRIMARY KEY,\n"
    "  dim INTEGER NOT NULL\n"
    ")";

}  // namespace

Result<std::unique_ptr<SqliteVec>> OpenSqliteVec(const std::string& path) {
  auto conn = sqlite::Connection::Open(path);
  if (!conn) {
    // The connection already runs the script's journal pragma, and closes
    // again when it fails: a file that opened but is not a sound database
    // fails initialising, like the rest of the script.
    if (sqlite::IsOpenFailure(conn.error())) {
      return Fail(Errorf("sqlitevec: 打开 %s: %w", path, conn.error()));
    }
    return Fail(Errorf("sqlitevec: 初始化: %w", conn.error()));
  }
  // An extension is loaded into one connection, so this has to happen on each open before a vec0
  // table is used. The lambda gives the three steps one failure path, which closes the connection.
  Result<void> init = [&]() -> Result<void> {
    auto so = sqlite::FindSqliteVec();
    if (!so) return Fail(so.error());
    if (auto r = sqlite::LoadSqliteVec(*conn, *so); !r) return r;
    return conn->Exec(kOpenScript);
  }();
  if (!init) {
    (void)conn->Close();  // the failure to report is the initialisation's
    return Fail(Errorf("sqlitevec: 初始化: %w", init.error()));
  }
  return std::make_unique<SqliteVec>(std::move(*conn));
}

// Waits for a running call to release mu_ before closing; later work on the store then fails with
// ErrClosed.
Result<void> SqliteVec::Close() {
  std::lock_guard lock(mu_);
  return conn_.Close();
}

// 0 stands for an unregistered model. It can't be confused with a real length, since
// UpsertEmbeddings refuses empty vectors.
Result<int64_t> SqliteVec::dimOf(std::string_view model) {
  auto st = conn_.PrepareCached("SELECT dim FROM vec_meta WHERE model = ?");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, model); !r) return Fail(r.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

Result<bool> SqliteVec::tableExists(const std::string& name) {
  auto st = conn_.PrepareCached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, name); !r) return Fail(r.error());
  return st->Step();
}

// The sort puts equal lengths side by side, so comparing with the last one kept is enough: 4, 8, 8
// gives 4, 8.
Result<std::vector<int64_t>> SqliteVec::allDims() {
  auto st = conn_.PrepareCached("SELECT dim FROM vec_meta ORDER BY dim");
  if (!st) return Fail(st.error());
  std::vector<int64_t> dims;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    // Models of one dimension share a table: one pass over it is enough.
    if (dims.empty() || dims.back() != st->ColumnInt64(0)) dims.push_back(st->ColumnInt64(0));
  }
  return dims;
}

// Returns the table for `dim`, creating it and registering the model on first use. A model keeps
// its first length: one registered with 8 is refused vectors of 4. Call it inside a transaction,
// so that the table and the vec_meta row appear or vanish together.
Result<std::string> SqliteVec::ensureTable(std::string_view model, int64_t dim) {
  auto registered = dimOf(model);
  if (!registered) return Fail(registered.error());
  // The name is built from an integer, never from outside text.
  const std::string table = tableFor(dim);
  if (*registered == dim) return table;
  if (*registered != 0) {
    return Fail(Sprintf("sqlitevec: 模型 %s 已按 %d 维登记，不能写入 %d 维向量", model, *registered, dim));
  }
  auto exists = tableExists(table);
  if (!exists) return Fail(exists.error());
  if (!*exists) {
    if (auto r = conn_.Exec(Sprintf(kCreateTable, table, dim)); !r) {
      return Fail(Errorf("sqlitevec: 建表 %s: %w", table, r.error()));
    }
  }
  auto st = conn_.PrepareCached("INSERT INTO vec_meta (model, dim) VALUES (?, ?)\nON CONFLICT(model) DO NOTHING");
  if (!st) return Fail(st.error());
  Result<void> r = st->BindAll(model, dim);
  if (r) r = st->Run();
  if (!r) return Fail(r.error());
  return table;
}

// The SELECT must give kind, item_id, video_id and embedding in that order, as columns are read by
// position. Chunk is not filled in.
Result<std::vector<db::EmbedRow>> SqliteVec::queryRows(const std::string& sql,
                                                       const std::vector<std::string_view>& args) {
  const auto failed = [&](const Error& e) { return Fail(Errorf("sqlitevec: %s: %w", firstLine(sql), e)); };
  auto st = conn_.Prepare(sql);
  if (!st) return failed(st.error());
  if (auto r = bindTexts(*st, 1, args); !r) return Fail(r.error());
  std::vector<db::EmbedRow> rows;
  for (;;) {
    auto row = st->Step();
    if (!row) return failed(row.error());
    if (!*row) return rows;
    db::EmbedRow out;
    out.Kind = st->ColumnText(0);
    out.ItemID = st->ColumnInt64(1);
    out.VideoID = st->ColumnText(2);
    // The blob view belongs to the current row, so it is decoded into floats before the next Step.
    out.Vec = db::blobF32(st->ColumnBlobView(3));
    rows.push_back(std::move(out));
  }
}

Result<void> SqliteVec::exec(const std::string& sql, const std::vector<std::string_view>& args) {
  const auto failed = [&](const Error& e) { return Fail(Errorf("sqlitevec: %s: %w", firstLine(sql), e)); };
  auto st = conn_.Prepare(sql);
  if (!st) return failed(st.error());
  if (auto r = bindTexts(*st, 1, args); !r) return Fail(r.error());
  if (auto r = st->Run(); !r) return failed(r.error());
  return {};
}

Result<void> SqliteVec::deleteItems(const std::string& table, std::string_view model,
                                    const std::vector<const db::EmbedItem*>& items) {
  // Three chunks of one item become one entry. The views point into the items, which outlive the
  // set.
  std::set<std::pair<std::string_view, int64_t>> named;
  for (const db::EmbedItem* item : items) named.emplace(item->Kind, item->ItemID);
  // vec0 finds rows by kind and item id only by scanning the model's rows,
  // about a second per 100k: one scan for the whole batch, then deletes by
  // rowid, instead of one scan per item.
  std::vector<int64_t> rowids;
  {
    // The block ends the scan statement before the deletes begin, so the table isn't changed under
    // a running read.
    auto st = conn_.Prepare("SELECT rowid, kind, item_id FROM " + table + " WHERE model = ?");
    if (!st) return Fail(Errorf("sqlitevec: 准备删除: %w", st.error()));
    if (auto r = st->Bind(1, model); !r) return r;
    for (;;) {
      auto row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      if (named.contains({st->ColumnTextView(1), st->ColumnInt64(2)})) rowids.push_back(st->ColumnInt64(0));
    }
  }
  if (rowids.empty()) return {};
  auto del = conn_.Prepare("DELETE FROM " + table + " WHERE rowid = ?");
  if (!del) return Fail(Errorf("sqlitevec: 准备删除: %w", del.error()));
  for (int64_t rowid : rowids) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    del->Reset();
    Result<void> r = del->Bind(1, rowid);
    if (r) r = del->Run();
    if (!r) return r;
  }
  return {};
}

// Replaces each named item whole: its old rows go and the given ones come in, so all chunks of an
// item must arrive in one call. Empty vectors are refused before the transaction begins. Lengths
// are handled in ascending order; if a new model gets vectors of 4 and 8, the 4s register it, the
// 8s fail in ensureTable, and the rollback undoes both the registration and the rows.
Result<void> SqliteVec::UpsertEmbeddings(std::string_view model, std::span<const db::EmbedItem> items) {
  if (model.empty()) return Fail("model 不能为空");
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  std::map<int64_t, std::vector<const db::EmbedItem*>> groups;  // by vector length, items in order
  for (const db::EmbedItem& item : items) {
    if (item.Vec.empty()) return Fail(Sprintf("sqlitevec: 空向量: %s/%d", item.Kind, item.ItemID));
    groups[static_cast<int64_t>(item.Vec.size())].push_back(&item);
  }
  return inTxn(conn_, [&]() -> Result<void> {
    for (const auto& [dim, group] : groups) {
      auto table = ensureTable(model, dim);
      if (!table) return Fail(table.error());
      // The group's old rows go before its first insert. Deleting item by item inside the loop
      // below would remove a chunk just written for the same item.
      if (auto r = deleteItems(*table, model, group); !r) return r;
      auto ins = conn_.Prepare("INSERT INTO " + *table +
                               " (model, kind, item_id, video_id, embedding) VALUES (?, ?, ?, ?, ?)");
      if (!ins) return Fail(Errorf("sqlitevec: 准备插入: %w", ins.error()));
      for (const db::EmbedItem* item : group) {
        ins->Reset();
        Result<void> r = ins->BindAll(model, item->Kind, item->ItemID, item->VideoID, db::f32Blob(item->Vec));
        if (r) r = ins->Run();
        if (!r) return r;
      }
    }
    return {};
  });
}

// The pointer is set even for an unregistered model, so callers can go through the list without a
// null check. Texts bind as model first, then the kinds in order.
Result<Rows> SqliteVec::EmbeddingsForModel(std::string_view model, const Kinds& kinds) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return std::make_shared<const vsearch::RowList>();
  auto rows = queryRows("SELECT kind, item_id, video_id, embedding FROM " + tableFor(*dim) +
                            " WHERE model = ?" + kindFilter(kinds),
                        withKinds({model}, kinds));
  if (!rows) return Fail(rows.error());
  return std::make_shared<const vsearch::RowList>(std::move(*rows));
}

Result<std::vector<db::EmbedRow>> SqliteVec::EmbeddingsForVideo(std::string_view model,
                                                                std::string_view video_id) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return std::vector<db::EmbedRow>{};
  return queryRows("SELECT kind, item_id, video_id, embedding FROM " + tableFor(*dim) +
                       " WHERE model = ? AND video_id = ?",
                   {model, video_id});
}

// GROUP BY yields only kinds that have rows, so an absent kind means zero.
Result<std::map<db::EmbedKind, int64_t>> SqliteVec::EmbeddingCountsForVideo(std::string_view model,
                                                                            std::string_view video_id) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  std::map<db::EmbedKind, int64_t> counts;
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return counts;
  auto st = conn_.Prepare("SELECT kind, count(*) FROM " + tableFor(*dim) +
                          " WHERE model = ? AND video_id = ? GROUP BY kind");
  if (!st) return Fail(st.error());
  if (auto r = st->BindAll(model, video_id); !r) return Fail(r.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return counts;
    counts[st->ColumnText(0)] = st->ColumnInt64(1);
  }
}

Result<db::EmbedCountsByVideo> SqliteVec::EmbeddingCountsByVideo(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  db::EmbedCountsByVideo counts;
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return counts;
  auto st = conn_.Prepare("SELECT video_id, kind, count(*) FROM " + tableFor(*dim) +
                          " WHERE model = ? GROUP BY video_id, kind");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, model); !r) return Fail(r.error());
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return counts;
    counts[st->ColumnText(0)][st->ColumnText(1)] = st->ColumnInt64(2);
  }
}

// Counts rows, so an item with three chunks adds 3.
Result<int64_t> SqliteVec::EmbeddingCount(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return 0;
  auto st = conn_.Prepare("SELECT count(*) FROM " + tableFor(*dim) + " WHERE model = ?");
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, model); !r) return Fail(r.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  return *row ? st->ColumnInt64(0) : 0;
}

// k counts rows, so several chunks of one item use up several places, and the collapse by item
// afterwards can leave fewer than k hits. A k of 0 or an empty query gives no hits, while a query
// of the wrong length for a registered model is an error.
Result<std::vector<vsearch::VectorHit>> SqliteVec::Search(std::string_view model, std::span<const float> query,
                                                          int64_t k, const Kinds& kinds) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  if (k <= 0 || query.empty()) return std::vector<vsearch::VectorHit>{};
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return std::vector<vsearch::VectorHit>{};
  if (static_cast<int64_t>(query.size()) != *dim) {
    return Fail(Sprintf("sqlitevec: 查询维度 %d 与模型 %s 的 %d 维不符", query.size(), model, *dim));
  }
  // The vector itself only where the distance is missing, to score it here.
  auto st = conn_.Prepare(
      "SELECT kind, item_id, video_id, distance, CASE WHEN distance IS NULL THEN embedding END FROM " +
      tableFor(*dim) + " WHERE model = ? AND embedding MATCH ? AND k = ?" + kindFilter(kinds));
  if (!st) return Fail(Errorf("sqlitevec: KNN 查询: %w", st.error()));
  // Model, query and k take positions 1 to 3, so the kinds bind from 4 on. A k above kMaxKnn is
  // cut to it, and the caller just gets fewer rows.
  Result<void> bound = st->BindAll(model, db::f32Blob(query), std::min(k, kMaxKnn));
  if (bound) bound = bindTexts(*st, 4, withKinds({}, kinds));
  if (!bound) return Fail(bound.error());
  std::vector<vsearch::VectorHit> hits;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    vsearch::VectorHit hit{st->ColumnText(0), st->ColumnInt64(1), st->ColumnText(2), 0};
    if (st->IsNull(3)) {
      // sqlite-vec gives no distance for a zero or non-finite vector; 0 read
      // from it would score as a perfect match.
      const std::vector<float> stored = db::blobF32(st->ColumnBlobView(4));
      hit.Score = stored.size() == query.size() ? vsearch::Cosine(stored, query) : 0;
    } else {
      // Cosine distance is 1 minus the similarity, so a distance of 0.25 scores 0.75 and opposite
      // vectors, at 2, score -1.
      hit.Score = 1 - st->ColumnDouble(3);
    }
    hits.push_back(std::move(hit));
  }
  hits = vsearch::CollapseByItem(std::move(hits));
  vsearch::SortByScore(hits);
  return hits;
}

// Runs the DELETE on each table once per argument list, for all models: two lengths and three
// kinds make six statements in one transaction. `sql_after_table` is joined straight to the table
// name and so must start with a space.
Result<void> SqliteVec::deleteEverywhere(std::string_view sql_after_table,
                                         const std::vector<std::vector<std::string_view>>& args) {
  auto dims = allDims();
  if (!dims) return Fail(dims.error());
  if (dims->empty()) return {};
  return inTxn(conn_, [&]() -> Result<void> {
    for (int64_t dim : *dims) {
      for (const auto& run : args) {
        if (auto r = exec("DELETE FROM " + tableFor(dim) + std::string(sql_after_table), run); !r) return r;
      }
    }
    return {};
  });
}

Result<void> SqliteVec::DeleteEmbeddingsByVideo(std::string_view video_id) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  return deleteEverywhere(" WHERE video_id = ?", {{video_id}});
}

// No kinds deletes nothing here, unlike the reads, where an empty list means all kinds.
Result<void> SqliteVec::DeleteEmbeddingsByKinds(std::string_view video_id, const Kinds& kinds) {
  if (kinds.empty()) return {};
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  std::vector<std::vector<std::string_view>> runs;
  for (const db::EmbedKind& kind : kinds) runs.push_back({video_id, kind});
  return deleteEverywhere(" WHERE video_id = ? AND kind = ?", runs);
}

Result<void> SqliteVec::DeleteEmbeddingsByKind(std::string_view video_id, std::string_view kind) {
  return DeleteEmbeddingsByKinds(video_id, {db::EmbedKind(kind)});
}

// Reads vec_meta, not the vectors, so a registered model is listed even once its rows are deleted.
Result<std::vector<std::string>> SqliteVec::EmbedModels() {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  auto st = conn_.PrepareCached("SELECT model FROM vec_meta ORDER BY model");
  if (!st) return Fail(st.error());
  std::vector<std::string> models;
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return models;
    models.push_back(st->ColumnText(0));
  }
}

// Only the vectors go. The vec_meta row stays, so new vectors for the model must have the same
// length as before.
Result<void> SqliteVec::DeleteEmbeddingsByModel(std::string_view model) {
  std::lock_guard lock(mu_);
  if (!conn_.is_open()) return Fail(ErrClosed);
  auto dim = dimOf(model);
  if (!dim) return Fail(dim.error());
  if (*dim == 0) return {};
  return inTxn(conn_, [&]() -> Result<void> {
    return exec("DELETE FROM " + tableFor(*dim) + " WHERE model = ?", {model});
  });
}

}  // namespace tavik::vstore
