#include "vstore/migrate.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "base/format.h"
#include "vstore/engine.h"

namespace tavik::vstore {
namespace {

bool SameItem(const db::EmbedRow& a, const db::EmbedRow& b) {
  return a.ItemID == b.ItemID && a.Kind == b.Kind;
}

// Copies one model's rows, an item's chunks always in one batch.
Result<void> CopyModel(std::string_view model, const std::vector<db::EmbedRow>& rows, Store& destination) {
  // Items together, chunks ascending, rows of equal chunk in the order read.
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const db::EmbedRow& x = rows[a];
    const db::EmbedRow& y = rows[b];
    if (x.Kind != y.Kind) return x.Kind < y.Kind;
    if (x.ItemID != y.ItemID) return x.ItemID < y.ItemID;
    return x.Chunk < y.Chunk;
  });
  std::vector<db::EmbedItem> batch;
  batch.reserve(kMigrateBatch);
  for (std::size_t begin = 0; begin < order.size();) {
    std::size_t end = begin + 1;
    bool distinct = true;
    while (end < order.size() && SameItem(rows[order[end]], rows[order[begin]])) {
      if (rows[order[end]].Chunk == rows[order[end - 1]].Chunk) distinct = false;
      ++end;
    }
    for (std::size_t i = begin; i < end; ++i) {
      batch.push_back(rows[order[i]]);
      if (!distinct) batch.back().Chunk = static_cast<int64_t>(i - begin);
    }
    begin = end;
    if (batch.size() >= kMigrateBatch || begin == order.size()) {
      if (auto r = destination.UpsertEmbeddings(model, batch); !r) return r;
      batch.clear();
    }
  }
  return {};
}

}  // namespace

Result<void> Migrate(db::DB& catalogue, Store& source, Store& destination, std::string_view engine) {
  if (engine != kEngineBlob && engine != kEngineSqliteVec) return Fail(Sprintf("未知向量引擎 %q", engine));
  // A record such as "BLOB" differs from "blob" as text but opens the same
  // table. Clearing and copying a store onto itself would leave only the
  // batches written before a failure, so only the record changes then.
  if (OpenedEngine(StoredEngine(catalogue)) == engine) return SetStoredEngine(catalogue, engine);
  if (auto r = CopyVectors(source, destination); !r) return r;
  return SetStoredEngine(catalogue, engine);
}

Result<void> CopyVectors(Store& source, Store& destination) {
  auto models = source.EmbedModels();
  if (!models) return Fail(models.error());
  for (const std::string& model : *models) {
    auto rows = source.EmbeddingsForModel(model, {});
    if (!rows) return Fail(rows.error());
    if (auto r = destination.DeleteEmbeddingsByModel(model); !r) return r;
    if (auto r = CopyModel(model, **rows, destination); !r) return r;
  }
  return {};
}

}  // namespace tavik::vstore
