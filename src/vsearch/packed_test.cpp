/*
 * Checks that the packed scan returns the same hits as the plain row scan, in the same order and
 * with the same score bits. The row scan serves as the reference throughout: the tests build rows
 * from seeded random numbers, run one query both ways and hand the two results to ExpectIdentical.
 * One test goes lower and compares the many-row dot product kernels with the one-row kernel. The
 * last two cover RowList, whose answers must stay the same before Pack, after it, in a copy and
 * under concurrent calls.
 */
#include "vsearch/packed.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "vsearch/internal/kernels.h"
#include "vsearch/test_vectors.h"

namespace tavik::vsearch {
namespace {

using testing::Seeded;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Prints scores with %a, which shows every bit of a double where a rounded decimal could make two
// different scores look equal. Ids must have at least 60 characters, or substr throws; the ids
// built here have 64 and differ in their last digit.
std::string Show(const std::vector<VectorHit>& hits) {
  std::string out;
  for (const VectorHit& h : hits) {
    out += Sprintf("%s/%d@%s=%a ", h.Kind, h.ItemID, h.VideoID.substr(60), h.Score);
  }
  return out;
}

// The same hits in the same order, scores to the bit.
void ExpectIdentical(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want) {
  // Checked first because the loop indexes both lists by the size of got. A failed ASSERT leaves
  // only this helper, so callers that loop over queries test HasFatalFailure themselves.
  ASSERT_EQ(got.size(), want.size()) << Show(got) << "\n" << Show(want);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Kind, want[i].Kind) << i;
    ASSERT_EQ(got[i].ItemID, want[i].ItemID) << i;
    ASSERT_EQ(got[i].VideoID, want[i].VideoID) << i;
    // Comparing bits tells 0.0 from -0.0 and lets a NaN equal the same NaN, neither of which ==
    // would do.
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i].Score), std::bit_cast<uint64_t>(want[i].Score))
        << i << ": " << got[i].Score << " vs " << want[i].Score;
  }
}

TEST(DotRowsTest, EveryVariantGivesTheDotProductBitsOfDotNorm) {
  Seeded rng(11);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 384u, 515u}) {
    // Rows start at multiples of 16 floats: n = 17 gives a stride of 32, n = 16 stays at 16 and n
    // = 0 gives 0. The gap after each row stays zero.
    const std::size_t stride = (n + 15) / 16 * 16;
    for (std::size_t rows : {1u, 2u, 3u, 4u, 5u, 9u}) {
      SCOPED_TRACE(Sprintf("n=%d rows=%d", n, rows));
      // The extra float keeps the buffer non-empty when n is 0 and the stride with it.
      std::vector<float> a(rows * stride + 1, 0.0f);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) a[r * stride + i] = rng.Unit();
      }
      // A NaN in the third row alone shows whether a kernel that handles several rows together
      // lets one row's value leak into its neighbours.
      if (n > 3 && rows > 2) a[2 * stride + 3] = kNaN;
      const std::vector<float> qf = rng.Vector(n);
      const std::vector<double> q(qf.begin(), qf.end());
      for (internal::Isa isa : {internal::Isa::kDefault, internal::Isa::kAvx2, internal::Isa::kAvx512}) {
        const internal::DotRowsFn fn = internal::DotRowsFor(isa);
        // An instruction set without a kernel to offer is skipped, not failed.
        if (fn == nullptr) continue;
        SCOPED_TRACE(internal::IsaName(isa));
        // Starts at -1 so that a row the kernel leaves unwritten shows up, notably at n = 0, where
        // the sum has no terms.
        std::vector<double> out(rows, -1);
        fn(a.data(), stride, rows, q.data(), n, out.data());
        for (std::size_t r = 0; r < rows; ++r) {
          const double want = internal::DotNormFor(internal::Isa::kDefault)(a.data() + r * stride, q.data(), n).dot;
          EXPECT_EQ(std::bit_cast<uint64_t>(out[r]), std::bit_cast<uint64_t>(want)) << r;
        }
      }
    }
  }
}

