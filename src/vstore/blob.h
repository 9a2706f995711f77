// Blob: the vector store in the catalogue's own embeddings table.
//
// Every operation is the catalogue's operation of the same name, its result
// unchanged; Search reads the model's rows afresh and ranks them with the
// exact scan (vsearch::TopK). Borrows the catalogue, which must outlive it;
// Close only refuses later calls and leaves the catalogue open. No lock of
// its own: the catalogue is thread-safe.
#pragma once

#include <atomic>
#include <memory>

#include "db/db.h"
#include "vstore/store.h"

namespace tavik::vstore {

class Blob final : public Store {
 public:
  explicit Blob(db::DB& catalogue) : db_(catalogue) {}

  Result<void> Close() override {
    closed_.store(true);
    return {};
  }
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
  db::DB& db_;
  std::atomic<bool> closed_{false};
};

[[nodiscard]] std::unique_ptr<Store> NewBlob(db::DB& catalogue);

}  // namespace tavik::vstore
