#include "vsearch/packed.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "vsearch/internal/kernels.h"
#include "vsearch/internal/scan_pool.h"

namespace tavik::vsearch {
namespace {

constexpr std::size_t kAlign = 64;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A matrix's memory: 64-byte aligned, and from 2 MiB on a mapping of its
// own on huge pages where the system grants them, so that building it costs
// few page faults and scanning it few TLB misses.
class Matrix {
 public:
  explicit Matrix(std::size_t bytes) {
    bytes = std::max(bytes, kAlign);
    if (bytes >= kHugePage) {
      const std::size_t len = bytes + kHugePage;
      void* base = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      map_ = base, map_len_ = len;
      const auto at = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
      data_ = reinterpret_cast<float*>(at);
      (void)::madvise(data_, bytes, MADV_HUGEPAGE);
    } else {
      data_ = static_cast<float*>(std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign));
      if (data_ == nullptr) throw std::bad_alloc();
    }
  }
  Matrix(const Matrix&) = delete;
  Matrix& operator=(const Matrix&) = delete;
  ~Matrix() {
    if (map_ != nullptr) {
      ::munmap(map_, map_len_);
    } else {
      std::free(data_);
    }
  }
  float* get() const { return data_; }

 private:
  float* data_ = nullptr;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
};

// An item within one vector length: its kind's index and its ItemID.
struct ItemKey {
  uint32_t kind;
  int64_t id;
  bool operator==(const ItemKey&) const = default;
};
struct ItemKeyHash {
  std::size_t operator()(const ItemKey& k) const {
    return std::hash<int64_t>()(k.id) ^ (static_cast<std::size_t>(k.kind) * 0x9e3779b97f4a7c15ull);
  }
};

}  // namespace

// The rows of one vector length, in the order they came.
struct PackedRows::Group {
  std::size_t dim = 0;
  std::size_t stride = 0;  // floats from one row to the next: dim rounded up to whole 64-byte lines
  std::size_t n = 0;
  std::unique_ptr<Matrix> matrix;              // n x stride, the padding zero
  std::vector<double> root;                    // √Σa² of each row, as the scan of EmbedRows takes it
  std::vector<uint32_t> item;                  // each row's item, numbered in order of first row
  std::vector<uint32_t> video;                 // each row's index in videos_
  std::vector<uint32_t> item_kind;             // each item's index in kinds_
  std::vector<int64_t> item_id;                // each item's ItemID
  bool one_row_per_item = false;

  std::size_t bytes() const {
    return n * stride * sizeof(float) + root.capacity() * sizeof(double) +
           (item.capacity() + video.capacity() + item_kind.capacity()) * sizeof(uint32_t) +
           item_id.capacity() * sizeof(int64_t);
  }
};

PackedRows::PackedRows(std::span<const db::EmbedRow> rows) {
  std::map<std::size_t, std::size_t> lengths;  // vector length -> rows
  for (const db::EmbedRow& r : rows) {
    if (!r.Vec.empty()) ++lengths[r.Vec.size()];
  }
  std::vector<Group*> by_length;
  std::map<std::size_t, Group*> group_of;
  for (auto [dim, n] : lengths) {
    auto g = std::make_unique<Group>();
    g->dim = dim;
    g->stride = (dim + kAlign / sizeof(float) - 1) / (kAlign / sizeof(float)) * (kAlign / sizeof(float));
    g->matrix = std::make_unique<Matrix>(n * g->stride * sizeof(float));
    g->root.reserve(n);
    g->item.reserve(n);
    g->video.reserve(n);
    group_of[dim] = g.get();
    groups_.push_back(std::move(g));
  }

  // Keyed by views of the rows' own strings, which outlive this
  // constructor; views into kinds_ and videos_ would dangle as they grow.
  std::unordered_map<std::string_view, uint32_t> kind_index, video_index;
  std::map<std::size_t, std::unordered_map<ItemKey, uint32_t, ItemKeyHash>> items_of;
  const std::vector<double> zeros(lengths.empty() ? 0 : lengths.rbegin()->first, 0.0);
  const internal::DotNormFn dot_norm = internal::BestDotNorm();
  for (const db::EmbedRow& r : rows) {
    if (r.Vec.empty()) continue;
    Group& g = *group_of[r.Vec.size()];
    float* dst = g.matrix->get() + g.n * g.stride;
    std::copy(r.Vec.begin(), r.Vec.end(), dst);
    std::fill(dst + g.dim, dst + g.stride, 0.0f);
    // The norm half of the kernel the row scan runs, so the bits agree.
    g.root.push_back(std::sqrt(dot_norm(r.Vec.data(), zeros.data(), g.dim).norm));

    auto [k, kind_fresh] = kind_index.try_emplace(r.Kind, static_cast<uint32_t>(kinds_.size()));
    if (kind_fresh) kinds_.push_back(r.Kind);
    auto [v, video_fresh] = video_index.try_emplace(r.VideoID, static_cast<uint32_t>(videos_.size()));
    if (video_fresh) videos_.push_back(r.VideoID);
    auto& items = items_of[g.dim];
    auto [it, item_fresh] = items.try_emplace(ItemKey{k->second, r.ItemID}, static_cast<uint32_t>(g.item_kind.size()));
    if (item_fresh) {
      g.item_kind.push_back(k->second);
      g.item_id.push_back(r.ItemID);
    }
    g.item.push_back(it->second);
    g.video.push_back(v->second);
    ++g.n;
  }
  for (auto& g : groups_) {
    g->one_row_per_item = g->item_kind.size() == g->n;
    g->item_kind.shrink_to_fit();
    g->item_id.shrink_to_fit();
    if (g->one_row_per_item) g->item = {};  // row i is item i
  }
}