struct Case {
  const char* name;
  std::size_t rows;
  std::size_t dim;
  std::size_t chunks;  // rows per item, at most
  bool mixed_lengths;  // some rows one longer, shorter or empty
  bool specials;       // zero, NaN and infinite vectors, exact ties
};

// Rows of `c` from `seed`: items of several kinds and videos, their chunk
// rows scattered through the list.
std::vector<db::EmbedRow> MakeRows(const Case& c, uint64_t seed) {
  Seeded rng(seed);
  std::vector<db::EmbedRow> rows;
  // For 600 rows and 3 chunks this gives 200 item numbers, which the next loop draws at random, so
  // an item's rows lie apart in the list. The max keeps the modulus above zero.
  const std::size_t items = std::max<std::size_t>(1, c.rows / c.chunks);
  for (std::size_t i = 0; i < c.rows; ++i) {
    const int64_t item = static_cast<int64_t>(c.chunks == 1 ? i : rng.Next() % items);
    std::size_t len = c.dim;
    // The later tests win where several match. With dim 15, row 1 gets 16 components, row 16
    // matches the first two and ends with 14, and row 58 matches the last two and ends empty.
    if (c.mixed_lengths && i % 5 == 1) len = c.dim + 1;
    if (c.mixed_lengths && i % 7 == 2) len = c.dim > 1 ? c.dim - 1 : 0;
    if (c.mixed_lengths && i % 11 == 3) len = 0;
    // The braces evaluate their parts from left to right, so the video id is drawn before the
    // vector and a seed gives the same rows on each run.
    db::EmbedRow row{i % 3 == 0 ? "grid" : (i % 3 == 1 ? "frame" : "segment"), item, 0,
                     Sprintf("%064x", rng.Next() % 7), rng.Vector(len)};
    // Kinds differ by row, so "grid"/5 and "frame"/5 are different items;
    // keep an item's kind fixed where it has chunks.
    if (c.chunks > 1) row.Kind = item % 2 == 0 ? "grid" : "frame";
    // Empty vectors are left out because the cases below index the first and last component.
    if (c.specials && !row.Vec.empty()) {
      switch (i % 13) {
        case 4: std::fill(row.Vec.begin(), row.Vec.end(), 0.0f); break;
        case 6: row.Vec[row.Vec.size() - 1] = kNaN; break;
        case 8: row.Vec[0] = kInf; break;
        case 10:
          // Row 10 has no row 13 places before it and stays random; row 23 copies row 10 and row
          // 36 copies row 23, forming a chain of equal vectors. The length test keeps the mix of
          // lengths as chosen above.
          if (i >= 13 && rows[i - 13].Vec.size() == row.Vec.size()) row.Vec = rows[i - 13].Vec;  // a tie
          break;
        case 12: for (float& x : row.Vec) x = 0.25f; break;  // equal scores across items
        default: break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(PackedRowsTest, GivesExactlyTheHitsOfTheRowScan) {
  const Case cases[] = {
      {"one row", 1, 8, 1, false, false},
      {"dim 1", 50, 1, 1, false, true},
      {"dim 15", 300, 15, 1, true, true},
      {"dim 17 with chunks", 600, 17, 3, true, true},
      {"dim 100", 1000, 100, 1, false, true},
      {"just below the thread threshold", kParallelScanRows - 1, 33, 2, true, true},
      {"at the thread threshold", kParallelScanRows, 33, 2, true, true},
      {"dim 512 in parallel", 6000, 512, 1, false, true},
      {"dim 513 in parallel with chunks", 6000, 513, 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<db::EmbedRow> rows = MakeRows(c, c.rows * 31 + c.dim);
    const PackedRows packed(rows);
    Seeded rng(c.dim);
    // Row 0 has length dim in each case, so its own vector is a valid query. Length dim + 1 finds
    // rows only where lengths are mixed, and dim + 5 matches no row at all.
    std::vector<std::vector<float>> queries = {rng.Vector(c.dim), std::vector<float>(c.dim, 0.0f),
                                               rows.front().Vec, rng.Vector(c.dim + 1), rng.Vector(c.dim + 5)};
    queries.push_back(rng.Vector(c.dim));
    queries.back()[c.dim / 2] = kNaN;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      SCOPED_TRACE(qi);
      // The last two values ask for more hits than there are rows; the largest int64 also exposes
      // arithmetic or allocation based on k itself.
      for (int64_t k : {int64_t{0}, int64_t{1}, int64_t{7}, static_cast<int64_t>(c.rows) + 10,
                        std::numeric_limits<int64_t>::max()}) {
        SCOPED_TRACE(k);
        // A plain vector is not a RowList, so the second call takes the span overload, the
        // reference scan.
        ExpectIdentical(TopK(packed, queries[qi], k), TopK(rows, queries[qi], k));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// The scan rejects rows from the upper 16 bits of their floats alone, with
// a bound on what the rest can add. Rows that share their upper halves and
// differ only below, near-ties, floats that are all upper half, and
// magnitudes at the edges of that pass's float sums must still give the
// row scan's hits, in blocks both whole and cut short.
TEST(PackedRowsTest, RowsRejectedFromTheirUpperHalvesAreNeverAmongTheBest) {
  enum Shape { kSameUpper, kNearTies, kUpperOnly, kMagnitudes };
  struct Case {
    const char* name;
    std::size_t rows, dim;
    Shape shape;
  };
  const Case cases[] = {
      {"same upper halves, 2 blocks and 2 rows", 130, 31, kSameUpper},
      {"same upper halves in parallel, the last block short", kParallelScanRows + 37, 513, kSameUpper},
      {"near-ties", 700, 512, kNearTies},
      {"near-ties in parallel", kParallelScanRows + 37, 100, kNearTies},
      {"upper halves only", 300, 33, kUpperOnly},
      {"huge, tiny and subnormal rows", 1000, 512, kMagnitudes},
  };
  // Keeps the sign, the exponent and the top 7 fraction bits: 1.1f, 0x3f8ccccd, becomes
  // 0x3f8c0000, which is 1.09375.
  const auto upper = [](float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0xffff0000u); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded rng(c.rows + c.dim);
    const std::vector<float> base = rng.Vector(c.dim);
    std::vector<db::EmbedRow> rows;
    for (std::size_t i = 0; i < c.rows; ++i) {
      std::vector<float> v = base;
      for (float& x : v) {
        switch (c.shape) {
          case kSameUpper:
            x = std::bit_cast<float>((std::bit_cast<uint32_t>(x) & 0xffff0000u) | static_cast<uint32_t>(rng.Next() & 0xffffu));
            break;
          case kNearTies: x += 1e-6f * rng.Unit(); break;
          // Every fourth row takes the upper halves of base, so these rows tie exactly, save where
          // the copy below replaces one.
          case kUpperOnly: x = upper(i % 4 == 0 ? x : rng.Unit()); break;
          case kMagnitudes: {
            // Squares at 2^70 reach about 2^140, beyond the float range that ends near 2^128,
            // while 2^-140 lies below the smallest normal float, 2^-126.
            constexpr float kScales[] = {1, 0x1p70f, 0x1p-60f, 0x1p-140f};
            x = rng.Unit() * kScales[i % 4];
            break;
          }
        }
      }
      if (i % 17 == 5 && i > 0) v = rows[i - 1].Vec;  // an exact tie
      // Each row has its own item number, so rows with equal vectors remain separate hits and
      // their order is tested too.
      rows.push_back({"frame", static_cast<int64_t>(i), 0, Sprintf("%064x", i % 5), std::move(v)});
    }
    const PackedRows packed(rows);
    std::vector<std::vector<float>> queries = {rng.Vector(c.dim), base, rows[c.rows / 2].Vec};
    for (float scale : {0x1p45f, 0x1p-70f}) {  // beyond the rejecting pass's range, and far below 1
      queries.push_back(base);
      for (float& x : queries.back()) x *= scale;
    }
    queries.push_back(base);
    for (float& x : queries.back()) x = upper(x);
    queries.push_back(base);  // every score near -1, so the floor stays below 0
    for (float& x : queries.back()) x = -x;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      SCOPED_TRACE(qi);
      for (int64_t k : {1, 10, 31, 32}) {  // 31 the longest answer the blocks keep
        SCOPED_TRACE(k);
        ExpectIdentical(TopK(packed, queries[qi], k), TopK(rows, queries[qi], k));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(PackedRowsTest, EmptyInputsGiveNoHits) {
  const std::vector<db::EmbedRow> none;
  EXPECT_TRUE(TopK(PackedRows(none), std::vector<float>{1, 0}, 5).empty());
  const std::vector<db::EmbedRow> rows = {{"shot", 1, 0, std::string(64, 'a'), {1, 0}},
                                          {"shot", 2, 0, std::string(64, 'a'), {}}};
  const PackedRows packed(rows);
  EXPECT_EQ(packed.rows(), 1u) << "a row without components can match no query";
  EXPECT_TRUE(TopK(packed, std::vector<float>{}, 5).empty());
  EXPECT_TRUE(TopK(packed, std::vector<float>{1, 0, 0}, 5).empty());
  EXPECT_EQ(TopK(packed, std::vector<float>{1, 0}, 5).size(), 1u);
}

TEST(PackedRowsTest, MemoryIsTheMatrixAndLittleMore) {
  const std::vector<db::EmbedRow> rows = MakeRows({"", 2000, 512, 1, false, false}, 3);
  // 4,096,000 bytes, so the limit below leaves 204,800 for everything else, about 102 bytes a row.
  const double matrix = 2000.0 * 512 * sizeof(float);
  EXPECT_LT(static_cast<double>(PackedRows(rows).bytes()), 1.05 * matrix);
}

TEST(RowListTest, TopKScansThePackedFormOnceBuilt) {
  const Case c{"", 5000, 40, 3, true, true};
  RowList list(MakeRows(c, 9));
  const std::vector<float> query = Seeded(1).Vector(c.dim);
  // The explicit span forces the row scan; passing the list itself would choose the RowList
  // overload.
  const std::vector<VectorHit> want = TopK(std::span<const db::EmbedRow>(list), query, 50);
  EXPECT_EQ(list.packed(), nullptr);
  ExpectIdentical(TopK(list, query, 50), want);
  list.Pack();
  ASSERT_NE(list.packed(), nullptr);
  const PackedRows* first = list.packed();
  list.Pack();
  EXPECT_EQ(list.packed(), first) << "built once";
  ExpectIdentical(TopK(list, query, 50), want);

  const RowList copy = list;
  EXPECT_EQ(copy.packed(), nullptr) << "a copy starts without the packed form";
  ExpectIdentical(TopK(copy, query, 50), want);
  // Compiling is part of this check: a braced argument cannot deduce the template's type, so the
  // span overload must take it.
  EXPECT_TRUE(TopK({}, query, 5).empty());
}

TEST(RowListConcurrencyTest, ManyThreadsPackOnceAndAgree) {
  const Case c{"", 6000, 24, 2, false, true};
  const RowList list(MakeRows(c, 21));
  const std::vector<float> query = Seeded(2).Vector(c.dim);
  const std::vector<VectorHit> want = TopK(std::span<const db::EmbedRow>(list), query, 30);
  // Sized before the threads start, so each one writes to its own element and nothing reallocates
  // under them.
  std::vector<std::vector<VectorHit>> got(6);
  std::vector<const PackedRows*> seen(got.size());
  {
    // The jthreads join when this scope closes, so the comparisons below read finished results.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        list.Pack();
        seen[t] = list.packed();
        got[t] = TopK(list, query, 30);
      });
    }
  }
  for (std::size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(seen[t], seen[0]);
    ExpectIdentical(got[t], want);
  }
}

}  // namespace
}  // namespace tavik::vsearch
