/*
 * Keeps embedding vectors in one table and reads them back by model, video and kind. Changes run
 * inside Write and end by raising the embedding version in the same unit of work, so rows and
 * version move together. Queries run inside Read, whose callback returns only success or failure,
 * so their results leave it through captured variables. Vectors are stored as bytes by f32Blob and
 * restored by blobF32, and the two must stay exact mirrors or stored rows become unreadable.
 */
#include "db/embeddings.h"

#include <bit>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "db/db.h"
#include "db/internal/schema.h"
#include "db/internal/video_rows.h"

namespace tavik::db {

// Writes each float as four bytes, lowest first, whatever the machine's own byte order. 1.0f has
// the bits 0x3F800000 and becomes 00 00 80 3F; the cast to a byte keeps just the low eight bits of
// each shift.
std::vector<std::byte> f32Blob(std::span<const float> vec) {
  std::vector<std::byte> blob(vec.size() * 4);
  for (std::size_t i = 0; i < vec.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(vec[i]);
    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<std::byte>(bits >> (8 * b));
  }
  return blob;
}

// Reverses f32Blob. The division rounds down, so a blob of 10 bytes gives two floats and its last
// two bytes are ignored; an empty blob gives an empty vector.
std::vector<float> blobF32(std::span<const std::byte> blob) {
  std::vector<float> vec(blob.size() / 4);
  for (std::size_t i = 0; i < vec.size(); ++i) {
    uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(blob[i * 4 + b]) << (8 * b);
    vec[i] = std::bit_cast<float>(bits);
  }
  return vec;
}

namespace {

// scanRows reads these columns by position, so a change of their order here has to be made there
// too.
constexpr std::string_view kSelectRows = "SELECT kind, item_id, chunk, video_id, vec FROM embeddings";

// n question marks joined by commas, for the kind filter.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// Reads every row of `st` (bound already) into EmbedRows. Every column reads
// as some value, so the one failure left is the step's own, given unchanged.
Result<std::vector<EmbedRow>> scanRows(sqlite::Statement& st) {
  std::vector<EmbedRow> rows;
  for (;;) {
    auto more = st.Step();
    if (!more) return Fail(more.error());
    if (!*more) return rows;
    EmbedRow row;
    row.Kind = st.ColumnText(0);
    row.ItemID = st.ColumnInt64(1);
    row.Chunk = st.ColumnInt64(2);
    row.VideoID = st.ColumnText(3);
    // The view points into memory that SQLite may reuse at the next step; blobF32 copies the
    // values out before that.
    row.Vec = blobF32(st.ColumnBlobView(4));
    rows.push_back(std::move(row));
  }
}

// The SQL must have a second parameter exactly when a kind is passed, since an empty kind is taken
// as absent and nothing is bound for it.
Result<void> runWithVideoID(internal::Tx& tx, std::string_view sql, std::string_view video_id,
                            std::string_view kind = {}) {
  auto st = tx.conn().PrepareCached(sql);
  if (!st) return Fail(st.error());
  if (auto r = st->Bind(1, video_id); !r) return r;
  if (!kind.empty()) {
    if (auto r = st->Bind(2, kind); !r) return r;
  }
  return st->Run();
}

}  // namespace

// Replaces the stored chunks of each given item as a set. The old rows go first, so an item that
// had five chunks and now has two keeps none of the other three. Rows of other models are left
// alone.
Result<void> DB::UpsertEmbeddings(std::string_view model, std::span<const EmbedItem> items) {
  if (model.empty()) return Fail("model 不能为空");
  return Write(
      [&](internal::Tx& tx) -> Result<void> {
        {
          auto del = tx.conn().PrepareCached(
              "DELETE FROM embeddings WHERE model = ? AND kind = ? AND item_id = ?");
          if (!del) return Fail(Errorf("准备删除: %w", del.error()));
          std::unordered_set<std::string> seen;
          for (const EmbedItem& item : items) {
            // An item with several chunks appears several times but needs one delete. The ID
            // follows the last slash of the key, so even kinds that contain slashes cannot produce
            // the same key for different items.
            if (!seen.insert(Sprintf("%s/%d", item.Kind, item.ItemID)).second) continue;
            del->Reset();  // a statement that ran to its end takes no new bindings
            Result<void> r = del->BindAll(model, item.Kind, item.ItemID);
            if (r) r = del->Run();
            if (!r) return Fail(Errorf("清理旧向量 %s/%d: %w", item.Kind, item.ItemID, r.error()));
          }
        }
        auto ins = tx.conn().PrepareCached(
            "INSERT INTO embeddings (kind, item_id, chunk, video_id, model, dim, vec)\n"
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        if (!ins) return Fail(Errorf("准备插入: %w", ins.error()));
        for (const EmbedItem& item : items) {
          // This check comes after the deletes, so keeping the old vectors when an item is refused
          // depends on Write discarding the unit of work on failure.
          if (!internal::validVideoID(item.VideoID)) {
            return Fail(Sprintf("向量 video ID 必须是 64 位小写内容哈希（SHA-256）: %q", item.VideoID));
          }
          if (item.Vec.empty()) return Fail(Sprintf("空向量: %s/%d", item.Kind, item.ItemID));
          ins->Reset();
          // dim counts floats, not bytes: a vector of three is stored with dim 3 and a blob of 12
          // bytes.
          Result<void> r = ins->BindAll(item.Kind, item.ItemID, item.Chunk, item.VideoID, model,
                                        static_cast<int64_t>(item.Vec.size()), f32Blob(item.Vec));
          if (r) r = ins->Run();
          if (!r) return Fail(Errorf("写入向量 %s/%d: %w", item.Kind, item.ItemID, r.error()));
        }
        return internal::bumpEmbeddingVersion(tx);
      },
      {.begin = "开启事务: %w", .commit = "提交事务: %w"});
}

Result<void> DB::DeleteEmbeddingsByVideo(std::string_view video_id) {
  return Write([&](internal::Tx& tx) -> Result<void> {
    if (auto r = runWithVideoID(tx, "DELETE FROM embeddings WHERE video_id = ?", video_id); !r) {
      return r;
    }
    // The version is raised even when the video had no vectors, as the number of deleted rows is
    // not looked at.
    return internal::bumpEmbeddingVersion(tx);
  });
}

Result<void> DB::DeleteEmbeddingsByKinds(std::string_view video_id,
                                         const std::vector<EmbedKind>& kinds) {
  // No kinds means nothing to delete, and the version stays as it is. EmbeddingsForModel reads an
  // empty list the other way, as no filter.
  if (kinds.empty()) return {};
  return Write(
      [&](internal::Tx& tx) -> Result<void> {
        // The kinds share one unit of work, so the version is raised once for the whole list and
        // not once for each kind.
        for (const EmbedKind& kind : kinds) {
          auto r = runWithVideoID(tx, "DELETE FROM embeddings WHERE video_id = ? AND kind = ?",
                                  video_id, kind);
          if (!r) return Fail(Errorf("清理 video %s 的 %s 向量: %w", video_id, kind, r.error()));
        }
        return internal::bumpEmbeddingVersion(tx);
      },
      {.begin = "", .commit = "提交事务: %w"});
}

Result<void> DB::DeleteEmbeddingsByKind(std::string_view video_id, std::string_view kind) {
  return DeleteEmbeddingsByKinds(video_id, {EmbedKind(kind)});
}

Result<void> DB::DeleteEmbeddingsByModel(std::string_view model) {
  return Write([&](internal::Tx& tx) -> Result<void> {
    auto st = tx.conn().PrepareCached("DELETE FROM embeddings WHERE model = ?");
    if (!st) return Fail(st.error());
    if (auto r = st->Bind(1, model); !r) return r;
    if (auto r = st->Run(); !r) return r;
    return internal::bumpEmbeddingVersion(tx);
  });
}

// The list comes from the stored rows, so a model disappears from it when its last vector is
// deleted.
Result<std::vector<std::string>> DB::EmbedModels() const {
  std::vector<std::string> models;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached("SELECT DISTINCT model FROM embeddings ORDER BY model");
    if (!st) return Fail(Errorf("查询模型清单: %w", st.error()));
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      models.push_back(st->ColumnText(0));
    }
  });
  if (!r) return Fail(r.error());
  return models;
}

