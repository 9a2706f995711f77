#include "vsearch/topk.h"

#include <sched.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "vsearch/internal/kernels.h"
#include "vsearch/internal/scan_pool.h"

namespace tavik::vsearch {

namespace {

std::size_t HashItem(std::string_view kind, int64_t id) {
  return std::hash<std::string_view>()(kind) ^ (static_cast<uint64_t>(id) * 0x9e3779b97f4a7c15ull);
}

}  // namespace

std::size_t VectorKeyHash::operator()(const VectorKey& key) const { return HashItem(key.Kind, key.ItemID); }

bool ScoresBefore(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

void SortByScore(std::vector<VectorHit>& hits) {
  std::sort(hits.begin(), hits.end(),
            [](const VectorHit& a, const VectorHit& b) { return ScoresBefore(a.Score, b.Score); });
}

std::vector<VectorHit> CollapseByItem(std::vector<VectorHit> hits) {
  std::unordered_map<VectorKey, std::size_t, VectorKeyHash> index;
  index.reserve(hits.size());
  std::vector<VectorHit> kept;
  kept.reserve(hits.size());
  for (VectorHit& hit : hits) {
    auto [it, fresh] = index.try_emplace(VectorKey{hit.Kind, hit.ItemID}, kept.size());
    if (fresh) {
      kept.push_back(std::move(hit));
    } else if (ScoresBefore(hit.Score, kept[it->second].Score)) {
      kept[it->second] = std::move(hit);
    }
  }
  return kept;
}

double Cosine(std::span<const float> a, std::span<const float> b) {
  std::vector<double> wide(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(a.size()));
  const internal::DotNorm dn = internal::BestDotNorm()(a.data(), wide.data(), a.size());
  const double bb = internal::SquaredNorm(wide);
  if (dn.norm == 0 || bb == 0) return 0;
  return dn.dot / (std::sqrt(dn.norm) * std::sqrt(bb));
}

std::vector<VectorHit> MinScore(std::vector<VectorHit> hits, double min) {
  if (min <= 0 || hits.empty()) return hits;
  std::erase_if(hits, [min](const VectorHit& h) { return !(h.Score >= min); });
  return hits;
}

namespace internal {

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ScanWorkers(std::size_t rows, int processors) {
  if (rows < kParallelScanRows) return 0;
  return std::clamp(processors, 1, kMaxScanWorkers);
}

}  // namespace internal

namespace {

// Scores rows [begin, end) into scores[begin, end). Rows of another length
// than the query are left for the collapse to skip.
void ScoreRange(std::span<const db::EmbedRow> rows, std::span<const double> query, double query_norm,
                std::size_t begin, std::size_t end, double* scores) {
  const internal::DotNormFn dot_norm = internal::BestDotNorm();
  for (std::size_t i = begin; i < end; ++i) {
    const std::vector<float>& v = rows[i].Vec;
    if (v.size() != query.size()) continue;
    const internal::DotNorm dn = dot_norm(v.data(), query.data(), v.size());
    scores[i] = dn.norm == 0 || query_norm == 0 ? 0 : dn.dot / (std::sqrt(dn.norm) * std::sqrt(query_norm));
  }
}

// Scores every row. Each row's score lands in its own place whichever
// thread computed it, so the scores stand in row order and carry the same
// bits for any number of threads, and nothing is locked.
std::vector<double> ScoreAll(std::span<const db::EmbedRow> rows, std::span<const double> query,
                             double query_norm) {
  const std::size_t n = rows.size();
  std::vector<double> scores(n);
  if (n < kParallelScanRows) {
    ScoreRange(rows, query, query_norm, 0, n, scores.data());
    return scores;
  }
  internal::ParallelFor(n, internal::kScanBlockRows, [&](std::size_t begin, std::size_t end) {
    ScoreRange(rows, query, query_norm, begin, end, scores.data());
  });
  return scores;
}

// An open-addressing map from item to the row that holds its current best
// score: a flat table of row indices, so a scan of a million rows collapses
// without a node allocation per item.
class ItemTable {
 public:
  ItemTable(std::span<const db::EmbedRow> rows, std::size_t expected)
      : rows_(rows), slots_(std::bit_ceil(std::max<std::size_t>(16, expected * 2)), kEmpty),
        mask_(slots_.size() - 1) {}

  // The slot of row i's item: the row kept for the item so far, or kEmpty.
  std::size_t& SlotOf(std::size_t i) {
    const db::EmbedRow& row = rows_[i];
    std::size_t h = HashItem(row.Kind, row.ItemID) & mask_;
    for (;;) {
      std::size_t& slot = slots_[h];
      if (slot == kEmpty) return slot;
      const db::EmbedRow& other = rows_[slot];
      if (other.ItemID == row.ItemID && other.Kind == row.Kind) return slot;
      h = (h + 1) & mask_;
    }
  }

  // The rows the slots hold, in slot order; the table is empty afterwards.
  std::vector<std::size_t> TakeRows(std::size_t count) {
    std::vector<std::size_t> out;
    out.reserve(count);
    for (std::size_t slot : slots_) {
      if (slot != kEmpty) out.push_back(slot);
    }
    slots_ = {};
    return out;
  }

  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

 private:
  std::span<const db::EmbedRow> rows_;
  std::vector<std::size_t> slots_;
  std::size_t mask_;
};

}  // namespace

std::vector<VectorHit> TopK(std::span<const db::EmbedRow> rows, std::span<const float> query, int64_t k) {
  if (rows.empty() || query.empty() || k < 1) return {};
  const std::vector<double> wide(query.begin(), query.end());
  const std::vector<double> scores = ScoreAll(rows, wide, internal::SquaredNorm(wide));

  ItemTable table(rows, rows.size());
  std::size_t items = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Vec.size() != query.size()) continue;
    std::size_t& slot = table.SlotOf(i);
    if (slot == ItemTable::kEmpty) {
      slot = i;
      ++items;
    } else if (ScoresBefore(scores[i], scores[slot])) {
      slot = i;
    }
  }
  std::vector<std::size_t> kept = table.TakeRows(items);
  // Row order breaks ties, so equal inputs give equal outputs.
  const auto before = [&](std::size_t a, std::size_t b) {
    if (ScoresBefore(scores[a], scores[b])) return true;
    if (ScoresBefore(scores[b], scores[a])) return false;
    return a < b;
  };
  const std::size_t n = std::min<std::size_t>(kept.size(), static_cast<uint64_t>(k));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n), kept.end(), before);

  std::vector<VectorHit> hits;
  hits.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const db::EmbedRow& row = rows[kept[j]];
    hits.push_back(VectorHit{row.Kind, row.ItemID, row.VideoID, scores[kept[j]]});
  }
  return hits;
}

}  // namespace tavik::vsearch