PackedRows::~PackedRows() = default;

std::size_t PackedRows::rows() const {
  std::size_t n = 0;
  for (const auto& g : groups_) n += g->n;
  return n;
}

std::size_t PackedRows::bytes() const {
  std::size_t n = 0;
  for (const auto& g : groups_) n += g->bytes() + sizeof(Group);
  for (const std::string& s : kinds_) n += s.capacity() + sizeof(std::string);
  for (const std::string& s : videos_) n += (s.capacity() > 15 ? s.capacity() + 1 : 0) + sizeof(std::string);
  return n;
}

namespace {

// The best `want` of the candidates cand(0) .. cand(count - 1), best first,
// by `before`, a strict total order: one pass that keeps the worst of the
// best so far at the top of a heap, which most candidates fail to beat.
template <typename Cand, typename Before>
std::vector<uint32_t> SelectBest(std::size_t count, std::size_t want, Cand cand, Before before) {
  std::vector<uint32_t> heap;
  heap.reserve(want);
  for (std::size_t c = 0; c < count; ++c) {
    const uint32_t row = cand(c);
    if (row == kNone) continue;
    if (heap.size() < want) {
      heap.push_back(row);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(row, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = row;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  return heap;
}

}  // namespace

std::vector<VectorHit> TopK(const PackedRows& packed, std::span<const float> query, int64_t k) {
  if (query.empty() || k < 1) return {};
  const auto found = std::find_if(packed.groups_.begin(), packed.groups_.end(),
                                  [&](const auto& g) { return g->dim == query.size(); });
  if (found == packed.groups_.end()) return {};
  const PackedRows::Group& g = **found;

  const std::vector<double> wide(query.begin(), query.end());
  const double query_norm = internal::SquaredNorm(wide);
  const double query_root = std::sqrt(query_norm);
  const auto scores_buf = std::make_unique_for_overwrite<double[]>(g.n);
  double* const scores = scores_buf.get();
  // Row order breaks ties, so equal inputs give equal outputs.
  const auto before = [&](uint32_t a, uint32_t b) {
    if (ScoresBefore(scores[a], scores[b])) return true;
    if (ScoresBefore(scores[b], scores[a])) return false;
    return a < b;
  };
  const std::size_t items = g.item_kind.size();
  const std::size_t want = std::min<std::size_t>(items, static_cast<uint64_t>(k));
  // With one row per item and a short answer, each block keeps its own best
  // `want` as it is scored, so the threads select too and the caller merges
  // a few candidates per block. The order is total, so the best of the
  // blocks' best are the best of all.
  constexpr std::size_t kBlock = internal::kScanBlockRows;
  const bool by_block = g.one_row_per_item && want < kBlock / 2;
  const std::size_t blocks = (g.n + kBlock - 1) / kBlock;
  std::vector<uint32_t> block_best(by_block ? blocks * want : 0);
  std::vector<uint32_t> block_count(by_block ? blocks : 0);
  const auto score = [&, dot_rows = internal::BestDotRows()](std::size_t begin, std::size_t end) {
    dot_rows(g.matrix->get() + begin * g.stride, g.stride, end - begin, wide.data(), g.dim, scores + begin);
    for (std::size_t i = begin; i < end; ++i) {
      // The expression of the row scan, with √Σa² taken once.
      scores[i] = g.root[i] == 0 || query_norm == 0 ? 0 : scores[i] / (g.root[i] * query_root);
    }
    if (!by_block) return;
    for (std::size_t b = begin / kBlock; b * kBlock < end; ++b) {
      // The block's best so far, best first; a row that beats the last
      // goes in by insertion.
      uint32_t* const top = block_best.data() + b * want;
      std::size_t count = 0;
      for (std::size_t i = b * kBlock, to = std::min(end, i + kBlock); i < to; ++i) {
        const auto row = static_cast<uint32_t>(i);
        if (count == want && !before(row, top[count - 1])) continue;
        std::size_t at = count < want ? count++ : count - 1;
        for (; at > 0 && before(row, top[at - 1]); --at) top[at] = top[at - 1];
        top[at] = row;
      }
      block_count[b] = static_cast<uint32_t>(count);
    }
  };
  if (g.n < kParallelScanRows) {
    score(0, g.n);
  } else {
    internal::ParallelFor(g.n, kBlock, score);
  }

  std::vector<uint32_t> best;
  if (by_block) {
    best = SelectBest(
        blocks * want, want,
        [&](std::size_t c) { return c % want < block_count[c / want] ? block_best[c] : kNone; }, before);
  } else if (g.one_row_per_item) {
    best = SelectBest(g.n, want, [](std::size_t i) { return static_cast<uint32_t>(i); }, before);
  } else {
    // Per item the first row of the greatest score, NaN below every number.
    std::vector<uint32_t> kept(items, kNone);
    for (std::size_t i = 0; i < g.n; ++i) {
      uint32_t& slot = kept[g.item[i]];
      if (slot == kNone || ScoresBefore(scores[i], scores[slot])) slot = static_cast<uint32_t>(i);
    }
    best = SelectBest(items, want, [&](std::size_t c) { return kept[c]; }, before);
  }

  std::vector<VectorHit> hits;
  hits.reserve(best.size());
  for (uint32_t row : best) {
    const uint32_t item = g.one_row_per_item ? row : g.item[row];
    hits.push_back(VectorHit{packed.kinds_[g.item_kind[item]], g.item_id[item], packed.videos_[g.video[row]],
                             scores[row]});
  }
  return hits;
}

struct RowList::PackState {
  std::once_flag once;
  std::unique_ptr<const PackedRows> packed;
  std::atomic<const PackedRows*> ready{nullptr};
};

RowList::RowList() : state_(std::make_unique<PackState>()) {}
RowList::RowList(std::vector<db::EmbedRow> rows)
    : std::vector<db::EmbedRow>(std::move(rows)), state_(std::make_unique<PackState>()) {}
RowList::RowList(const RowList& other) : std::vector<db::EmbedRow>(other), state_(std::make_unique<PackState>()) {}
RowList::RowList(RowList&&) noexcept = default;
RowList& RowList::operator=(RowList&&) noexcept = default;
RowList::~RowList() = default;

RowList& RowList::operator=(const RowList& other) {
  if (this != &other) {
    std::vector<db::EmbedRow>::operator=(other);
    state_ = std::make_unique<PackState>();
  }
  return *this;
}

void RowList::Pack() const {
  if (!state_) state_ = std::make_unique<PackState>();  // moved from, then reused
  // Row indices are 32-bit; a list beyond that is scanned as rows.
  if (size() >= kNone) return;
  std::call_once(state_->once, [this] {
    state_->packed = std::make_unique<const PackedRows>(*this);
    state_->ready.store(state_->packed.get(), std::memory_order_release);
  });
}

const PackedRows* RowList::packed() const {
  return state_ ? state_->ready.load(std::memory_order_acquire) : nullptr;
}

namespace internal {

std::vector<VectorHit> TopKOfList(const RowList& rows, std::span<const float> query, int64_t k) {
  if (const PackedRows* packed = rows.packed()) return TopK(*packed, query, k);
  return TopK(std::span<const db::EmbedRow>(rows), query, k);
}

}  // namespace internal

}  // namespace tavik::vsearch
