#include "server/search/shot_cluster.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavik::server {
namespace {

// A bound derived from the threshold as an int32, saturating: a threshold
// near 0 or far above 1 puts pair-count bounds outside the int range.
int32_t Saturated(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Only scores that reach the threshold can decide where a shot goes: the
// winner is the first cluster with the highest best score, and it is
// joined only when that score reaches the threshold. So the lookups below
// must bring up every placed shot that can score at least the threshold,
// and may leave out ones that cannot; the scores of the shots they bring up
// are computed exactly. Large runs outgrow the processor caches, so the
// per-entry state the lookups and the scoring read sits in compact arrays
// rather than behind the shot references.

uint64_t Mix(uint64_t x) {  // the splitmix64 finaliser, a bijection
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// Lists of items under 64-bit keys: an open-addressing table of list heads
// over one node array, so that a run allocates a few arrays rather than a
// list per key. Lists run newest first. A slot keeps 32 bits of the mixed
// key, to keep the table small in the caches; keys that agree in them share
// a list, so a list may hold items of other keys as well.
template <class Item>
class PostingIndex {
 public:
  void Add(uint64_t key, const Item& item) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const uint32_t tag = Tag(key);
    Slot& at = Find(tag);
    if (at.head < 0) {
      at.tag = tag;
      ++used_;
    }
    nodes_.push_back({item, at.head});
    at.head = static_cast<int32_t>(nodes_.size() - 1);
  }

  // ForEach, then add: one probe of the table for both.
  template <class Fn>
  void ForEachThenAdd(uint64_t key, const Item& item, Fn&& fn) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    const uint32_t tag = Tag(key);
    Slot& at = Find(tag);
    for (int32_t n = at.head; n >= 0; n = nodes_[n].next) fn(nodes_[n].item);
    if (at.head < 0) {
      at.tag = tag;
      ++used_;
    }
    nodes_.push_back({item, at.head});
    at.head = static_cast<int32_t>(nodes_.size() - 1);
  }

  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Tag(key) & (slots_.size() - 1)]);
  }

  template <class Fn>
  void ForEach(uint64_t key, Fn&& fn) const {
    if (used_ == 0) return;
    for (int32_t n = Find(Tag(key)).head; n >= 0; n = nodes_[n].next) fn(nodes_[n].item);
  }

 private:
  struct Slot {
    uint32_t tag = 0;
    int32_t head = -1;  // -1: a free slot
  };
  struct Node {
    Item item;
    int32_t next;
  };

  static uint32_t Tag(uint64_t key) { return static_cast<uint32_t>(Mix(key) >> 32); }

  Slot& Find(uint32_t tag) { return const_cast<Slot&>(std::as_const(*this).Find(tag)); }
  const Slot& Find(uint32_t tag) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = tag & mask;; i = (i + 1) & mask) {
      if (slots_[i].head < 0 || slots_[i].tag == tag) return slots_[i];
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.head >= 0) Find(s.tag) = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<Node> nodes_;
  size_t used_ = 0;
};

// The hashed entries by the four 16-bit quarters of their hash. Two hashes
// at most D bits apart differ in at most ⌊D/4⌋ bits in one of the quarters,
// so probing each quarter with every value that close finds them all; the
// distance itself is checked after. With D of 4 to 6 the neighbours one bit
// off are needed in fewer quarters: a hash that equals in no quarter
// differs in at least one bit in each, so in exactly one bit in at least
// 8 − D of them, and D − 3 quarters always hold one of those. Every hash is known before the pass, so
// the index is built whole, each bucket one run of its entries in the order
// of the pass: a probe reads a run from the start and stops at the first
// entry not yet placed, rather than chasing a node per entry. A bucket is
// probed only once an entry in it has been placed.
class HashIndex {
 public:
  explicit HashIndex(int bound) : bound_(bound), near_quarters_(bound >= 4 ? bound - 3 : 0) {}

