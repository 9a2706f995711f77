/*
 * Checks that moving vectors between the blob table and sqlite-vec keeps each row, replaces what
 * the destination held and switches the record only after success. The tests fill one store, run
 * Migrate and compare both ends as sets of short strings. Counting stands between Migrate and the
 * real destination, to log the size of each upsert and to inject a failure. Comparisons that
 * involve sqlite-vec leave chunk numbers out.
 */
#include "vstore/migrate.h"

#include <gtest/gtest.h>

#include <set>

#include "vsearch/test_vectors.h"
#include "vstore/blob.h"
#include "vstore/cached.h"
#include "vstore/engine.h"
#include "vstore/sqlite_vec.h"
#include "vstore/test_support.h"

namespace tavik::vstore {
namespace {

using namespace std::chrono_literals;
using testing::Counting;
using testing::Folder;
using testing::Must;
using testing::Video;

// A row as "model kind/item/chunk@video:first component,length".
std::string Describe(std::string_view model, const db::EmbedRow& r, bool keep_chunk = true) {
  // substr(62) keeps the tail of the video id, such as the "01" that a later filter looks for as
  // "@01:". An id shorter than 62 characters would throw, so such rows can't be described here.
  return Sprintf("%s %s/%d/%d@%s:%v,%d", model, r.Kind, r.ItemID, keep_chunk ? r.Chunk : 0, r.VideoID.substr(62),
                 r.Vec[0], r.Vec.size());
}

// Every row of every model; without chunk numbers for comparing with
// sqlite-vec, which keeps none.
std::set<std::string> Contents(Store& store, bool keep_chunks = true) {
  std::set<std::string> out;
  for (const std::string& model : Must(store.EmbedModels())) {
    const Rows rows = Must(store.EmbeddingsForModel(model, {}));
    for (const db::EmbedRow& r : *rows) {
      // With chunk numbers, two equal descriptions mean a duplicated row and fail the test.
      // Without them equal strings are tolerated and merge in the set, so row counts need a
      // separate check.
      EXPECT_TRUE(out.insert(Describe(model, r, keep_chunks)).second || !keep_chunks) << Describe(model, r);
    }
  }
  return out;
}

// ChunkedItems of `chunks` chunks each; chunk c's first component is item + c/10.
std::vector<db::EmbedItem> ChunkedItems(std::string kind, int64_t first, int n, int chunks, std::size_t dim) {
  std::vector<db::EmbedItem> items;
  for (int64_t item = first; item < first + n; ++item) {
    for (int c = 0; c < chunks; ++c) {
      std::vector<float> v(dim, 1.0f);
      // Item 5's chunk 2 starts with 5.2 and the rest stays 1.0, so the first component tells
      // chunks apart even where their numbers are lost. Video ids cycle through four: item 4 goes
      // to Video(1), item 5 to Video(2).
      v[0] = static_cast<float>(item) + static_cast<float>(c) / 10;
      items.push_back({kind, item, c, Video(1 + item % 4), std::move(v)});
    }
  }
  return items;
}

TEST(MigrateTest, RoundTripLosesNothingAndLeavesNothingStale) {
  Folder folder;
  auto blob = NewBlob(folder.catalogue());
  // The 900 segment rows sort before the 20 shots. 170 items make 510 rows, so the first batch
  // closes at 513 and the second carries 387 + 20 = 407.
  Must(blob->UpsertEmbeddings("text", ChunkedItems("segment", 1, 300, 3, 8)));  // chunks straddle every batch
  Must(blob->UpsertEmbeddings("text", ChunkedItems("shot", 1, 20, 1, 8)));
  Must(blob->UpsertEmbeddings("clip", ChunkedItems("grid", 1, 40, 1, 4)));
  const std::set<std::string> original = Contents(*blob);

  {
    auto vec = Must(OpenSqliteVec(db::VectorsDBPath(folder.path())));
    Must(Migrate(folder.catalogue(), *blob, *vec, kEngineSqliteVec));
    EXPECT_EQ(StoredEngine(folder.catalogue()), "sqlitevec");
    EXPECT_EQ(Contents(*vec, false), Contents(*blob, false));
    Must(vec->Close());
  }

  // While the folder runs on sqlite-vec its vectors change: an item loses
  // chunks, a video's frames go, and a model appears that the catalogue's
  // table never held.
  auto vec = Must(OpenFor(folder.catalogue(), folder.path()));
  // Item 5 had three chunks and gets two, so one row fewer remains. Video(1) owns grid items 4, 8,
  // … 40, and all ten of them go.
  Must(vec->UpsertEmbeddings("text", ChunkedItems("segment", 5, 1, 2, 8)));
  Must(vec->DeleteEmbeddingsByKind(Video(1), "grid"));
  Must(vec->UpsertEmbeddings("audio", ChunkedItems("audio", 1, 3, 1, 2)));
  const std::set<std::string> moved = Contents(*vec, false);

  // The blob table still holds the first contents. Upserts replace only the items they name, so
  // the ten removed grid items would survive here if Migrate did not clear each model first.
  Must(Migrate(folder.catalogue(), *vec, *blob, kEngineBlob));
  EXPECT_EQ(StoredEngine(folder.catalogue()), "blob");
  EXPECT_EQ(Contents(*blob, false), moved) << "the blob table holds exactly what sqlite-vec held";
  EXPECT_EQ(Must(blob->EmbeddingCount("audio")), 3);
  EXPECT_EQ(Must(blob->EmbeddingCount("text")), 300 * 3 + 20 - 1);
  // Chunks come back numbered in the order they were written.
  std::set<std::string> want;
  for (const std::string& row : original) {
    if (row.starts_with("text segment/5/")) continue;
    if (row.starts_with("clip grid/") && row.find("@01:") != std::string::npos) continue;
    want.insert(row);
  }
  for (const db::EmbedItem& it : ChunkedItems("segment", 5, 1, 2, 8)) want.insert(Describe("text", it));
  for (const db::EmbedItem& it : ChunkedItems("audio", 1, 3, 1, 2)) want.insert(Describe("audio", it));
  EXPECT_EQ(Contents(*blob), want);
  Must(vec->Close());
}

TEST(MigrateTest, BatchesOf512EndOnItemBoundaries) {
  struct Case {
    std::string name;
    std::vector<db::EmbedItem> items;
    std::vector<std::size_t> batches;
  };
  // 511 single-chunk grids leave the batch one short of 512, so the three-chunk shot is taken
  // whole and closes it at 514. Ten shots remain.
  std::vector<db::EmbedItem> straddling = ChunkedItems("grid", 1, 511, 1, 2);
  for (db::EmbedItem& it : ChunkedItems("shot", 1, 1, 3, 2)) straddling.push_back(std::move(it));
  for (db::EmbedItem& it : ChunkedItems("shot", 2, 10, 1, 2)) straddling.push_back(std::move(it));
  const std::vector<Case> cases = {
      {"1025 single vectors", ChunkedItems("grid", 1, 1025, 1, 2), {512, 512, 1}},
      {"an item across the boundary", straddling, {514, 10}},
      {"no rows", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    auto source = NewBlob(folder.catalogue());
    Must(source->UpsertEmbeddings("m", c.items));
    auto vec = Must(OpenSqliteVec(db::VectorsDBPath(folder.path())));
    Counting dest(*vec);
    Must(Migrate(folder.catalogue(), *source, dest, kEngineSqliteVec));
    EXPECT_EQ(dest.upserts, c.batches);
    EXPECT_EQ(Must(vec->EmbeddingCount("m")), static_cast<int64_t>(c.items.size()));
    Must(vec->Close());
  }
}

// A record that is not exactly "sqlitevec" opens the catalogue's table, so
// moving such a folder to "blob" has its vectors already in place: clearing
// and copying them onto themselves would lose all but the batches written
// before a failure. The destination here fails its second batch.
TEST(MigrateTest, SameStorageIsNeitherClearedNorCopied) {
  struct Case {
    const char* recorded;  // nullptr: no record
    std::string_view engine;
    bool same;
  };
  for (const Case& c : {Case{"BLOB", kEngineBlob, true}, Case{nullptr, kEngineBlob, true},
                        Case{"blob", kEngineBlob, true}, Case{"SqliteVec", kEngineBlob, true},
                        Case{"sqlitevec", kEngineSqliteVec, true}, Case{"BLOB", kEngineSqliteVec, false},
                        Case{"sqlitevec", kEngineBlob, false}}) {
    SCOPED_TRACE(Sprintf("%v -> %s", c.recorded, c.engine));
    Folder folder;
    if (c.recorded != nullptr) Must(folder.catalogue().KVSet(db::kVectorEngineKey, c.recorded));
    auto source = Must(OpenFor(folder.catalogue(), folder.path()));
    Must(source->UpsertEmbeddings("m", ChunkedItems("grid", 1, 1200, 1, 4)));
    std::unique_ptr<Store> dest = c.engine == kEngineSqliteVec
                                      ? std::unique_ptr<Store>(Must(OpenSqliteVec(db::VectorsDBPath(folder.path()))))
                                      : NewCached(NewBlob(folder.catalogue()), KVVersion(folder.catalogue()));
    Counting failing(*dest);
    // Upserts are counted from 0, so 1 fails the second. 1200 rows would go as 512, 512 and 176;
    // the log holds the failed attempt too, hence two entries of 512 below.
    failing.fail_upsert = 1;
    auto r = Migrate(folder.catalogue(), *source, failing, c.engine);
    EXPECT_EQ(Must(source->EmbeddingCount("m")), 1200);
    if (c.same) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(failing.upserts.empty());
      EXPECT_EQ(failing.model_deletions, 0);
      EXPECT_EQ(StoredEngine(folder.catalogue()), c.engine) << "the record is set right";
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "injected upsert failure");
      EXPECT_EQ(failing.upserts, (std::vector<std::size_t>{512, 512}));
      // Comparing with c.recorded needs a non-null pointer, which holds because both copying cases
      // have a record.
      EXPECT_EQ(StoredEngine(folder.catalogue()), c.recorded);
      Must(Migrate(folder.catalogue(), *source, *dest, c.engine));
      EXPECT_EQ(Must(dest->EmbeddingCount("m")), 1200);
      EXPECT_EQ(Contents(*dest, false), Contents(*source, false));
    }
    Must(dest->Close());
    Must(source->Close());
  }
}

TEST(MigrateTest, AFailedCopyKeepsTheRecordedEngine) {
  Folder folder;
  auto vec = Must(OpenSqliteVec(db::VectorsDBPath(folder.path())));
  // sqlite-vec takes any video id; the catalogue's table only content hashes.
  Must(vec->UpsertEmbeddings("m", std::vector<db::EmbedItem>{{"grid", 1, 0, "not-a-hash", {1, 2}}}));
  // The record must name sqlite-vec first: without it the folder would count as being on blob
  // already, and Migrate would skip the copy that is meant to fail.
  Must(SetStoredEngine(folder.catalogue(), kEngineSqliteVec));
  auto blob = NewBlob(folder.catalogue());
  auto r = Migrate(folder.catalogue(), *vec, *blob, kEngineBlob);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("向量 video ID 必须是")) << r.error().message();
  EXPECT_EQ(StoredEngine(folder.catalogue()), "sqlitevec");

  // Engine names are matched exactly. "BLOB" works as a record that opens the blob table, but not
  // as the engine to move to, and it is refused before the copy could fail again.
  r = Migrate(folder.catalogue(), *vec, *blob, "BLOB");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "未知向量引擎 \"BLOB\"");
  Must(vec->Close());
}

}  // namespace
}  // namespace tavik::vstore
