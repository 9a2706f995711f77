#include "vsearch/packed.h"

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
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

// A matrix of 16-bit halves: 64-byte aligned, and from 2 MiB on a mapping of its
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
      data_ = reinterpret_cast<uint16_t*>(at);
      (void)::madvise(data_, bytes, MADV_HUGEPAGE);
    } else {
      data_ = static_cast<uint16_t*>(std::aligned_alloc(kAlign, (bytes + kAlign - 1) / kAlign * kAlign));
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
  uint16_t* get() const { return data_; }

 private:
  uint16_t* data_ = nullptr;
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
//
// Each float is kept as two 16-bit halves in two matrices: `upper` (sign,
// exponent and 7 bits of mantissa) and `lower` (the rest). A scan reads
// only the upper matrix, half the bytes of the floats, to sum an
// approximate dot product for every row in float, and a bound on that sum's
// error (the lower halves' share by Cauchy-Schwarz, and its rounding)
// rejects nearly every row that cannot reach the answer. The rows left are
// put together from both halves, bit for bit the floats they came from, and
// scored exactly as the row scan scores them.
struct PackedRows::Group {
  std::size_t dim = 0;
  std::size_t stride = 0;  // halves from one row to the next: dim rounded up to whole 64-byte lines
  std::size_t n = 0;
  std::unique_ptr<Matrix> upper, lower;        // n x stride each, the padding zero
  std::vector<double> root;                    // √Σa² of each row, as the scan of EmbedRows takes it
  // Per row, what the approximate sum may miss per unit of ‖q‖, rounded
  // up: ‖lower‖ + ‖upper‖·(ApproxRows' rounding) + ‖a‖·(the exact sum's
  // rounding). Infinite or NaN where the bound would not hold.
  std::vector<double> slack;
  std::vector<uint32_t> item;                  // each row's item, numbered in order of first row
  std::vector<uint32_t> video;                 // each row's index in videos_
  std::vector<uint32_t> item_kind;             // each item's index in kinds_
  std::vector<int64_t> item_id;                // each item's ItemID
  bool one_row_per_item = false;

  std::size_t bytes() const {
    return 2 * n * stride * sizeof(uint16_t) + (root.capacity() + slack.capacity()) * sizeof(double) +
           (item.capacity() + video.capacity() + item_kind.capacity()) * sizeof(uint32_t) +
           item_id.capacity() * sizeof(int64_t);
  }

  // Row i's floats into out[0, stride): each a lower half and an upper
  // half side by side, which one unpack of 8 of each gives.
  void Float(std::size_t i, float* out) const {
    const uint16_t* up = upper->get() + i * stride;
    const uint16_t* low = lower->get() + i * stride;
    std::size_t j = 0;
#if defined(__SSE2__)
    for (; j + 8 <= stride; j += 8) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + j));
      const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_unpacklo_epi16(l, u));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 4), _mm_unpackhi_epi16(l, u));
    }
#endif
    for (; j < stride; ++j) out[j] = std::bit_cast<float>(static_cast<uint32_t>(up[j]) << 16 | low[j]);
  }
};

