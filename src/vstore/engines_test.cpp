// The two engines side by side on the same vectors, and what is particular
// to the sqlite-vec one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "platform/sqlite/connection.h"
#include "vsearch/test_vectors.h"
#include "vstore/blob.h"
#include "vstore/sqlite_vec.h"
#include "vstore/test_support.h"

namespace tavik::vstore {
namespace {

using testing::Folder;
using testing::Must;
using testing::Video;
using vsearch::VectorHit;

constexpr std::size_t kDim = 32;

// 300 items of kinds grid and segment, 1 to 3 chunks each, with some zero
// vectors and some holding a NaN, from a fixed seed.
std::vector<db::EmbedItem> SeededItems() {
  vsearch::testing::Seeded rng(2024);
  std::vector<db::EmbedItem> items;
  for (int64_t item = 0; item < 300; ++item) {
    // Between one and three chunks. The upper bound matters to the search for 30 rows below: ten
    // items can take at most 10 * 3 = 30 of them.
    const int chunks = 1 + static_cast<int>(rng.Next() % 3);
    for (int c = 0; c < chunks; ++c) {
      // Even items are grid, odd ones segment, while the videos 1 to 7 go round with a period of
      // 7, so each video gets items of both kinds.
      db::EmbedItem it{item % 2 == 0 ? "grid" : "segment", item, c, Video(1 + item % 7), rng.Vector(kDim)};
      // Hits items 5, 42, 79 and so on up to 264, with all their chunks.
      if (item % 37 == 5) it.Vec.assign(kDim, 0.0f);
      // Hits items 9, 50, 91 and so on up to 296, but only their first chunk, so further chunks of
      // the item keep an ordinary score. No item below 300 is both zeroed and given a NaN.
      if (item % 41 == 9 && c == 0) it.Vec[3] = std::nanf("");
      items.push_back(std::move(it));
    }
  }
  return items;
}

// Each hit ends with a space, the last one included, so expected texts must too. Five decimals
// hide the small rounding differences between the engines.
std::string Show(const std::vector<VectorHit>& hits) {
  std::string out;
  for (const VectorHit& h : hits) out += Sprintf("%s/%d=%.5f ", h.Kind, h.ItemID, h.Score);
  return out;
}

// Compares the first n ranks; either list may be longer. The size checks come first because the
// loop indexes both lists, and a failed one leaves this helper only, not the calling test. Order
// must match exactly while scores may differ by 1e-5, so the inputs need top scores further apart
// than rounding. A NaN score on either side fails.
void ExpectSameTop(const std::vector<VectorHit>& got, const std::vector<VectorHit>& want, std::size_t n) {
  ASSERT_GE(got.size(), n) << Show(got);
  ASSERT_GE(want.size(), n) << Show(want);
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(Sprintf("rank %d: got %s want %s", i, Show(got), Show(want)));
    EXPECT_EQ(got[i].Kind, want[i].Kind);
    EXPECT_EQ(got[i].ItemID, want[i].ItemID);
    EXPECT_EQ(got[i].VideoID, want[i].VideoID);
    EXPECT_NEAR(got[i].Score, want[i].Score, 1e-5);
  }
}

// Starts each test with the same items under model "m" in both engines, in separate database files
// of one folder.
class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    blob_ = NewBlob(folder_.catalogue());
    vec_ = Must(OpenSqliteVec(db::VectorsDBPath(folder_.path())));
    items_ = SeededItems();
    Must(blob_->UpsertEmbeddings("m", items_));
    Must(vec_->UpsertEmbeddings("m", items_));
  }
  void TearDown() override { Must(vec_->Close()); }

  // Declared first so that it is destroyed last: blob_ borrows its catalogue and vec_ has its file
  // there.
  Folder folder_;
  std::unique_ptr<Store> blob_;
  std::unique_ptr<SqliteVec> vec_;
  std::vector<db::EmbedItem> items_;
};

