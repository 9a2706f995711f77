/*
 * Checks when a row list comes from the cache and when it is read again. Each test builds a Stack
 * over its own Folder: writes go through the cache or straight to the blob engine below it, and
 * row_reads on the counter between the two tells how many list requests got past the cache.
 * Advancing the folder by more than 5 seconds lets the next write raise the version, while raw SQL
 * on the database file sets the version key directly.
 */
#include "vstore/cached.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "platform/sqlite/connection.h"
#include "vstore/blob.h"
#include "vsearch/test_vectors.h"
#include "vstore/test_support.h"

namespace tavik::vstore {
namespace {

using namespace std::chrono_literals;
using testing::Counting;
using testing::Folder;
using testing::Must;
using testing::Video;

// Writes the version key from outside the handle, as another program could.
void SetVersionText(Folder& folder, const char* sql) {
  auto conn = Must(sqlite::Connection::Open(db::IndexDBPath(folder.path())));
  Must(conn.Exec(sql));
}

// Item i gets chunk 0, the vector {i, 1} and one of the videos 1 to 3 in turn, so item 4 belongs
// to Video(2). Repeating a call gives the same items, so upserting them again replaces rows and
// adds none.
std::vector<db::EmbedItem> Items(int n, std::string kind = "grid") {
  std::vector<db::EmbedItem> items;
  for (int i = 0; i < n; ++i) items.push_back({kind, i, 0, Video(1 + i % 3), {static_cast<float>(i), 1}});
  return items;
}

// The cache sits over a counter over the real blob engine.
struct Stack {
  // Members are built in declaration order and destroyed in reverse: the counter exists before
  // `cached` takes it over, and `blob`, which it works on, goes last. The Folder must outlive the
  // Stack, since its catalogue is borrowed.
  explicit Stack(Folder& folder)
      : blob(folder.catalogue()),
        counting(new Counting(blob)),
        cached(std::unique_ptr<Store>(counting), KVVersion(folder.catalogue())) {}
  Blob blob;
  Counting* counting;  // owned by `cached`
  Cached cached;
};

TEST(CachedTest, RowsAreReadOnceUntilTheVersionChanges) {
  Folder folder;
  Stack s(folder);
  Must(s.blob.UpsertEmbeddings("m", Items(5)));
  Must(s.blob.UpsertEmbeddings("m", Items(2, "frame")));

  const Rows first = Must(s.cached.EmbeddingsForModel("m", {"grid", "frame"}));
  const Rows second = Must(s.cached.EmbeddingsForModel("m", {"grid", "frame"}));
  EXPECT_EQ(s.counting->row_reads, 1);
  EXPECT_EQ(first.get(), second.get()) << "one shared list for every caller";
  EXPECT_EQ(first->size(), 7u);
  (void)Must(s.cached.EmbeddingsForModel("m", {"frame", "grid"}));
  (void)Must(s.cached.EmbeddingsForModel("m", {}));
  // The three kinds lists give the keys "m|grid,frame", "m|frame,grid" and "m|", with one read for
  // each.
  EXPECT_EQ(s.counting->row_reads, 3) << "other kinds, or the same in another order, are other entries";

  // The version rises at most once per 5 seconds; without this step the write below could leave it
  // unchanged and the old list would be served.
  folder.Advance(10s);
  Must(s.cached.UpsertEmbeddings("m", Items(1)));
  const Rows third = Must(s.cached.EmbeddingsForModel("m", {"grid", "frame"}));
  EXPECT_EQ(s.counting->row_reads, 4);
  // The upsert replaced grid item 0, so there are still 5 + 2 = 7 rows; the fourth read is the
  // sign that the cache was dropped.
  EXPECT_EQ(third->size(), 7u);
  EXPECT_EQ(first->size(), 7u) << "a list handed out stays as it was";
}

TEST(CachedTest, SearchAlwaysReadsAfresh) {
  Folder folder;
  Stack s(folder);
  Must(s.cached.UpsertEmbeddings("m", Items(3)));
  const std::vector<float> query = {1, 0};
  (void)Must(s.cached.EmbeddingsForModel("m", {}));
  // Within 5 seconds of the last raise: the version stays, the cache too.
  Must(s.cached.UpsertEmbeddings("m", std::vector<db::EmbedItem>{{"grid", 9, 0, Video(1), {1, 0}}}));
  // Item 9 equals the query and scores 1, ahead of item 2 with 2/√5, about 0.894. The list cached
  // before the second upsert lacks item 9, so ranking that list would put item 2 first.
  const auto hits = Must(s.cached.Search("m", query, 10, {}));
  EXPECT_EQ(hits, Must(s.blob.Search("m", query, 10, {})));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].ItemID, 9);
}