namespace {

// Rows whose upper halves have a norm beyond this are always scored
// exactly: the float sums of the rejecting pass stay far from overflow as
// long as queries stay below kMaxApproxQueryRoot too.
constexpr double kMaxApproxRowRoot = 0x1p60;
constexpr double kMaxApproxQueryRoot = 0x1p40;

}  // namespace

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
    constexpr std::size_t kLine = kAlign / sizeof(uint16_t);
    g->stride = (dim + kLine - 1) / kLine * kLine;
    g->upper = std::make_unique<Matrix>(n * g->stride * sizeof(uint16_t));
    g->lower = std::make_unique<Matrix>(n * g->stride * sizeof(uint16_t));
    g->root.reserve(n);
    g->slack.reserve(n);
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
    const double approx_rounding = internal::ApproxRoundingBound(g.stride);
    // The exact sum passes each term through at most dim / 16 + 20 roundings
    // of 2⁻⁵³ (lane, fold, tail); it lies within twice that many units of
    // Σ|a·q| ≤ ‖a‖·‖q‖ of the true Σa·q.
    const double exact_rounding = static_cast<double>(g.dim / 16 + 24) * 0x1p-52;
    uint16_t* up = g.upper->get() + g.n * g.stride;
    uint16_t* low = g.lower->get() + g.n * g.stride;
    double up_norm = 0, low_norm = 0;
    for (std::size_t j = 0; j < g.dim; ++j) {
      const uint32_t bits = std::bit_cast<uint32_t>(r.Vec[j]);
      up[j] = static_cast<uint16_t>(bits >> 16);
      low[j] = static_cast<uint16_t>(bits);
      // Both exact in a double: the upper part is a float, the rest its
      // difference from the whole (NaN for non-finite components).
      const double u = std::bit_cast<float>(bits & 0xffff0000u);
      const double rest = static_cast<double>(r.Vec[j]) - u;
      up_norm += u * u;
      low_norm += rest * rest;
    }
    std::fill(up + g.dim, up + g.stride, uint16_t{0});
    std::fill(low + g.dim, low + g.stride, uint16_t{0});
    // The norm half of the kernel the row scan runs, so the bits agree.
    const double root = std::sqrt(dot_norm(r.Vec.data(), zeros.data(), g.dim).norm);
    g.root.push_back(root);
    const double up_root = std::sqrt(up_norm);
    // The norms' own rounding is far below the 2⁻³⁰ added on top.
    g.slack.push_back(up_root < kMaxApproxRowRoot
                          ? (std::sqrt(low_norm) + up_root * approx_rounding + root * exact_rounding) * (1 + 0x1p-30)
                          : std::numeric_limits<double>::infinity());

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

// A row and its score.
struct Scored {
  double score;
  uint32_t row;
};

// Higher scores first, NaN last, row order between equal scores: a strict
// total order, so equal inputs give equal outputs however the rows were
// split among threads.
bool Before(const Scored& a, const Scored& b) {
  if (ScoresBefore(a.score, b.score)) return true;
  if (ScoresBefore(b.score, a.score)) return false;
  return a.row < b.row;
}

// Keeps in `heap` the best `want` of the candidates offered, the worst of
// them at the front, which most candidates fail to beat. False when `c`
// did not get in.
bool Offer(std::vector<Scored>& heap, std::size_t want, const Scored& c) {
  if (heap.size() < want) {
    heap.push_back(c);
    std::push_heap(heap.begin(), heap.end(), Before);
    return true;
  }
  if (want == 0 || !Before(c, heap.front())) return false;
  std::pop_heap(heap.begin(), heap.end(), Before);
  heap.back() = c;
  std::push_heap(heap.begin(), heap.end(), Before);
  return true;
}

