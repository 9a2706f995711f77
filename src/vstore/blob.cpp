/*
 * Serves the embedding store straight from the catalogue database, keeping no rows between calls.
 * Each Blob method first tests closed_ and fails with ErrClosed once it is set, then forwards to
 * db_. Search also ranks what it loads, so its cost includes reading all rows of the model and
 * kinds on every call.
 */
#include "vstore/blob.h"

#include <utility>

namespace tavik::vstore {

Result<void> Blob::DeleteEmbeddingsByKind(std::string_view video_id, std::string_view kind) {
  // Read once, ahead of the database call: an operation already past this test carries on if
  // closed_ is set meanwhile.
  if (closed_.load()) return Fail(ErrClosed);
  return db_.DeleteEmbeddingsByKinds(video_id, {db::EmbedKind(kind)});
}

Result<void> Blob::DeleteEmbeddingsByKinds(std::string_view video_id, const Kinds& kinds) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.DeleteEmbeddingsByKinds(video_id, kinds);
}

Result<void> Blob::DeleteEmbeddingsByVideo(std::string_view video_id) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.DeleteEmbeddingsByVideo(video_id);
}

Result<int64_t> Blob::EmbeddingCount(std::string_view model) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.EmbeddingCount(model);
}

Result<std::map<db::EmbedKind, int64_t>> Blob::EmbeddingCountsForVideo(std::string_view model,
                                                                       std::string_view video_id) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.EmbeddingCountsForVideo(model, video_id);
}

Result<db::EmbedCountsByVideo> Blob::EmbeddingCountsByVideo(std::string_view model) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.EmbeddingCountsByVideo(model);
}

Result<Rows> Blob::EmbeddingsForModel(std::string_view model, const Kinds& kinds) {
  if (closed_.load()) return Fail(ErrClosed);
  auto rows = db_.EmbeddingsForModel(model, kinds);
  if (!rows) return Fail(rows.error());
  // The list is moved into shared, const storage, so holders share one set of rows and cannot
  // change it through this pointer.
  return std::make_shared<const vsearch::RowList>(std::move(*rows));
}

Result<std::vector<db::EmbedRow>> Blob::EmbeddingsForVideo(std::string_view model,
                                                           std::string_view video_id) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.EmbeddingsForVideo(model, video_id);
}

Result<std::vector<vsearch::VectorHit>> Blob::Search(std::string_view model, std::span<const float> query,
                                                     int64_t k, const Kinds& kinds) {
  if (closed_.load()) return Fail(ErrClosed);
  auto rows = db_.EmbeddingsForModel(model, kinds);
  if (!rows) return Fail(rows.error());
  // Hits carry their own VideoID strings and so outlive `rows`. An empty query or k < 1 yields an
  // empty list, not an error, though only after the load has succeeded.
  return vsearch::TopK(*rows, query, k);
}

Result<void> Blob::UpsertEmbeddings(std::string_view model, std::span<const db::EmbedItem> items) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.UpsertEmbeddings(model, items);
}

Result<std::vector<std::string>> Blob::EmbedModels() {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.EmbedModels();
}

Result<void> Blob::DeleteEmbeddingsByModel(std::string_view model) {
  if (closed_.load()) return Fail(ErrClosed);
  return db_.DeleteEmbeddingsByModel(model);
}

std::unique_ptr<Store> NewBlob(db::DB& catalogue) { return std::make_unique<Blob>(catalogue); }

}  // namespace tavik::vstore