  // `entries` in the order of the pass; those with has_visual are indexed.
  template <class Entries>
  void Build(const Entries& entries) {
    // Left unset: a bucket is read only once its bit in `used_` is set.
    // While building, a bit tells that the bucket holds an entry at all,
    // and `starts_` its size, then where it ends, then where it starts.
    starts_ = std::make_unique_for_overwrite<int32_t[]>(kBuckets);
    used_.assign(kBuckets / 64, 0);
    for (const auto& e : entries) {
      if (!e.has_visual) continue;
      for (int q = 0; q < 4; ++q) {
        const uint32_t at = (q << 16) | Quarter(e.visual, q);
        uint64_t& word = used_[at / 64];
        const uint64_t bit = uint64_t{1} << (at % 64);
        if ((word & bit) == 0) {
          word |= bit;
          starts_[at] = 0;
        }
        ++starts_[at];
      }
    }
    int32_t total = 0;
    for (uint32_t w = 0; w < kBuckets / 64; ++w) {
      for (uint64_t bits = used_[w]; bits != 0; bits &= bits - 1) {
        int32_t& at = starts_[w * 64 + static_cast<uint32_t>(std::countr_zero(bits))];
        total += at;
        at = total;
      }
    }
    if (total == 0) return;
    items_ = std::make_unique_for_overwrite<Item[]>(static_cast<size_t>(total));
    // Back to front, so that the first item put in a bucket is its last;
    // that clears the bucket's bit, which leaves the bitmap empty for the
    // pass.
    for (auto e = static_cast<int32_t>(entries.size()) - 1; e >= 0; --e) {
      if (!entries[e].has_visual) continue;
      const uint64_t hash = entries[e].visual;
      for (int q = 0; q < 4; ++q) {
        const uint32_t at = (q << 16) | Quarter(hash, q);
        uint64_t& word = used_[at / 64];
        const uint64_t bit = uint64_t{1} << (at % 64);
        items_[--starts_[at]] = {hash, e, (word & bit) != 0};
        word &= ~bit;
      }
    }
  }

  // Marks an entry hashed `hash` placed: probes read it from now on.
  // REQUIRES: Build.
  void Place(uint64_t hash) {
    for (int q = 0; q < 4; ++q) {
      const uint32_t at = (q << 16) | Quarter(hash, q);
      used_[at / 64] |= uint64_t{1} << (at % 64);
    }
  }

  // Appends every entry before `before` within the bound of `hash`, some
  // more than once.
  void Find(uint64_t hash, int32_t before, std::vector<int32_t>& out) const {
    if (!items_) return;
    // The buckets to read are gathered first and their starts, then their
    // first items, fetched ahead: in a large run each is a miss of the
    // caches, and they then overlap rather than follow one another.
    uint32_t buckets[4 * 17];
    int found = 0;
    for (int q = 0; q < 4; ++q) {
      const uint32_t v = Quarter(hash, q);
      const uint32_t base = q << 16;
      // The value and its neighbours in the low six bits share one word of
      // the bitmap; the other ten neighbours lie in a word each.
      const bool neighbours = q < near_quarters_;
      uint64_t near = uint64_t{1} << (v % 64);
      if (neighbours) {
        for (int b = 0; b < 6; ++b) near |= uint64_t{1} << ((v ^ (1u << b)) % 64);
      }
      for (uint64_t hits = used_[(base | v) / 64] & near; hits != 0; hits &= hits - 1) {
        buckets[found++] = (base | (v & ~63u)) + static_cast<uint32_t>(std::countr_zero(hits));
      }
      if (neighbours) {
        for (int b = 6; b < 16; ++b) {
          const uint32_t at = base | (v ^ (1u << b));
          if ((used_[at / 64] >> (at % 64) & 1) != 0) buckets[found++] = at;
        }
      }
    }
    for (int i = 0; i < found; ++i) __builtin_prefetch(&starts_[buckets[i]]);
    int32_t starts[4 * 17];
    for (int i = 0; i < found; ++i) {
      starts[i] = starts_[buckets[i]];
      __builtin_prefetch(&items_[starts[i]]);
    }
    for (int i = 0; i < found; ++i) Probe(hash, before, starts[i], out);
  }

