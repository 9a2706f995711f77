// Cached: a Store wrapper that keeps the row lists of EmbeddingsForModel
// until the catalogue's embedding version changes.
//
//   auto store = vstore::NewCached(vstore::NewBlob(catalogue), vstore::KVVersion(catalogue));
//
// Only EmbeddingsForModel goes through the cache, keyed by the model and the
// kinds in the order given; every other operation, Search included, goes to
// the wrapped store unchanged, so a search always reads the rows afresh.
// A list is handed to every caller as one shared immutable value, packed
// once as it is kept so that TopK over it streams one matrix per vector
// length (vsearch/packed.h). Lists of more than kMaxCachedRows rows are
// never kept. A negative version means
// none could be read: that call neither reads nor fills the cache.
//
// Note that the catalogue raises its version at most once per 5 seconds, so
// a write that closely follows another may leave the cache holding the rows
// from between the two until the next raise.
//
// Thread-safe. The lock guards only the version and the map and is never
// held while the wrapped store works: two callers missing the same key both
// read, and the later fill wins. Owns the wrapped store and closes it in
// Close; a list kept in the cache is not handed out after that either.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/db.h"
#include "vstore/store.h"

namespace tavik::vstore {

inline constexpr std::size_t kMaxCachedRows = 200000;

using VersionFn = std::function<int64_t()>;

class Cached final : public Store {
 public:
  Cached(std::unique_ptr<Store> inner, VersionFn version);

  Result<void> Close() override {
    closed_.store(true);
    return inner_->Close();
  }
  Result<void> DeleteEmbeddingsByKind(std::string_view video_id, std::string_view kind) override {
    return inner_->DeleteEmbeddingsByKind(video_id, kind);
  }
  Result<void> DeleteEmbeddingsByKinds(std::string_view video_id, const Kinds& kinds) override {
    return inner_->DeleteEmbeddingsByKinds(video_id, kinds);
  }
  Result<void> DeleteEmbeddingsByVideo(std::string_view video_id) override {
    return inner_->DeleteEmbeddingsByVideo(video_id);
  }
  Result<int64_t> EmbeddingCount(std::string_view model) override { return inner_->EmbeddingCount(model); }
  Result<std::map<db::EmbedKind, int64_t>> EmbeddingCountsForVideo(std::string_view model,
                                                                   std::string_view video_id) override {
    return inner_->EmbeddingCountsForVideo(model, video_id);
  }
  Result<db::EmbedCountsByVideo> EmbeddingCountsByVideo(std::string_view model) override {
    return inner_->EmbeddingCountsByVideo(model);
  }
  Result<Rows> EmbeddingsForModel(std::string_view model, const Kinds& kinds) override;
  Result<std::vector<db::EmbedRow>> EmbeddingsForVideo(std::string_view model,
                                                       std::string_view video_id) override {
    return inner_->EmbeddingsForVideo(model, video_id);
  }
  Result<std::vector<vsearch::VectorHit>> Search(std::string_view model, std::span<const float> query,
                                                 int64_t k, const Kinds& kinds) override {
    return inner_->Search(model, query, k, kinds);
  }
  Result<void> UpsertEmbeddings(std::string_view model, std::span<const db::EmbedItem> items) override {
    return inner_->UpsertEmbeddings(model, items);
  }
  Result<std::vector<std::string>> EmbedModels() override { return inner_->EmbedModels(); }
  Result<void> DeleteEmbeddingsByModel(std::string_view model) override {
    return inner_->DeleteEmbeddingsByModel(model);
  }

 private:
  const std::unique_ptr<Store> inner_;
  const VersionFn version_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards what follows; never held while inner_ works
  int64_t ver_ = -1;
  std::unordered_map<std::string, Rows> cache_;
};

[[nodiscard]] std::unique_ptr<Store> NewCached(std::unique_ptr<Store> inner, VersionFn version);

// The catalogue's "embedding_version": 0 when the key is missing, -1 when it
// cannot be read or is not a decimal integer. Borrows the catalogue.
[[nodiscard]] VersionFn KVVersion(db::DB& catalogue);

}  // namespace tavik::vstore