TEST_F(EnginesTest, BothEnginesFindTheBruteForceTopTen) {
  vsearch::testing::Seeded rng(99);
  struct Case {
    std::string name;
    Kinds kinds;
  };
  for (const Case& c : {Case{"every kind", {}}, Case{"grid only", {"grid"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<db::EmbedRow> rows;
    for (const db::EmbedItem& it : items_) {
      // Looks at the first kind alone, so a case may name at most one.
      if (c.kinds.empty() || it.Kind == c.kinds[0]) rows.push_back(it);
    }
    // The draw below is repeated for a vector with the NaN planted at index 3 or with a leading 0,
    // as the zeroed ones have. Neither would give a query with a meaningful cosine.
    for (int q = 0; q < 5; ++q) {
      // Every query is near one stored vector, so the top scores spread out.
      std::vector<float> query;
      while (query.empty() || std::isnan(query[3]) || query[0] == 0) query = rows[rng.Next() % rows.size()].Vec;
      // Moves the query off the stored vector, so the best score is not simply that of an exact
      // copy.
      for (float& x : query) x += 0.3f * rng.Unit();
      const std::vector<VectorHit> want = vsearch::testing::ReferenceTopK(rows, query, 10);
      // Chunks of one item may take several of sqlite-vec's k rows; 30
      // rows always hold the best chunk of each of the top ten items.
      const auto blob = Must(blob_->Search("m", query, 30, c.kinds));
      const auto vec = Must(vec_->Search("m", query, 30, c.kinds));
      ExpectSameTop(blob, want, 10);
      ExpectSameTop(vec, want, 10);
      // The comparison above covers ten ranks; this checks the kind filter on the remaining hits
      // as well.
      for (const VectorHit& h : vec) {
        if (!c.kinds.empty()) {
          EXPECT_EQ(h.Kind, c.kinds[0]);
        }
      }
    }
  }
}

TEST(EngineScoresTest, ZeroVectorsScoreZeroInBothEngines) {
  // Few rows, so sqlite-vec's k nearest include the rows it has no distance
  // for.
  Folder small;
  auto blob = NewBlob(small.catalogue());
  auto vec = Must(OpenSqliteVec(db::VectorsDBPath(small.path())));
  const std::vector<db::EmbedItem> items = {
      {"grid", 1, 0, Video(1), {0, 0, 0}},  {"grid", 2, 0, Video(1), {1, 0, 0}},
      {"grid", 3, 0, Video(1), {-1, 0, 0}}, {"grid", 4, 0, Video(1), {std::nanf(""), 1, 0}},
      {"grid", 5, 0, Video(1), {1, 1, 0}},
  };
  Must(blob->UpsertEmbeddings("m", items));
  Must(vec->UpsertEmbeddings("m", items));
  const std::vector<float> query = {1, 0, 0};
  const std::vector<float> zero = {0, 0, 0};
  // The cast gives both elements the type Store*, without which the braced list has no common type
  // to deduce.
  for (Store* store : {blob.get(), static_cast<Store*>(vec.get())}) {
    const auto hits = Must(store->Search("m", query, 10, {}));
    ASSERT_EQ(hits.size(), 5u) << Show(hits);
    // Cosines against {1, 0, 0}: item 2 gives 1, item 5 gives 1/√2, item 3 gives -1. The zero
    // vector has no direction and counts as 0, which places it between items 5 and 3. The NaN item
    // comes last and is checked apart from the text.
    EXPECT_EQ(Show({hits.begin(), hits.begin() + 4}), "grid/2=1.00000 grid/5=0.70711 grid/1=0.00000 grid/3=-1.00000 ");
    EXPECT_TRUE(std::isnan(hits[4].Score)) << Show(hits);
    for (const VectorHit& h : Must(store->Search("m", zero, 10, {}))) {
      // A zero query has no direction either, so each score is 0, except that item 4 may still
      // carry its NaN.
      EXPECT_TRUE(h.Score == 0 || (h.ItemID == 4 && std::isnan(h.Score))) << Show({h});
    }
  }
  Must(vec->Close());
}

// Rows as texts with their vectors' bytes (NaN compares unequal as a float),
// in the order given; chunk numbers only when the engine keeps them.
std::vector<std::string> Texts(const std::vector<db::EmbedRow>& rows, bool chunks) {
  std::vector<std::string> out;
  for (const db::EmbedRow& r : rows) {
    // Gives kind/item/chunk@video and then the vector's raw bytes in hex, four per float, so equal
    // texts mean bit-identical vectors. Passing chunks as false writes 0 for the chunk number on
    // both sides of a comparison.
    out.push_back(Sprintf("%s/%d/%d@%s:%x", r.Kind, r.ItemID, chunks ? r.Chunk : 0, r.VideoID,
                          std::string(reinterpret_cast<const char*>(r.Vec.data()), r.Vec.size() * 4)));
  }
  return out;
}

// For reads whose order is not part of the check. A multiset rather than a set, because without
// chunk numbers the chunks of a zeroed item have equal texts, and losing one of them must still
// show.
std::multiset<std::string> Unordered(const std::vector<db::EmbedRow>& rows, bool chunks) {
  const std::vector<std::string> texts = Texts(rows, chunks);
  return {texts.begin(), texts.end()};
}

TEST_F(EnginesTest, ReadsAndCountsAgree) {
  const std::vector<db::EmbedRow> all(items_.begin(), items_.end());
  EXPECT_EQ(Unordered(*Must(blob_->EmbeddingsForModel("m", {})), true), Unordered(all, true));
  const auto from_vec = *Must(vec_->EmbeddingsForModel("m", {}));
  EXPECT_EQ(Unordered(from_vec, false), Unordered(all, false));
  // The sqlite-vec engine returns 0 in place of the chunk number, which is why its rows are
  // compared without it.
  for (const db::EmbedRow& r : from_vec) EXPECT_EQ(r.Chunk, 0);

  std::vector<db::EmbedRow> of_video;
  for (const db::EmbedRow& r : all) {
    if (r.VideoID == Video(3)) of_video.push_back(r);
  }
  // Puts the expected rows in the order the blob engine must return. The sqlite-vec rows are
  // compared without regard to order.
  std::sort(of_video.begin(), of_video.end(), [](const db::EmbedRow& a, const db::EmbedRow& b) {
    return std::tie(a.Kind, a.ItemID, a.Chunk) < std::tie(b.Kind, b.ItemID, b.Chunk);
  });
  EXPECT_EQ(Texts(Must(blob_->EmbeddingsForVideo("m", Video(3))), true), Texts(of_video, true))
      << "by kind, item id and chunk";
  EXPECT_EQ(Unordered(Must(vec_->EmbeddingsForVideo("m", Video(3))), false), Unordered(of_video, false));

  for (Store* store : {blob_.get(), static_cast<Store*>(vec_.get())}) {
    EXPECT_EQ(Must(store->EmbeddingCount("m")), static_cast<int64_t>(items_.size()));
    EXPECT_EQ(Must(store->EmbeddingCountsForVideo("m", Video(3))),
              Must(blob_->EmbeddingCountsForVideo("m", Video(3))));
    const db::EmbedCountsByVideo by_video = Must(store->EmbeddingCountsByVideo("m"));
    EXPECT_EQ(by_video.size(), 7u);
    for (int v = 1; v <= 7; ++v) {
      // The grouped counts must agree with those asked for one video at a time; the blob engine's
      // answers serve as the expectation for both engines.
      EXPECT_EQ(by_video.at(Video(v)), Must(blob_->EmbeddingCountsForVideo("m", Video(v)))) << v;
    }
    EXPECT_TRUE(Must(store->EmbeddingCountsByVideo("nobody")).empty());
    EXPECT_EQ(Must(store->EmbedModels()), std::vector<std::string>{"m"});
    EXPECT_EQ(Must(store->EmbeddingCount("nobody")), 0);
    // An unknown model is an empty result and not an error, also in Search, where no dimension is
    // registered to compare the query with.
    EXPECT_TRUE(Must(store->EmbeddingsForModel("nobody", {}))->empty());
    EXPECT_TRUE(Must(store->Search("nobody", items_[0].Vec, 5, {})).empty());
  }
}

TEST_F(EnginesTest, UpsertsAndDeletesLeaveTheSameRows) {
  const auto count = [](Store& s, std::string_view model) { return Must(s.EmbeddingCount(model)); };
  const std::vector<float> v = {1, 2, 3};
  for (Store* store : {blob_.get(), static_cast<Store*>(vec_.get())}) {
    // Model "t" gets three rows: two chunks of shot 7 and one of grid 7. Model "w" below uses the
    // same dimension, 3, and "u" uses 2, so the steps cover models that share a dimension and
    // models that do not.
    Must(store->UpsertEmbeddings("t", std::vector<db::EmbedItem>{{"shot", 7, 0, Video(1), v},
                                                                 {"shot", 7, 1, Video(1), v},
                                                                 {"grid", 7, 0, Video(2), v}}));
    Must(store->UpsertEmbeddings("u", std::vector<db::EmbedItem>{{"shot", 7, 0, Video(1), {1, 2}}}));
    Must(store->UpsertEmbeddings("w", std::vector<db::EmbedItem>{{"shot", 7, 0, Video(1), v}}));
    EXPECT_EQ(count(*store, "t"), 3);
    // An upsert first drops the stored chunks of each item it names: 3 rows - 2 old chunks of shot
    // 7 + 2 new rows = 3.
    Must(store->UpsertEmbeddings("t", std::vector<db::EmbedItem>{{"shot", 7, 0, Video(1), v}, {"shot", 8, 0, Video(1), v}}));
    EXPECT_EQ(count(*store, "t"), 3) << "the item's two chunks became one, beside a new item";
    EXPECT_EQ(count(*store, "u"), 1) << "another model's rows of the item stay";
    EXPECT_EQ(count(*store, "w"), 1) << "also in a table shared with that model";
    Must(store->DeleteEmbeddingsByKind(Video(1), "shot"));
    // Shots 7 and 8 of video 1 are gone; grid 7 stays, as it differs in both kind and video.
    EXPECT_EQ(count(*store, "t"), 1);
    EXPECT_EQ(count(*store, "u") + count(*store, "w"), 0) << "a kind's deletion covers every model";

    // For a deletion an empty list means no kind, whereas for reads and searches it means every
    // kind. Mixing up the two would wipe the video here.
    Must(store->DeleteEmbeddingsByKinds(Video(2), {}));
    EXPECT_EQ(count(*store, "t"), 1) << "no kinds: nothing";
    Must(store->DeleteEmbeddingsByKind(Video(2), "grid"));
    EXPECT_EQ(count(*store, "t"), 0);
    Must(store->UpsertEmbeddings("t", std::vector<db::EmbedItem>{{"segment", 1, 0, Video(1), v}}));
    Must(store->UpsertEmbeddings("u", std::vector<db::EmbedItem>{{"segment", 1, 0, Video(1), {1, 2}}}));
    // The two rows have dimensions 3 and 2, so the sqlite-vec engine has to visit more than one
    // table.
    Must(store->DeleteEmbeddingsByVideo(Video(1)));
    EXPECT_EQ(count(*store, "t") + count(*store, "u"), 0) << "deletion by video covers every model and dimension";
    // Takes what is left of the fixture's rows; the deletions above covered every model and so
    // already removed some from "m".
    Must(store->DeleteEmbeddingsByModel("m"));
    EXPECT_EQ(count(*store, "m"), 0);
  }
}

// Leaves opening and closing to the tests, which need to reopen, damage or replace the file in
// between.
class SqliteVecTest : public ::testing::Test {
 protected:
  std::string Path() const { return db::VectorsDBPath(folder_.path()); }
  std::unique_ptr<SqliteVec> Open() { return Must(OpenSqliteVec(Path())); }
  // What a plain connection without sqlite-vec sees in the file.
  std::string Meta() {
    // A second connection, so it sees what the store has committed, even while the store is open.
    // The table must exist already, so the file has to have been opened by the engine once.
    auto conn = Must(sqlite::Connection::Open(Path()));
    auto st = Must(conn.Prepare("SELECT model, dim FROM vec_meta ORDER BY model"));
    std::string out;
    while (Must(st.Step())) out += Sprintf("%s=%d ", st.ColumnText(0), st.ColumnInt64(1));
    // One "model=dimension " entry per registered model, sorted by name and with a trailing space;
    // empty when nothing is registered.
    return out;
  }

  Folder folder_;
};

TEST_F(SqliteVecTest, ReopeningKeepsRowsAndTheExtensionStaysOnItsConnection) {
  {
    auto store = Open();
    // Opening creates the vec_meta table but registers no model; that happens with the first
    // write.
    EXPECT_EQ(Meta(), "");
    Must(store->UpsertEmbeddings("m", std::vector<db::EmbedItem>{{"shot", 1, 0, Video(1), {1, 0}}}));
    Must(store->Close());
  }
  auto store = Open();
  EXPECT_EQ(Must(store->EmbeddingCount("m")), 1);
  EXPECT_EQ(Meta(), "m=2 ");
  auto plain = Must(sqlite::Connection::Open(Path()));
  // Rows of dimension 2 live in the virtual table vec_d2. Its module is loaded per connection, so
  // a plain one can read vec_meta but fails as soon as it prepares a statement on this table.
  auto st = plain.Prepare("SELECT count(*) FROM vec_d2");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no such module: vec0");
  Must(store->Close());
}

TEST_F(SqliteVecTest, AModelKeepsTheDimensionOfItsFirstWrite) {
  auto store = Open();
  const std::vector<db::EmbedItem> d512 = {{"grid", 1, 0, Video(1), std::vector<float>(512, 0.5f)}};
  const std::vector<db::EmbedItem> d768 = {{"grid", 2, 0, Video(1), std::vector<float>(768, 0.5f)}};
  Must(store->UpsertEmbeddings("m", d512));
  // The first write bound "m" to 512 dimensions. The refused write must leave both that entry and
  // the stored row alone, which the checks below confirm.
  auto r = store->UpsertEmbeddings("m", d768);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlitevec: 模型 m 已按 512 维登记，不能写入 768 维向量");
  // The binding is per model: a second model may register the same dimension and keeps its own
  // count.
  Must(store->UpsertEmbeddings("n", d512));
  EXPECT_EQ(Meta(), "m=512 n=512 ");
  EXPECT_EQ(Must(store->EmbeddingCount("m")), 1);
  EXPECT_EQ(Must(store->EmbeddingCount("n")), 1);

  auto q = store->Search("m", std::vector<float>(768, 1.0f), 5, {});
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "sqlitevec: 查询维度 768 与模型 m 的 512 维不符");

  // The valid item comes first, so storing items one by one until the failure would leave grid 3
  // behind. The final count of 1 shows that the call stores everything or nothing.
  const std::vector<db::EmbedItem> with_empty = {{"grid", 3, 0, Video(1), std::vector<float>(512, 1.0f)},
                                                 {"shot", 2, 0, Video(1), {}}};
  r = store->UpsertEmbeddings("m", with_empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlitevec: 空向量: shot/2");
  r = store->UpsertEmbeddings("", d512);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "model 不能为空");
  EXPECT_EQ(Must(store->EmbeddingCount("m")), 1);
  Must(store->Close());
}

TEST_F(SqliteVecTest, SearchScoresCosineAndCollapsesChunks) {
  auto store = Open();
  Must(store->UpsertEmbeddings("m", std::vector<db::EmbedItem>{{"shot", 7, 0, Video(1), {1, 0.2f}},
                                                               {"shot", 7, 1, Video(2), {1, 0}},
                                                               {"shot", 8, 0, Video(1), {-1, 0}},
                                                               {"grid", 9, 0, Video(1), {0, 1}}}));
  // Shot 7 scores 1/√1.04, about 0.981, with chunk 0 and 1 with chunk 1. The two rows become one
  // hit with the higher score and that chunk's video, so four rows give three hits.
  const std::vector<float> query = {1, 0};
  const auto hits = Must(store->Search("m", query, 10, {}));
  ASSERT_EQ(hits.size(), 3u) << Show(hits);
  EXPECT_EQ(Show(hits), "shot/7=1.00000 grid/9=0.00000 shot/8=-1.00000 ");
  EXPECT_EQ(hits[0].VideoID, Video(2)) << "the better chunk's row";
  EXPECT_NEAR(hits[0].Score, 1, 1e-6);
  EXPECT_NEAR(hits[2].Score, -1, 1e-6);

  EXPECT_TRUE(Must(store->Search("m", query, 0, {})).empty());
  // An empty query gives an empty result before its length 0 is compared with the model's 2
  // dimensions, which would be an error.
  EXPECT_TRUE(Must(store->Search("m", {}, 5, {})).empty());
  EXPECT_EQ(Show(Must(store->Search("m", query, 5, {"grid"}))), "grid/9=0.00000 ");
  // The single nearest row is chunk 1 of shot 7, so even k = 1 finds the item's best score.
  EXPECT_EQ(Show(Must(store->Search("m", query, 1, {}))), "shot/7=1.00000 ");
  // Beyond sqlite-vec's own limit the query asks for the limit.
  EXPECT_EQ(Must(store->Search("m", query, kMaxKnn + 1, {})).size(), 3u);
  Must(store->Close());
}

// On a new file there are no registered models and hence no vector tables to delete from. Each
// deletion must still succeed and must not register the model it names.
TEST_F(SqliteVecTest, DeletionsWithoutRegisteredModelsSucceed) {
  auto store = Open();
  Must(store->DeleteEmbeddingsByVideo(Video(1)));
  Must(store->DeleteEmbeddingsByKinds(Video(1), {"grid"}));
  Must(store->DeleteEmbeddingsByModel("m"));
  EXPECT_EQ(Meta(), "");
  Must(store->Close());
}

// The file opens (SQLite opens lazily) and the opening script's first
// statement fails on it.
TEST_F(SqliteVecTest, ACorruptFileFailsInitialisingAndStaysAsItWas) {
  std::string header_then_garbage;
  {
    auto store = Open();
    // The row makes the file a real database with content beyond its header, which is then
    // damaged.
    Must(store->UpsertEmbeddings("m", std::vector<db::EmbedItem>{{"shot", 1, 0, Video(1), {1, 0}}}));
    Must(store->Close());
    auto conn = Must(sqlite::Connection::Open(Path()));
    // Leaving WAL mode, if the file is in it, moves pending pages into the main file and removes
    // the log. The bytes read below are then the whole database, with no log beside the damaged
    // copy.
    Must(conn.Exec("PRAGMA journal_mode=DELETE"));
    Must(conn.Close());
    header_then_garbage = Must(ReadFile(Path()));
    // The 100-byte header stays; everything after it is garbage.
    std::fill(header_then_garbage.begin() + 100, header_then_garbage.end(), '\x5a');
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Without SQLite's signature at the start the content is rejected as no database at all. With
  // the genuine header it gets past that check, and the damage shows when the first page's content
  // is read.
  const Case cases[] = {
      {"garbage", std::string(8192, '\x5a'), "sqlitevec: 初始化: file is not a database"},
      {"header then garbage", header_then_garbage,
       "sqlitevec: 初始化: database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole file, so the second case does not depend on what the first one left.
    Must(WriteFile(Path(), c.bytes));
    auto store = OpenSqliteVec(Path());
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(), c.want);
    // The failed opening must not repair, truncate or recreate the file.
    EXPECT_EQ(Must(ReadFile(Path())), c.bytes);
  }
}

TEST_F(SqliteVecTest, AFileThatCannotBeOpenedFailsNamingIt) {
  Must(MakeDirs(Path()));  // a directory where the file should be
  auto store = OpenSqliteVec(Path());
  ASSERT_FALSE(store.has_value());
  // Checks the prefix only, as the rest is the reason reported for the failed open.
  EXPECT_TRUE(store.error().message().starts_with("sqlitevec: 打开 " + Path() + ": "))
      << store.error().message();
}

}  // namespace
}  // namespace tavik::vstore