 private:
  static constexpr uint32_t kBuckets = 4 << 16;

  static uint32_t Quarter(uint64_t hash, int q) { return static_cast<uint32_t>(hash >> (16 * q)) & 0xFFFF; }

  // `start`: of a bucket whose bit is set.
  void Probe(uint64_t hash, int32_t before, int32_t start, std::vector<int32_t>& out) const {
    for (const Item* it = &items_[start];; ++it) {
      if (it->entry >= before) return;
      if (std::popcount(it->hash ^ hash) <= bound_) out.push_back(it->entry);
      if (it->last) return;
    }
  }

  struct Item {
    uint64_t hash;
    int32_t entry;
    int32_t last;  // 1: the last in its bucket
  };

  const int bound_;
  const int near_quarters_;  // probed one bit off too: the first ones; the bound never exceeds 6
  std::unique_ptr<int32_t[]> starts_;  // per bucket, once its bit is set
  std::vector<uint64_t> used_;  // a bit per bucket: it holds a placed entry
  std::unique_ptr<Item[]> items_;  // 4 per hashed entry, one per quarter
};

// Character pairs by prefix filtering. Every text's pairs are put in one
// order for the run (rarest first) and a text is indexed by a prefix of
// them. When two texts share I pairs, the pairs of a text outside its
// prefix of n − α + k number α − k, so with α ≤ I the prefix holds at least
// k of the shared pairs, and these are the k first shared pairs in the
// order, in both texts' prefixes alike. α comes from a text's size alone:
// a ratio I/U ≥ w with U ≥ n needs I ≥ w·n. A text is indexed by every
// k-combination of its prefix: k = 1 when its rarest pair is rare, else the
// largest k of 3, 2 and 1 that keeps the combinations of its own prefix and
// of the longest text its window admits few, since pairs that many texts
// share make single pairs poor keys. Each text chooses for itself; a
// lookup probes every k.
constexpr int kMaxWays = 3;
constexpr int64_t kMaxKeys = 36;
constexpr uint32_t kRarePair = 16;

// What the pair lookup reads of an entry, so that it need not read the
// entry itself.
struct PairPosting {
  int32_t entry;
  int32_t pairs;    // the entry's pair count
  int32_t pair_at;  // where its pairs start in the run's pair store
};

class PairIndex {
 public:
  explicit PairIndex(double w) : w_(w) {}

  // α ≤ I for a text of n pairs; the margin covers the rounding of the
  // division and of the product.
  int32_t MinShared(int32_t n) const {
    return std::max<int32_t>(1, Saturated(std::ceil(w_ * n - 1e-6)));
  }

  // Calls `fn` with every posting whose entry's prefix meets the prefix of
  // `ordered` (a text's pairs, rarest first), then indexes the text as
  // `posting`: the keys it is probed by are mostly those it is indexed by, so
  // the two share each probe of the table. `fn` may see `posting` itself, when
  // two of its keys collide. `rarest` is how many texts of the run hold the
  // first of `ordered`.
  template <class Fn>
  void FindThenAdd(const std::vector<uint64_t>& ordered, uint32_t rarest, const PairPosting& posting, int32_t lo,
                   int32_t hi, Fn&& fn) {
    const auto p = static_cast<int32_t>(ordered.size());
    int added = 0;  // the k of the keys the text is indexed by; 0: none, no ratio reaches w
    if (MinShared(p) <= p) {
      // A prefix that begins with a rare pair is a selective key by itself.
      added = rarest <= kRarePair ? 1 : kMaxWays;
      while (added > 1 && (MinShared(p) < added || Choose(Prefix(std::max(hi, p), added), added) > kMaxKeys)) --added;
    }
    // The keys are made first and their slots fetched ahead: in a large
    // run each is a miss of the caches, and they then overlap.
    bool probe[kMaxWays];
    for (int k = 1; k <= kMaxWays; ++k) {
      Part& pt = parts_[k - 1];
      std::vector<uint64_t>& keys = keys_[k - 1];
      keys.clear();
      // Entries indexed by k-combinations share at least k pairs with
      // anything that reaches w, so k serves as the bound here too.
      const int32_t len = Prefix(p, k);
      probe[k - 1] = pt.Within(p) && len >= k;
      if (k == added || probe[k - 1]) {
        Combinations(ordered, len, k, [&](uint64_t key) {
          pt.index.Prefetch(key);
          keys.push_back(key);
        });
      }
    }
    for (int k = 1; k <= kMaxWays; ++k) {
      Part& pt = parts_[k - 1];
      if (k == added) {
        for (const uint64_t key : keys_[k - 1]) {
          if (probe[k - 1]) {
            pt.index.ForEachThenAdd(key, posting, fn);
          } else {
            pt.index.Add(key, posting);
          }
        }
        pt.lo = std::min(pt.lo, lo);
        pt.hi = std::max(pt.hi, hi);
      } else if (probe[k - 1]) {
        for (const uint64_t key : keys_[k - 1]) pt.index.ForEach(key, fn);
      }
    }
  }

