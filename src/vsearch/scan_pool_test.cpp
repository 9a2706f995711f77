#include "vsearch/internal/scan_pool.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "vsearch/test_vectors.h"
#include "vsearch/topk.h"

namespace tavik::vsearch {
namespace {

using testing::ReferenceTopK;
using testing::Seeded;

// The threads of this process named as scan workers.
std::set<std::string> ScanThreads() {
  std::set<std::string> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string comm;
    std::getline(std::ifstream(Sprintf("/proc/self/task/%s/comm", e->d_name)), comm);
    if (comm == "tavik-scan") out.insert(e->d_name);
  }
  closedir(dir);
  return out;
}

std::vector<db::EmbedRow> Rows(std::size_t n, std::size_t dim, uint64_t seed) {
  Seeded rng(seed);
  std::vector<db::EmbedRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t item = static_cast<int64_t>(i % (n / 2 + 1));  // most items have two chunks
    rows.push_back({i % 3 == 0 ? "grid" : "frame", item, 0, Sprintf("%064x", i), rng.Vector(dim)});
  }
  return rows;
}

void ExpectBitIdentical(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].Kind, want[i].Kind) << i;
    ASSERT_EQ(got[i].ItemID, want[i].ItemID) << i;
    ASSERT_EQ(got[i].VideoID, want[i].VideoID) << i;
    ASSERT_EQ(std::bit_cast<uint64_t>(got[i].Score), std::bit_cast<uint64_t>(want[i].Score)) << i;
  }
}

