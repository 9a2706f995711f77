// Store: where a folder's vectors are written and searched.
//
//   auto store = vstore::OpenFor(catalogue, folder);
//   if (!store) return Fail(store.error());
//   auto hits = (*store)->Search(model, query, 20, {"grid"});
//   ...
//   (void)(*store)->Close();
//
// Two engines stand behind it: Blob keeps vectors in the catalogue's own
// embeddings table and scans them exactly (normally behind the Cached
// wrapper), SqliteVec keeps them in the folder's "vectors.db" and searches
// inside sqlite-vec. A folder's catalogue records which one it uses
// (engine.h). Models are named by text, videos by content hash; counts count
// chunk rows, not items; deletions by video or kind cover every model. An
// empty kind list means every kind.
//
// Thread-safe: any number of threads may use one store, Close included.
// A store is shared by every request on its folder, and the folder may be
// detached while some still hold it: a call running when Close comes ends
// as it would have, and every call after Close fails with ErrClosed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/embeddings.h"
#include "vsearch/packed.h"
#include "vsearch/topk.h"

namespace tavik::vstore {

// Given back, unwrapped, by every call on a store after its Close.
inline const Error ErrClosed = Error::Sentinel("vstore: 向量库已关闭");

using Kinds = std::vector<db::EmbedKind>;
// A list of rows handed out as a shared immutable value: the cache gives the
// same list to every caller, and nobody may change it. A list the cache
// keeps is packed, so TopK over it streams one matrix.
using Rows = std::shared_ptr<const vsearch::RowList>;

class Store {
 public:
  virtual ~Store() = default;

  [[nodiscard]] virtual Result<void> Close() = 0;
  [[nodiscard]] virtual Result<void> DeleteEmbeddingsByKind(std::string_view video_id,
                                                            std::string_view kind) = 0;
  // No kinds: nothing happens.
  [[nodiscard]] virtual Result<void> DeleteEmbeddingsByKinds(std::string_view video_id,
                                                             const Kinds& kinds) = 0;
  [[nodiscard]] virtual Result<void> DeleteEmbeddingsByVideo(std::string_view video_id) = 0;
  [[nodiscard]] virtual Result<int64_t> EmbeddingCount(std::string_view model) = 0;
  [[nodiscard]] virtual Result<std::map<db::EmbedKind, int64_t>> EmbeddingCountsForVideo(
      std::string_view model, std::string_view video_id) = 0;
  // EmbeddingCountsForVideo of every video under the model, in one read.
  [[nodiscard]] virtual Result<db::EmbedCountsByVideo> EmbeddingCountsByVideo(std::string_view model) = 0;
  [[nodiscard]] virtual Result<Rows> EmbeddingsForModel(std::string_view model, const Kinds& kinds) = 0;
  // Blob orders them by kind, item id and chunk; SqliteVec gives its own
  // order, every row with chunk 0.
  [[nodiscard]] virtual Result<std::vector<db::EmbedRow>> EmbeddingsForVideo(std::string_view model,
                                                                             std::string_view video_id) = 0;
  // At most k items, best first, scored by cosine similarity.
  [[nodiscard]] virtual Result<std::vector<vsearch::VectorHit>> Search(std::string_view model,
                                                                       std::span<const float> query,
                                                                       int64_t k, const Kinds& kinds) = 0;
  // Replaces, for `model`, every stored vector of each (kind, item id) that
  // `items` names by the items' vectors.
  [[nodiscard]] virtual Result<void> UpsertEmbeddings(std::string_view model,
                                                      std::span<const db::EmbedItem> items) = 0;

  // For moving a folder's vectors between engines (Migrate): the models
  // this store holds, ascending, and the removal of one model's vectors.
  [[nodiscard]] virtual Result<std::vector<std::string>> EmbedModels() = 0;
  [[nodiscard]] virtual Result<void> DeleteEmbeddingsByModel(std::string_view model) = 0;
};

}  // namespace tavik::vstore