 private:
  struct Part {
    PostingIndex<PairPosting> index;
    // The union of the pair windows of the entries in `index`: a text with
    // a size outside it reaches none of them.
    int32_t lo = std::numeric_limits<int32_t>::max();
    int32_t hi = std::numeric_limits<int32_t>::min();
    bool Within(int32_t p) const { return lo <= p && p <= hi; }
  };

  int32_t Prefix(int32_t n, int k) const { return std::min(n, n - std::max(MinShared(n), k) + k); }

  static int64_t Choose(int64_t n, int k) {
    if (n < k) return 0;
    // Saturating: past kMaxKeys the exact count does not matter.
    int64_t r = 1;
    for (int i = 0; i < k; ++i) {
      if (__builtin_mul_overflow(r, n - i, &r)) return std::numeric_limits<int64_t>::max();
      r /= i + 1;
    }
    return r;
  }

  // Collisions only bring up more entries, whose overlap is then counted.
  template <class Fn>
  static void Combinations(const std::vector<uint64_t>& ordered, int32_t len, int k, Fn&& fn) {
    if (k == 1) {
      for (int32_t i = 0; i < len; ++i) fn(ordered[i]);
      return;
    }
    for (int32_t i = 0; i < len; ++i) {
      const uint64_t a = Mix(ordered[i]);
      for (int32_t j = i + 1; j < len; ++j) {
        const uint64_t b = Mix(a ^ ordered[j]);
        if (k == 2) {
          fn(b);
          continue;
        }
        for (int32_t l = j + 1; l < len; ++l) fn(Mix(b + ordered[l]));
      }
    }
  }

  const double w_;
  Part parts_[kMaxWays];  // by k
  std::vector<uint64_t> keys_[kMaxWays];  // the current text's, by k
};

// How many long-enough texts of the run hold each pair, so that prefixes
// begin with rare pairs: an open-addressing table of counts.
class PairOrder {
 public:
  // `pairs`: the pairs of every long-enough text of the run, one after
  // another.
  explicit PairOrder(const std::vector<uint64_t>& pairs) {
    for (uint64_t p : pairs) {
      if ((used_ + 1) * 2 > slots_.size()) Grow();
      Slot& at = Find(p);
      if (at.count == 0) {
        at.pair = p;
        ++used_;
      }
      ++at.count;
    }
  }

  // `pairs` rarest first; equally rare ones in an order fixed for the run.
  // Answers the count of the rarest.
  uint32_t Order(const uint64_t* pairs, int32_t n, std::vector<uint64_t>& out) const {
    keyed_.clear();
    for (int32_t i = 0; i < n; ++i) keyed_.push_back({Find(pairs[i]).count, Mix(pairs[i]), pairs[i]});
    std::sort(keyed_.begin(), keyed_.end(), [](const Key& a, const Key& b) {
      return a.count != b.count ? a.count < b.count : a.mixed < b.mixed;
    });
    out.clear();
    for (const Key& k : keyed_) out.push_back(k.pair);
    return keyed_.empty() ? 0 : keyed_.front().count;
  }

