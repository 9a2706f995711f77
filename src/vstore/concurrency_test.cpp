// Both engines used from many threads at once: writers replacing vectors
// of their own videos while readers search and count. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "vsearch/test_vectors.h"
#include "vstore/blob.h"
#include "vstore/cached.h"
#include "vstore/engine.h"
#include "vstore/sqlite_vec.h"
#include "vstore/test_support.h"

namespace tavik::vstore {
namespace {

using testing::Folder;
using testing::Must;
using testing::Video;

constexpr std::size_t kConcurrentDim = 16;
constexpr int kWriters = 3;
constexpr int kReaders = 3;
constexpr int kRounds = 15;
constexpr int kItemsPerVideo = 20;

std::vector<db::EmbedItem> ItemsOf(int writer, int round) {
  vsearch::testing::Seeded rng(1000 * writer + round);
  std::vector<db::EmbedItem> items;
  for (int64_t item = 0; item < kItemsPerVideo; ++item)
    items.push_back({"grid", writer * 1000 + item, 0, Video(1 + writer), rng.Vector(kConcurrentDim)});
  return items;
}

class StoreConcurrencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoreConcurrencyTest, WritersAndReadersShareOneStore) {
  Folder folder;
  std::unique_ptr<Store> store;
  if (GetParam()) {
    store = Must(OpenSqliteVec(db::VectorsDBPath(folder.path())));
  } else {
    store = NewCached(NewBlob(folder.catalogue()), KVVersion(folder.catalogue()));
  }
  std::atomic<int> writers_left{kWriters};
  std::vector<std::string> failures[kWriters + kReaders];
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int round = 0; round < kRounds; ++round) {
          auto items = ItemsOf(w, round);
          if (auto r = store->UpsertEmbeddings("m", items); !r) failures[w].push_back(r.error().message());
        }
        writers_left.fetch_sub(1);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        vsearch::testing::Seeded rng(77 + r);
        auto& mine = failures[kWriters + r];
        do {
          auto query = rng.Vector(kConcurrentDim);
          auto hits = store->Search("m", query, 10, {"grid"});
          if (!hits) {
            mine.push_back(hits.error().message());
            continue;
          }
          for (const auto& h : *hits)
            if (!(h.Score >= -1.0001 && h.Score <= 1.0001)) mine.push_back("score out of range");
          auto count = store->EmbeddingCount("m");
          if (!count) mine.push_back(count.error().message());
          // Each writer replaces its own items, so a count only ever grows
          // to the full set and never past it.
          else if (*count > kWriters * kItemsPerVideo) mine.push_back("more rows than items");
        } while (writers_left.load() > 0);
      });
    }
  }
  for (const auto& list : failures)
    for (const auto& f : list) ADD_FAILURE() << f;
  EXPECT_EQ(Must(store->EmbeddingCount("m")), kWriters * kItemsPerVideo);
  for (int w = 0; w < kWriters; ++w) {
    auto rows = Must(store->EmbeddingsForVideo("m", Video(1 + w)));
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kItemsPerVideo));
  }
  Must(store->Close());
}

// The service closes a folder's store on detach while requests may still
// hold it: each call then ends as it would have, or with ErrClosed.
TEST_P(StoreConcurrencyTest, CallsRacingCloseRunOrFailWithErrClosed) {
  Folder folder;
  std::unique_ptr<Store> store;
  if (GetParam()) {
    store = Must(OpenSqliteVec(db::VectorsDBPath(folder.path())));
  } else {
    store = NewCached(NewBlob(folder.catalogue()), KVVersion(folder.catalogue()));
  }
  Must(store->UpsertEmbeddings("m", ItemsOf(0, 0)));
  std::atomic<int> started{0};
  std::vector<std::string> failures(kWriters + kReaders);
  // A thread's first failure that is not ErrClosed.
  auto check = [](const Error& e, std::string& failure) {
    if (!Is(e, ErrClosed) && failure.empty()) failure = e.message();
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters + kReaders; ++t) {
      threads.emplace_back([&, t] {
        vsearch::testing::Seeded rng(5 + t);
        for (int round = 0, closed = 0; closed < 20; ++round) {
          if (round == 1) started.fetch_add(1);
          if (t < kWriters) {
            auto items = ItemsOf(t, round);
            if (auto r = store->UpsertEmbeddings("m", items); !r) check(r.error(), failures[t]), ++closed;
            continue;
          }
          auto query = rng.Vector(kConcurrentDim);
          auto hits = store->Search("m", query, 10, {});
          if (!hits) check(hits.error(), failures[t]), ++closed;
          auto rows = store->EmbeddingsForModel("m", {});
          if (!rows) check(rows.error(), failures[t]), ++closed;
        }
      });
    }
    while (started.load() < kWriters + kReaders) std::this_thread::yield();
    Must(store->Close());
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  // A list the cache still holds is not handed out either.
  auto rows = store->EmbeddingsForModel("m", {});
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), ErrClosed));
  auto count = store->EmbeddingCount("m");
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "vstore: 向量库已关闭");
  EXPECT_TRUE(store->Close());
  // The catalogue behind a blob store stays open.
  EXPECT_TRUE(folder.catalogue().ListVideos());
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SqliteVec" : "CachedBlob"; });

}  // namespace
}  // namespace tavik::vstore