// The rows come in no promised order, since the query has no ORDER BY; EmbeddingsForVideo does
// sort.
Result<std::vector<EmbedRow>> DB::EmbeddingsForModel(std::string_view model,
                                                     const std::vector<EmbedKind>& kinds) const {
  std::string sql(kSelectRows);
  sql += " WHERE model = ?";
  // The text depends on how many kinds there are, not on their values, which are bound below. Two
  // kinds add "AND kind IN (?,?)".
  if (!kinds.empty()) sql += " AND kind IN (" + placeholders(kinds.size()) + ")";
  Result<std::vector<EmbedRow>> rows;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached(sql);
    if (!st) return Fail(Errorf("查询 embeddings: %w", st.error()));
    Result<void> bound = st->Bind(1, model);
    for (std::size_t i = 0; bound && i < kinds.size(); ++i) {
      // SQL parameters count from 1 and the model is the first, so kinds[0] goes to parameter 2.
      bound = st->Bind(static_cast<int>(i) + 2, kinds[i]);
    }
    if (!bound) return Fail(Errorf("查询 embeddings: %w", bound.error()));
    // A failed scan is kept in rows while the callback itself reports success, so the caller
    // receives the scan's error directly and not by way of Read.
    rows = scanRows(*st);
    return {};
  });
  if (!r) return Fail(r.error());
  return rows;
}