 private:
  struct Key {
    uint32_t count;
    uint64_t mixed, pair;
  };
  struct Slot {
    uint64_t pair = 0;
    uint32_t count = 0;  // 0: a free slot
  };

  Slot& Find(uint64_t pair) { return const_cast<Slot&>(std::as_const(*this).Find(pair)); }
  const Slot& Find(uint64_t pair) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Mix(pair) & mask;; i = (i + 1) & mask) {
      if (slots_[i].count == 0 || slots_[i].pair == pair) return slots_[i];
    }
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.count != 0) Find(s.pair) = s;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
  mutable std::vector<Key> keyed_;
};

// A small id per distinct text, in order of first sight: shots that share
// a still or an action then compare ids rather than reading each other's
// strings.
class Interner {
 public:
  int32_t Id(std::string_view text) {
    if ((texts_.size() + 1) * 2 > slots_.size()) Grow();
    const uint64_t h = hash_(text);
    const size_t mask = slots_.size() - 1;
    for (size_t i = Mix(h) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.id < 0) {
        s = {h, static_cast<int32_t>(texts_.size())};
        texts_.push_back(text);
        return s.id;
      }
      if (s.hash == h && texts_[s.id] == text) return s.id;
    }
  }

  size_t size() const { return texts_.size(); }

 private:
  struct Slot {
    uint64_t hash = 0;
    int32_t id = -1;  // -1: a free slot
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id < 0) continue;
      size_t i = Mix(s.hash) & mask;
      while (slots_[i].id >= 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::hash<std::string_view> hash_;
  std::vector<Slot> slots_;
  std::vector<std::string_view> texts_;  // by id
};

struct ClusterState {
  double best = 0;
  int64_t stamp = 0;
};

// What scoring reads of a shot; the shot itself is read only to hand its
// reference on.
struct ShotEntry {
  const CandidateShotRef* ref;
  uint64_t visual;  // the hash, when has_visual
  int32_t still;    // id of GridImage; -1: none
  int32_t action;   // id of CleanAct, when long_text; -1: none
  int32_t cluster;  // once placed
  int32_t pairs;    // size of BigramAct
  int32_t pair_at;  // where BigramAct starts in the run's pair store, when long_text
  uint32_t input;   // the shot's position in the input
  bool has_visual, long_text;
};

// Per entry: `overlap` is the current shot's shared pair count when
// `stamp` is the current shot's entry plus one.
struct PairMark {
  int32_t stamp = 0;
  int32_t overlap = 0;
};

int32_t Shared(const uint64_t* a, int32_t na, const uint64_t* b, int32_t nb) {
  int32_t n = 0;
  for (int32_t i = 0, j = 0; i < na && j < nb;) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++n, ++i, ++j;
    }
  }
  return n;
}