TEST(CachedTest, KeptListsArePackedAndScanLikeTheRows) {
  Folder folder;
  Stack s(folder);
  std::vector<db::EmbedItem> items;
  vsearch::testing::Seeded rng(3);
  for (int i = 0; i < 300; ++i) {
    // Entries 0, 1 and 2 are frame, grid and frame of item 0, so one item can have several chunks
    // of a kind, here in videos 1 and 3, and the hit has to name the right one.
    items.push_back({i % 2 ? "grid" : "frame", i / 3, i % 3, Video(1 + i % 4), rng.Vector(19)});
  }
  items[7].Vec.assign(19, 0.0f);
  items[11].Vec[5] = std::nanf("");
  // Entries 2 and 20 are frame items 0 and 6; equal vectors make them tie, so the order among
  // equal scores must agree as well.
  items[20].Vec = items[2].Vec;
  Must(s.blob.UpsertEmbeddings("m", items));
  const Rows rows = Must(s.cached.EmbeddingsForModel("m", {}));
  ASSERT_NE(rows->packed(), nullptr);
  for (const std::vector<float>& query : {rng.Vector(19), items[2].Vec, std::vector<float>(19, 0.0f)}) {
    const auto want = Must(s.blob.Search("m", query, 1000, {}));
    const auto got = vsearch::TopK(*rows, query, 1000);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Kind, want[i].Kind) << i;
      EXPECT_EQ(got[i].ItemID, want[i].ItemID) << i;
      EXPECT_EQ(got[i].VideoID, want[i].VideoID) << i;
      // A NaN score is unequal to itself under ==, and comparing bits also admits no rounding
      // difference between the packed and the plain scan.
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i].Score), std::bit_cast<uint64_t>(want[i].Score)) << i;
    }
  }

  SetVersionText(folder, "UPDATE kv SET v = 'x7' WHERE k = 'embedding_version'");
  EXPECT_EQ(Must(s.cached.EmbeddingsForModel("m", {}))->packed(), nullptr) << "a list not kept is not packed";
}

TEST(CachedTest, ListsAboveTheLimitAreNeverKept) {
  Folder folder;
  Stack s(folder);
  // One row over the limit, which itself still counts as small enough to keep (the test there is
  // <=).
  Must(s.blob.UpsertEmbeddings("m", Items(static_cast<int>(kMaxCachedRows) + 1)));
  (void)Must(s.cached.EmbeddingsForModel("m", {}));
  (void)Must(s.cached.EmbeddingsForModel("m", {}));
  EXPECT_EQ(s.counting->row_reads, 2);

  folder.Advance(10s);
  // Item 0 of video 1 goes: kMaxCachedRows rows are left, and kept.
  Must(s.blob.UpsertEmbeddings("m", std::vector<db::EmbedItem>{}));
  auto raw = Must(sqlite::Connection::Open(db::IndexDBPath(folder.path())));
  // This delete bypasses the catalogue and does not rely on a new version: the longer list was
  // never kept, so the next request reads the table anyway.
  Must(raw.Exec("DELETE FROM embeddings WHERE item_id = 0"));
  const Rows rows = Must(s.cached.EmbeddingsForModel("m", {}));
  EXPECT_EQ(rows->size(), kMaxCachedRows);
  (void)Must(s.cached.EmbeddingsForModel("m", {}));
  EXPECT_EQ(s.counting->row_reads, 3);
}

TEST(CachedTest, VersionFromTheCatalogue) {
  struct Case {
    const char* sql;
    int64_t want;
    int reads;  // of two identical requests
  };
  // One read means the second request was served from the cache, two that both bypassed it. A
  // missing key is the usable version 0, whereas an empty text fails to parse and gives -1.
  for (const Case& c : {Case{"DELETE FROM kv WHERE k = 'embedding_version'", 0, 1},
                        Case{"UPDATE kv SET v = '41' WHERE k = 'embedding_version'", 41, 1},
                        Case{"UPDATE kv SET v = 'x7' WHERE k = 'embedding_version'", -1, 2},
                        Case{"UPDATE kv SET v = '' WHERE k = 'embedding_version'", -1, 2}}) {
    SCOPED_TRACE(c.sql);
    Folder folder;
    SetVersionText(folder, c.sql);
    EXPECT_EQ(KVVersion(folder.catalogue())(), c.want);
    Stack s(folder);
    (void)Must(s.cached.EmbeddingsForModel("m", {}));
    (void)Must(s.cached.EmbeddingsForModel("m", {}));
    EXPECT_EQ(s.counting->row_reads, c.reads);
  }
}

}  // namespace
}  // namespace tavik::vstore