// Runs a range of `n` in blocks of `block` and counts how often each index
// was handed out.
std::vector<int> Coverage(std::size_t n, std::size_t block) {
  std::vector<std::atomic<int>> seen(n);
  internal::ParallelFor(n, block, [&](std::size_t begin, std::size_t end) {
    EXPECT_LT(begin, end);
    EXPECT_LE(end, n);
    for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<int> out;
  for (const auto& s : seen) out.push_back(s.load());
  return out;
}

TEST(ScanPoolTest, EveryIndexIsHandedOutOnce) {
  struct Case {
    std::size_t n, block;
  };
  for (const Case& c : {Case{0, 64}, Case{1, 64}, Case{63, 64}, Case{64, 64}, Case{65, 64}, Case{4096, 64},
                        Case{10001, 64}, Case{100, 1}, Case{5, 0}}) {
    SCOPED_TRACE(Sprintf("%d in blocks of %d", c.n, c.block));
    EXPECT_EQ(Coverage(c.n, c.block), std::vector<int>(c.n, 1));
  }
}

// Each thread starts on a share of its own; one held up in its first block
// must not hold up the rest of its share, which the others take over.
TEST(ScanPoolTest, TheOthersFinishTheShareOfAThreadHeldUp) {
  if (internal::ScanPoolThreadsForTesting() == 0) GTEST_SKIP() << "no workers on one processor";
  constexpr std::size_t kN = 4096, kBlock = 64;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> waited_out{false};
  internal::ParallelFor(kN, kBlock, [&](std::size_t begin, std::size_t end) {
    if (begin == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (done.load() < kN - kBlock) {
        if (std::chrono::steady_clock::now() > until) {
          waited_out = true;
          break;
        }
        std::this_thread::yield();
      }
    }
    done.fetch_add(end - begin);
  });
  EXPECT_FALSE(waited_out) << done.load() - kBlock << " of " << kN - kBlock << " rows were done while one block waited";
  EXPECT_EQ(done.load(), kN);
}

// Starting threads on every call made a scan of 4096 rows cost three times
// one of 4095; the workers must be started once and then kept.
TEST(ScanPoolTest, WorkersAreStartedOnceAndKept) {
  const std::vector<db::EmbedRow> rows = Rows(kParallelScanRows, 16, 1);
  const std::vector<float> query = Seeded(2).Vector(16);
  (void)TopK(rows, query, 5);
  const std::set<std::string> first = ScanThreads();
  const int want = internal::ScanWorkers(kParallelScanRows, internal::AvailableProcessors()) - 1;
  EXPECT_EQ(internal::ScanPoolThreadsForTesting(), want);
  EXPECT_EQ(static_cast<int>(first.size()), want);
  for (int i = 0; i < 20; ++i) (void)TopK(rows, query, 5);
  EXPECT_EQ(ScanThreads(), first) << "the same threads serve every scan";
}

// A static built before the pool is destroyed after it. Its destructor finds
// the workers joined and still gets the same answer, on its own thread.
class ScanAtExit {
 public:
  ScanAtExit() : rows_(Rows(2 * kParallelScanRows, 16, 3)), query_(Seeded(4).Vector(16)) {}
  void Start() {
    want_ = TopK(rows_, query_, 50);
    if (ScanThreads().size() != static_cast<std::size_t>(internal::ScanPoolThreadsForTesting())) _exit(2);
  }
  ~ScanAtExit() {
    // A joined thread may stay listed for a moment while the kernel lets go of it.
    for (int i = 0; !ScanThreads().empty(); ++i) {
      if (i == 200) _exit(3);
      usleep(10000);
    }
    if (TopK(rows_, query_, 50) != want_) _exit(4);
  }

 private:
  std::vector<db::EmbedRow> rows_;
  std::vector<float> query_;
  std::vector<VectorHit> want_;
};

TEST(ScanPoolDeathTest, ExitJoinsTheWorkersAndLaterScansRunOnTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose pool starts after the static
  EXPECT_EXIT(
      {
        static ScanAtExit late;
        late.Start();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ScanConcurrencyTest, ManyCallersEachGetEveryIndexOnce) {
  constexpr int kCallers = 8;
  std::vector<std::vector<int>> got(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&got, t] {
        for (int round = 0; round < 20 && !::testing::Test::HasFailure(); ++round) {
          const std::size_t n = 1000 + static_cast<std::size_t>(t * 997 + round * 131);
          if (Coverage(n, 7) != std::vector<int>(n, 1)) got[t].push_back(round);
        }
      });
    }
  }
  for (int t = 0; t < kCallers; ++t) EXPECT_TRUE(got[t].empty()) << "caller " << t << " round " << got[t][0];
}

// Scans of several sizes from many threads at once over the same rows, each
// answer bit for bit the one a lone caller gets.
TEST(ScanConcurrencyTest, ManyTopKCallersGetTheLoneCallersAnswer) {
  constexpr std::size_t kDim = 32;
  const std::vector<db::EmbedRow> rows = Rows(12000, kDim, 5);
  const std::vector<std::span<const db::EmbedRow>> inputs = {
      std::span(rows).first(1000), std::span(rows).first(kParallelScanRows - 1),
      std::span(rows).first(kParallelScanRows), std::span(rows)};
  const std::vector<float> query = Seeded(6).Vector(kDim);
  std::vector<std::vector<VectorHit>> want;
  for (std::span<const db::EmbedRow> in : inputs) {
    want.push_back(TopK(in, query, 40));
    const std::vector<VectorHit> reference = ReferenceTopK(in, query, 40);
    ASSERT_EQ(want.back().size(), reference.size());
    for (std::size_t i = 0; i < reference.size(); ++i) {
      EXPECT_EQ(want.back()[i].ItemID, reference[i].ItemID) << in.size() << " rows, hit " << i;
      EXPECT_NEAR(want.back()[i].Score, reference[i].Score, 1e-12);
    }
  }

  constexpr int kCallers = 8, kRounds = 8;
  std::vector<std::vector<std::vector<VectorHit>>> got(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          got[t].push_back(TopK(inputs[(t + round) % inputs.size()], query, 40));
        }
      });
    }
  }
  for (int t = 0; t < kCallers; ++t) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(Sprintf("caller %d round %d", t, round));
      ExpectBitIdentical(got[t][round], want[(t + round) % inputs.size()]);
    }
  }
}

}  // namespace
}  // namespace tavik::vsearch