// The comparable shots as entries, longest cleaned action first and the
// input order among equals, with their pairs in one store in the same
// order; `shots` is put in that order too. Each shot is read once, in the
// input order: a large list visited in the sorted order would miss the
// caches at every shot, and at every pass.
// `stills` and `actions` count the distinct ones.
void Prepare(std::vector<CandidateShotRef>& shots, std::vector<ShotEntry>& entries, std::vector<uint64_t>& pair_store,
             size_t& stills, size_t& actions) {
  Interner still_ids, action_ids;
  std::vector<std::pair<int, uint32_t>> keys;  // (−ActRunes, input position)
  keys.reserve(shots.size());
  std::vector<ShotEntry> by_input(shots.size());
  std::vector<uint64_t> input_pairs;
  size_t comparables = 0;
  for (size_t i = 0; i < shots.size(); ++i) {
    const CandidateShot& s = *shots[i];
    keys.push_back({-s.ActRunes, static_cast<uint32_t>(i)});
    ShotEntry& e = by_input[i];
    e.ref = nullptr;  // not comparable
    if (!Comparable(s)) continue;
    ++comparables;
    e.has_visual = s.HasVisual;
    e.visual = s.VisualHash;
    e.still = s.GridImage.empty() ? -1 : still_ids.Id(s.GridImage);
    e.long_text = s.ActRunes >= 4;
    e.action = e.long_text ? action_ids.Id(s.CleanAct) : -1;
    e.cluster = -1;
    e.pairs = static_cast<int32_t>(s.BigramAct.size());
    e.pair_at = static_cast<int32_t>(input_pairs.size());
    if (e.long_text) input_pairs.insert(input_pairs.end(), s.BigramAct.begin(), s.BigramAct.end());
    e.input = static_cast<uint32_t>(i);
    e.ref = &shots[i];  // a mark for now: comparable
  }
  std::sort(keys.begin(), keys.end());
  std::vector<CandidateShotRef> sorted;
  sorted.reserve(shots.size());
  entries.reserve(comparables);
  pair_store.reserve(input_pairs.size());
  for (const auto& [runes, i] : keys) {
    sorted.push_back(std::move(shots[i]));
    ShotEntry e = by_input[i];
    if (e.ref == nullptr) continue;
    e.ref = &sorted.back();  // stays put: `sorted` never grows past its reserve
    if (e.long_text) {
      const uint64_t* from = input_pairs.data() + e.pair_at;
      e.pair_at = static_cast<int32_t>(pair_store.size());
      pair_store.insert(pair_store.end(), from, from + e.pairs);
    }
    entries.push_back(e);
  }
  // Moving the vector keeps its buffer, so the references stay valid.
  shots = std::move(sorted);
  stills = still_ids.size();
  actions = action_ids.size();
}

}  // namespace