// Sorting by kind, item and chunk keeps the pieces of one item together and in order.
Result<std::vector<EmbedRow>> DB::EmbeddingsForVideo(std::string_view model,
                                                     std::string_view video_id) const {
  Result<std::vector<EmbedRow>> rows;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached(std::string(kSelectRows) +
                                 " WHERE model = ? AND video_id = ? ORDER BY kind, item_id, chunk");
    if (!st) return Fail(Errorf("查询视频向量: %w", st.error()));
    if (auto b = st->BindAll(model, video_id); !b) return Fail(Errorf("查询视频向量: %w", b.error()));
    rows = scanRows(*st);
    return {};
  });
  if (!r) return Fail(r.error());
  return rows;
}

Result<int64_t> DB::EmbeddingCount(std::string_view model) const {
  int64_t count = 0;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached("SELECT count(*) FROM embeddings WHERE model = ?");
    if (!st) return Fail(st.error());
    if (auto b = st->Bind(1, model); !b) return b;
    auto row = st->Step();
    if (!row) return Fail(row.error());
    // count(*) without GROUP BY yields one row even when nothing matches, so an unknown model
    // gives 0 and no error.
    if (*row) count = st->ColumnInt64(0);
    return {};
  });
  if (!r) return Fail(r.error());
  return count;
}

Result<std::map<EmbedKind, int64_t>> DB::EmbeddingCountsForVideo(std::string_view model,
                                                                 std::string_view video_id) const {
  std::map<EmbedKind, int64_t> counts;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    auto st = conn.PrepareCached(
        "SELECT kind, count(*) FROM embeddings WHERE model = ? AND video_id = ? GROUP BY kind");
    if (!st) return Fail(Errorf("统计视频向量: %w", st.error()));
    if (auto b = st->BindAll(model, video_id); !b) return Fail(Errorf("统计视频向量: %w", b.error()));
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      // GROUP BY gives one row per kind, so plain assignment is enough. A kind without vectors is
      // absent from the map, not present with 0.
      counts[st->ColumnText(0)] = st->ColumnInt64(1);
    }
  });
  if (!r) return Fail(r.error());
  return counts;
}

Result<EmbedCountsByVideo> DB::EmbeddingCountsByVideo(std::string_view model) const {
  EmbedCountsByVideo counts;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    // Counted here: a GROUP BY would sort every row again, while the model's
    // index hands them over by video already.
    auto st = conn.PrepareCached("SELECT video_id, kind FROM embeddings WHERE model = ?");
    if (!st) return Fail(Errorf("统计各视频向量: %w", st.error()));
    if (auto b = st->Bind(1, model); !b) return Fail(Errorf("统计各视频向量: %w", b.error()));
    // Both pointers lead into the entry of the video being counted, so the map must leave its
    // entries in place when others are added.
    const std::string* id = nullptr;
    std::map<EmbedKind, int64_t>* of_id = nullptr;
    for (;;) {
      auto more = st->Step();
      if (!more) return Fail(more.error());
      if (!*more) return {};
      // The map is searched only when the video changes from one row to the next. Should a video
      // come back later, try_emplace finds its entry again: rows for A, A, B, A take three lookups
      // and still count 3 for A.
      if (id == nullptr || st->ColumnTextView(0) != *id) {
        auto it = counts.try_emplace(std::string(st->ColumnTextView(0))).first;
        id = &it->first;
        of_id = &it->second;
      }
      ++(*of_id)[std::string(st->ColumnTextView(1))];
    }
  });
  if (!r) return Fail(r.error());
  return counts;
}

}  // namespace tavik::db
