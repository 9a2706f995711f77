// Exact nearest-neighbour scan over stored vectors, and the hit-list
// arithmetic both vector engines share.
//
//   auto rows = catalogue.EmbeddingsForModel(model, {});
//   std::vector<vsearch::VectorHit> hits = vsearch::TopK(*rows, query, 20);
//   hits = vsearch::MinScore(std::move(hits), 0.35);
//
// Scores are cosine similarities: in [-1, 1] for well-formed vectors, 0 when
// either vector is all zeros, NaN when a component is NaN or infinite. NaN
// sorts after every number. The chunk vectors of one item collapse into one
// hit, the best of them.
//
// Pure functions of their arguments; safe to call from any thread. TopK only
// reads its arguments, which must not change during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/embeddings.h"

namespace tavik::vsearch {

struct VectorHit {
  db::EmbedKind Kind;
  int64_t ItemID = 0;
  std::string VideoID;
  double Score = 0;

  bool operator==(const VectorHit&) const = default;
};

// The identity of an item: the chunk rows of one item share it, whatever
// their chunk number or video id.
struct VectorKey {
  db::EmbedKind Kind;
  int64_t ItemID = 0;

  bool operator==(const VectorKey&) const = default;
};

struct VectorKeyHash {
  std::size_t operator()(const VectorKey& key) const;
};

// Below this many rows the scan runs on the calling thread alone; from it
// on, the process's scan workers help (internal/scan_pool.h). They are
// started by the first such scan and joined at exit, so a scan costs no
// thread start and its time grows with the rows alone.
inline constexpr std::size_t kParallelScanRows = 4096;
inline constexpr int kMaxScanWorkers = 8;

// The best `k` items of `rows` for `query`, best first. Rows whose length
// differs from the query's are skipped. An item's score is that of its best
// row, and its VideoID that row's (the earliest on equal scores); NaN ranks
// below every number here too, so an item is NaN only when all its rows are,
// whatever order the rows come in. Equal scores come out in no defined
// order, but the same input always gives the same output, however many
// threads scanned it. Empty for no rows, an empty query or k < 1.
[[nodiscard]] std::vector<VectorHit> TopK(std::span<const db::EmbedRow> rows,
                                          std::span<const float> query, int64_t k);

// The hits scoring at least `min`, in their order, in the storage of `hits`.
// A floor of 0 or below lets everything through; a NaN score never passes
// and a NaN floor passes nothing.
[[nodiscard]] std::vector<VectorHit> MinScore(std::vector<VectorHit> hits, double min);

// Cosine similarity over a's components; `b` is at least as long as `a`.
// Sums in 64 bits; 0 when either squared norm is 0.
[[nodiscard]] double Cosine(std::span<const float> a, std::span<const float> b);

// The collapse of TopK over hits in row order: per item the first hit of the
// greatest score, NaN below every number.
[[nodiscard]] std::vector<VectorHit> CollapseByItem(std::vector<VectorHit> hits);
// Highest score first, NaN last; equal scores in no defined order.
void SortByScore(std::vector<VectorHit>& hits);
// The ordering SortByScore uses: a strict weak order in which NaNs are
// equivalent to each other and come after every number.
[[nodiscard]] bool ScoresBefore(double a, double b);

namespace internal {
// The threads that score a scan of `rows` rows on `processors` processors,
// the caller included: 0 means the calling thread alone.
[[nodiscard]] int ScanWorkers(std::size_t rows, int processors);
// The processors this process may run on.
[[nodiscard]] int AvailableProcessors();
}  // namespace internal

}  // namespace tavik::vsearch