std::vector<std::shared_ptr<ClipCluster>> ClusterFrequentShots(std::vector<CandidateShotRef>& shots,
                                                               double threshold) {
  const double w = threshold > 0 ? threshold : 0.8;
  // Above 1 + 1/64 no hash distance is within the bound.
  const int bound = std::max(-1, Saturated(std::floor((1 - std::max(w, 0.9)) * 64 + 1e-9)));

  std::vector<ShotEntry> entries;
  std::vector<uint64_t> pair_store;
  size_t stills = 0, actions = 0;
  Prepare(shots, entries, pair_store, stills, actions);
  const auto count = static_cast<int32_t>(entries.size());

  std::vector<std::shared_ptr<ClipCluster>> clusters;
  std::vector<ClusterState> cstate;
  std::vector<int32_t> sizes;  // per cluster
  // Per input position: the shot's cluster and place in it; -1: in none.
  struct Placed {
    int32_t cluster = -1;
    int32_t slot = 0;
    const CandidateShotRef* ref = nullptr;
  };
  std::vector<Placed> placed(shots.size());
  std::vector<PairMark> marks(entries.size());
  HashIndex by_hash(std::max(bound, 0));
  // Per still and per action: the first cluster a shot with it joined. A
  // shot that shares either scores 1 there, the highest score, and no later
  // cluster can win over it; so the other shots that share it need not be
  // looked at.
  constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
  std::vector<int32_t> still_cluster(stills, kNone), action_cluster(actions, kNone);
  PairIndex by_pairs(w);
  const PairOrder order(pair_store);
  int64_t stamp = 0;
  std::vector<int32_t> cands, touched;
  std::vector<uint64_t> ordered;
  cstate.reserve(entries.size());
  sizes.reserve(entries.size());
  if (bound >= 0) by_hash.Build(entries);

  for (int32_t n = 0; n < count; ++n) {
    ShotEntry& me = entries[n];
    ++stamp;
    cands.clear();
    const bool long_text = me.long_text;
    const int32_t p = me.pairs;
    const uint64_t* mine = pair_store.data() + me.pair_at;
    if (me.has_visual && bound >= 0) by_hash.Find(me.visual, n, cands);
    int32_t lo = 0, hi = 0;
    if (p > 0) {
      lo = Saturated(std::ceil(w * p - 1e-9));
      hi = Saturated(std::floor(p / w + 1e-9));
    }
    // The pair index takes the shot as soon as it has been looked up:
    // nothing else reads it before the next shot.
    if (long_text) {
      const uint32_t rarest = order.Order(mine, p, ordered);
      by_pairs.FindThenAdd(ordered, rarest, {n, p, me.pair_at}, lo, hi, [&](const PairPosting& at) {
        // A ratio reaches w only when the smaller count is w of the larger.
        if (at.entry == n || std::min(p, at.pairs) < w * std::max(p, at.pairs) - 1e-6) return;
        PairMark& m = marks[at.entry];
        if (m.stamp == n + 1) return;
        m.stamp = n + 1;
        m.overlap = Shared(mine, p, pair_store.data() + at.pair_at, at.pairs);
        const int32_t un = at.pairs + p - m.overlap;
        if (m.overlap > 0 && static_cast<double>(m.overlap) / un >= w) cands.push_back(at.entry);
      });
    }
    std::sort(cands.begin(), cands.end());
    cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
    for (const int32_t c : cands) __builtin_prefetch(&entries[c]);

    touched.clear();
    int32_t same = kNone;  // the cluster of a shared still or action
    if (me.still >= 0) same = still_cluster[me.still];
    if (me.action >= 0) same = std::min(same, action_cluster[me.action]);
    if (same != kNone) {
      cstate[same] = {1, stamp};
      touched.push_back(same);
    }
    for (int32_t c : cands) {
      const ShotEntry& e = entries[c];
      // A later cluster than `same` cannot win: at best it ties.
      if (e.cluster >= same) continue;
      double u = 0;
      if (e.has_visual && me.has_visual) {
        const int d = std::popcount(e.visual ^ me.visual);
        if (d <= bound) u = std::max(u, 1 - d / 64.0);
      }
      if (u < 1 && long_text && e.long_text && marks[c].stamp == n + 1) {
        const int32_t un = e.pairs + p - marks[c].overlap;
        u = std::max(u, static_cast<double>(marks[c].overlap) / un);
      }
      ClusterState& cs = cstate[e.cluster];
      if (cs.stamp == stamp) {
        cs.best = std::max(cs.best, u);
      } else {
        cs.stamp = stamp;
        cs.best = u;
        touched.push_back(e.cluster);
      }
    }
    std::sort(touched.begin(), touched.end());
    int32_t winner = -1;
    double win_score = 0;
    for (int32_t c : touched) {
      if (cstate[c].best > win_score) {
        winner = c;
        win_score = cstate[c].best;
        if (win_score >= 1) break;
      }
    }
    if (winner < 0 || win_score < w) {
      winner = static_cast<int32_t>(cstate.size());
      cstate.push_back({});
      sizes.push_back(0);
    }
    me.cluster = winner;
    if (me.still >= 0) still_cluster[me.still] = std::min(still_cluster[me.still], winner);
    if (me.action >= 0) action_cluster[me.action] = std::min(action_cluster[me.action], winner);
    placed[me.input] = {winner, sizes[winner]++, me.ref};
    if (me.has_visual && bound >= 0) by_hash.Place(me.visual);
  }
  // The clusters are filled in the input order: copying a reference writes
  // to the shot's count, and shots lie in memory in about that order, while
  // the clustering visits them in another.
  clusters.reserve(sizes.size());
  for (const int32_t size : sizes) {
    auto c = std::make_shared<ClipCluster>();
    c->shots.resize(static_cast<size_t>(size));
    clusters.push_back(std::move(c));
  }
  for (const Placed& at : placed) {
    if (at.cluster < 0) continue;
    ClipCluster& c = *clusters[at.cluster];
    c.shots[at.slot] = *at.ref;
    if (at.slot == 0) c.leader = c.shots[0];
  }
  return clusters;
}

}  // namespace tavik::server