// For a score floor `limit` > 0, what a row's bound on its dot product
// must reach per unit of ‖a‖ for the row to score at least `limit`, so the
// test takes a product, not a quotient: limit·‖q‖ lowered by 2⁻⁴⁸ of
// itself, far more than the few roundings between the product with ‖a‖
// and limit·fl(‖a‖·‖q‖) and the half unit the score's quotient may round
// up by. NaN, which rejects nothing, for any other floor.
double Reach(double limit, double query_root) {
  if (!(limit > 0)) return std::numeric_limits<double>::quiet_NaN();
  const double f = limit * query_root;
  return f - f * 0x1p-48;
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
  const internal::DotRowsFn dot_rows = internal::BestDotRows();
  // The expression of the row scan, with √Σa² taken once, over rows put
  // together from their halves a few at a time, so they are still in the
  // first-level cache when the kernel reads them.
  const auto score_rows = [&](std::size_t begin, std::size_t end, double* out) {
    constexpr std::size_t kFew = 16;
    thread_local std::vector<float> floats;
    floats.resize(kFew * g.stride);
    for (std::size_t from = begin; from < end; from += kFew) {
      const std::size_t to = std::min(end, from + kFew);
      for (std::size_t i = from; i < to; ++i) g.Float(i, floats.data() + (i - from) * g.stride);
      dot_rows(floats.data(), g.stride, to - from, wide.data(), g.dim, out + (from - begin));
    }
    for (std::size_t i = begin; i < end; ++i) {
      double& s = out[i - begin];
      s = g.root[i] == 0 || query_norm == 0 ? 0 : s / (g.root[i] * query_root);
    }
  };
  const auto scan = [&](auto&& body) {
    if (g.n < kParallelScanRows) {
      body(0, g.n);
    } else {
      internal::ParallelFor(g.n, internal::kScanBlockRows, body);
    }
  };
  const std::size_t items = g.item_kind.size();
  const std::size_t want = std::min<std::size_t>(items, static_cast<uint64_t>(k));

  std::vector<Scored> best;
  constexpr std::size_t kBlock = internal::kScanBlockRows;
  if (g.one_row_per_item && want < kBlock / 2) {
    // With one row per item and a short answer, each block keeps its own
    // best `want` as it is scored, so the threads select too, and no score
    // but those leaves the block. The order is total, so the best of the
    // blocks' best are the best of all.
    const std::size_t blocks = (g.n + kBlock - 1) / kBlock;
    // Every block writes its own count and lists; at a million rows,
    // clearing them first would cost more than the merge.
    const auto block_best = std::make_unique_for_overwrite<Scored[]>(blocks * want);
    const auto block_count = std::make_unique_for_overwrite<uint32_t[]>(blocks);
    // Rows are rejected from the upper halves alone when the query's sums
    // stay far from the float range (NaN fails both tests).
    const bool reject = query_norm > 0 && query_root < kMaxApproxQueryRoot;
    std::vector<float> arranged(g.stride);
    internal::ApproxQuery(query, g.stride, arranged.data());
    const internal::ApproxRowsFn approx_rows = internal::BestApproxRows();
    const double query_up = query_root * (1 + 0x1p-30);
    // The best `want` of every row scored exactly so far, and the score of
    // the last of them: `want` rows score at least that, so no row scoring
    // below it can be among the best. A block's own best alone would hold
    // this floor near its 10th of 64 rows and let a tenth of all rows
    // through; these are shared, raised as blocks finish.
    std::mutex seen_mu;
    std::vector<Scored> seen;  // a heap as Offer keeps it, guarded by seen_mu
    std::atomic<double> cut{-std::numeric_limits<double>::infinity()};
    scan([&](std::size_t begin, std::size_t end) {
      double s[kBlock];
      float approx[kBlock];
      for (std::size_t b = begin / kBlock; b * kBlock < end; ++b) {
        const std::size_t from = b * kBlock, to = std::min(end, from + kBlock);
        if (reject) {
          approx_rows(g.upper->get() + from * g.stride, g.stride, to - from, arranged.data(), approx);
        } else {
          score_rows(from, to, s);
        }
        // The block's best so far, best first; a row that beats the last
        // goes in by insertion.
        Scored* const top = block_best.get() + b * want;
        std::size_t count = 0;
        double limit = cut.load(std::memory_order_relaxed);
        double reach = Reach(limit, query_root);
        // The rows to visit: with the rejecting pass, those whose bound
        // reaches the floor the block starts from, the rest being rejected
        // whatever floor the block raises it to.
        uint32_t visit[kBlock];
        double dot[kBlock];  // with the pass, at least each row's exact dot product
        std::size_t visits = 0;
        if (reject) {
          for (std::size_t i = from; i < to; ++i) {
            // The 2⁻¹⁰⁰ covers float sums that fell below the normal range.
            dot[i - from] = approx[i - from] + g.slack[i] * query_up + 0x1p-100;
          }
          if (limit > 0) {
            for (std::size_t i = from; i < to; ++i) {
              visit[visits] = static_cast<uint32_t>(i - from);
              visits += g.root[i] != 0 && !(dot[i - from] < g.root[i] * reach);
            }
          }
        }
        if (!reject || !(limit > 0)) {
          for (std::size_t i = from; i < to; ++i) visit[visits++] = static_cast<uint32_t>(i - from);
        }
        if (reject && visits > want) {
          // Those likely best first, so that the block's floor rises after
          // `want` exact scores rather than climbing through a run of them.
          const auto likely = [&](uint32_t a, uint32_t b) {
            return ScoresBefore(dot[a] / g.root[from + a], dot[b] / g.root[from + b]);
          };
          std::nth_element(visit, visit + want, visit + visits, likely);
        }
        for (std::size_t v = 0; v < visits; ++v) {
          const std::size_t i = from + visit[v];
          if (reject) {
            if (g.root[i] == 0) {
              if (0 < limit) continue;
            } else if (limit > 0) {
              if (dot[i - from] < g.root[i] * reach) continue;
            } else if (dot[i - from] / (g.root[i] * query_root) < limit) {
              // The bound over the score's own divisor: rounding keeps the
              // order, and a quotient below 0 is no -0.
              continue;
            }
            score_rows(i, i + 1, &s[i - from]);
          }
          const Scored c{s[i - from], static_cast<uint32_t>(i)};
          if (count == want && !Before(c, top[count - 1])) continue;
          std::size_t at = count < want ? count++ : count - 1;
          for (; at > 0 && Before(c, top[at - 1]); --at) top[at] = top[at - 1];
          top[at] = c;
          if (count == want && top[count - 1].score > limit) {
            limit = top[count - 1].score;
            reach = Reach(limit, query_root);
          }
        }
        block_count[b] = static_cast<uint32_t>(count);
        // Only to raise the floor of blocks still to come: a thread that
        // finds another merging goes on rather than wait for it, and the
        // answer is the same either way.
        if (reject && count > 0 && seen_mu.try_lock()) {
          std::lock_guard lock(seen_mu, std::adopt_lock);
          // The block's list is sorted: the first that misses ends it.
          for (std::size_t j = 0; j < count && Offer(seen, want, top[j]); ++j) {
          }
          if (seen.size() == want && !std::isnan(seen.front().score)) {
            cut.store(seen.front().score, std::memory_order_relaxed);
          }
        }
      }
    });
    // Each block's list is sorted, so the first of it that misses the heap
    // ends that block.
    best.reserve(want);
    for (std::size_t b = 0; b < blocks; ++b) {
      const Scored* const top = block_best.get() + b * want;
      for (std::size_t j = 0; j < block_count[b]; ++j) {
        if (!Offer(best, want, top[j])) break;
      }
    }
    std::sort_heap(best.begin(), best.end(), Before);
  } else {
    const auto scores_buf = std::make_unique_for_overwrite<double[]>(g.n);
    double* const scores = scores_buf.get();
    scan([&](std::size_t begin, std::size_t end) { score_rows(begin, end, scores + begin); });
    best.reserve(want);
    if (g.one_row_per_item) {
      for (std::size_t i = 0; i < g.n; ++i) Offer(best, want, Scored{scores[i], static_cast<uint32_t>(i)});
    } else {
      // Per item the first row of the greatest score, NaN below every number.
      std::vector<uint32_t> kept(items, kNone);
      for (std::size_t i = 0; i < g.n; ++i) {
        uint32_t& slot = kept[g.item[i]];
        if (slot == kNone || ScoresBefore(scores[i], scores[slot])) slot = static_cast<uint32_t>(i);
      }
      for (uint32_t row : kept) {
        if (row != kNone) Offer(best, want, Scored{scores[row], row});
      }
    }
    std::sort_heap(best.begin(), best.end(), Before);
  }

  std::vector<VectorHit> hits;
  hits.reserve(best.size());
  for (const Scored& c : best) {
    const uint32_t item = g.one_row_per_item ? c.row : g.item[c.row];
    hits.push_back(VectorHit{packed.kinds_[g.item_kind[item]], g.item_id[item], packed.videos_[g.video[c.row]],
                             c.score});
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
