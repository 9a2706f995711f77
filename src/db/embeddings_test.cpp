/*
 * Checks the byte form of vectors and the catalogue calls that write, read, count and delete them.
 * The fixture opens a catalogue in a temporary directory and gives it a simulated clock, so a test
 * decides how much time passes between writes. Writes go through db_, while Table() and Version()
 * look at the same database file through testing::Raw, which keeps the catalogue's own read
 * methods out of those checks.
 */
#include "db/embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "base/simulated_clock.h"
#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::ID;
using testing::Must;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

// The first component is x, the one Table() prints, so a test can tell by value which write a row
// came from.
EmbedItem Item(std::string kind, int64_t item, int64_t chunk, float x, uint64_t video = 1) {
  return EmbedItem{std::move(kind), item, chunk, ID(video), {x, 1.0f, -2.5f}};
}

class EmbeddingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Must(DB::Open(file()));
    // Far from the version step made when the file was created, so the
    // first write of a test raises the version.
    SetClock(std::chrono::system_clock::now() + 1h);
  }
  std::string file() const { return IndexDBPath(dir_.path()); }
  void SetClock(std::chrono::system_clock::time_point t) {
    clock_.Set(t);
    db_->SetClockForTesting(clock_);
  }
  std::string Version() {
    auto raw = testing::Raw(file());
    return QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'");
  }
  // (kind, item, chunk, model) of every row, sorted, with the first component.
  std::string Table() {
    auto raw = testing::Raw(file());
    // Model sorts first, so expected strings list one model's rows together, as in
    // "segment/7/0@m=9 shot/7/0@m=10".
    auto st = Must(raw.Prepare(
        "SELECT kind, item_id, chunk, model, vec FROM embeddings ORDER BY model, kind, item_id, chunk"));
    std::string out;
    while (Must(st.Step())) {
      const std::vector<float> v = blobF32(st.ColumnBlobView(4));
      out += Sprintf("%s/%d/%d@%s=%v ", st.ColumnText(0), st.ColumnInt64(1), st.ColumnInt64(2),
                     st.ColumnText(3), v.empty() ? 0.0f : v[0]);
    }
    return out;
  }

  // Members are destroyed in reverse order: db_ goes first, then the clock it reads, and the
  // directory holding its file last.
  TempDir dir_;
  SimulatedClock clock_;  // outlives the catalogue that reads it
  std::unique_ptr<DB> db_;
};

TEST(BlobFormTest, LittleEndianIEEEWithoutHeader) {
  // 1.0f is 0x3f800000 and -2.0f is 0xc0000000 in IEEE-754 single precision.
  const std::vector<float> v = {1.0f, -2.0f};
  const std::vector<std::byte> blob = f32Blob(v);
  const unsigned char want[] = {0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0xc0};
  ASSERT_EQ(blob.size(), sizeof want);
  EXPECT_EQ(std::memcmp(blob.data(), want, sizeof want), 0);

  // Eight bytes plus three make 11, which is two whole floats and a remainder too short for a
  // third.
  std::vector<std::byte> tail = blob;
  tail.push_back(std::byte{0x7f});
  tail.push_back(std::byte{0x7f});
  tail.push_back(std::byte{0x7f});
  EXPECT_EQ(blobF32(tail), v) << "1 to 3 trailing bytes are ignored";
  EXPECT_TRUE(blobF32({}).empty());
}

TEST_F(EmbeddingsTest, VectorIsStoredAsFourBytesPerComponentAndReadsBackBitForBit) {
  std::vector<float> vec(384);
  // Values run from -191.5/128 to 191.5/128 in steps of 1/128, which a float holds exactly.
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = std::ldexp(static_cast<float>(i) - 191.5f, -7);
  vec[3] = std::nextafter(0.0f, 1.0f);  // a denormal
  // Negative zero compares equal to 0.0f, so a lost sign would pass operator==; the memcmp below
  // is what catches it.
  vec[5] = -0.0f;
  const std::vector<EmbedItem> items = {{"segment", 4, 0, ID(1), vec}};
  Must(db_->UpsertEmbeddings("m", items));

  auto raw = testing::Raw(file());
  EXPECT_EQ(QueryInt(raw, "SELECT length(vec) FROM embeddings"), 1536);
  EXPECT_EQ(QueryInt(raw, "SELECT dim FROM embeddings"), 384);
  auto rows = Must(db_->EmbeddingsForModel("m", {}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::memcmp(rows[0].Vec.data(), vec.data(), vec.size() * 4), 0);
  EXPECT_EQ(rows[0], items[0]);
}

TEST_F(EmbeddingsTest, UpsertReplacesEveryChunkOfTheItemUnderThatModelOnly) {
  std::vector<EmbedItem> five;
  for (int c = 0; c < 5; ++c) five.push_back(Item("shot", 7, c, static_cast<float>(c)));
  Must(db_->UpsertEmbeddings("m", five));
  Must(db_->UpsertEmbeddings("other", five));
  Must(db_->UpsertEmbeddings("m", std::vector<EmbedItem>{Item("segment", 7, 0, 9)}));

  // Three chunks replace five, so chunks 3 and 4 have to disappear rather than linger; with the
  // segment row that leaves 3 + 1 = 4 under "m".
  Must(db_->UpsertEmbeddings("m", std::vector<EmbedItem>{Item("shot", 7, 0, 10), Item("shot", 7, 1, 11),
                                                         Item("shot", 7, 2, 12)}));
  EXPECT_EQ(Must(db_->EmbeddingCount("m")), 4);
  EXPECT_EQ(Must(db_->EmbeddingCount("other")), 5);
  // Written out by hand: the other model's five chunks are untouched, and the
  // segment with the same item id is another item.
  EXPECT_EQ(Table(),
            "segment/7/0@m=9 shot/7/0@m=10 shot/7/1@m=11 shot/7/2@m=12 "
            "shot/7/0@other=0 shot/7/1@other=1 shot/7/2@other=2 shot/7/3@other=3 shot/7/4@other=4 ");
}

struct BadUpsert {
  std::string name;
  std::string model;
  std::vector<EmbedItem> items;
  std::string want;  // the whole message, or its start when it ends in "…"
};

TEST_F(EmbeddingsTest, FailedUpsertChangesNeitherRowsNorVersion) {
  // Overwriting six characters keeps the length at 64, so only the letter case is wrong.
  const std::string upper = "ABCDEF" + ID(1).substr(6);
  const std::string short_id = ID(1).substr(1);
  EmbedItem empty = Item("shot", 8, 0, 0);
  empty.Vec.clear();
  EmbedItem bad_upper = Item("shot", 7, 1, 0);
  bad_upper.VideoID = upper;
  EmbedItem bad_short = Item("shot", 7, 1, 0);
  bad_short.VideoID = short_id;
  // Apart from the empty model, each case puts a valid shot/7 item ahead of the faulty one, so an
  // upsert that wrote as it went would leave a changed row behind.
  const std::vector<BadUpsert> cases = {
      {"empty model", "", {Item("shot", 7, 0, 5)}, "model 不能为空"},
      {"upper-case video id", "m", {Item("shot", 7, 0, 5), bad_upper},
       "向量 video ID 必须是 64 位小写内容哈希（SHA-256）: \"" + upper + "\""},
      {"63-character video id", "m", {Item("shot", 7, 0, 5), bad_short},
       "向量 video ID 必须是 64 位小写内容哈希（SHA-256）: \"" + short_id + "\""},
      {"empty vector", "m", {Item("shot", 7, 0, 5), empty}, "空向量: shot/8"},
      {"same chunk twice", "m", {Item("shot", 7, 0, 5), Item("shot", 7, 0, 6)}, "写入向量 shot/7: …"},
  };
  Must(db_->UpsertEmbeddings("m", std::vector<EmbedItem>{Item("shot", 7, 0, 1), Item("shot", 7, 1, 2),
                                                         Item("shot", 8, 0, 3)}));
  const std::string before = Table();
  const std::string version = Version();
  SetClock(clock_.Now() + 1h);  // a successful write now would raise the version
  for (const BadUpsert& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->UpsertEmbeddings(c.model, c.items);
    ASSERT_FALSE(r.has_value());
    // The insert error goes on with text the test does not pin, so only the start is compared. The
    // ellipsis is several bytes in UTF-8, hence strlen and not 1.
    if (c.want.ends_with("…")) {
      const std::string prefix = c.want.substr(0, c.want.size() - std::strlen("…"));
      EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(Table(), before) << "the deletes of the failed call are undone";
    EXPECT_EQ(Version(), version);
  }
}

TEST_F(EmbeddingsTest, WritesRaiseTheVersionAtMostOncePerFiveSeconds) {
  const auto t0 = clock_.Now();
  const std::string start = Version();
  const auto v = [&] { return std::stoll(Version()) - std::stoll(start); };
  const std::vector<EmbedItem> one = {Item("grid", 1, 0, 1)};

  Must(db_->UpsertEmbeddings("m", one));
  EXPECT_EQ(v(), 1);
  SetClock(t0 + 2s);
  Must(db_->UpsertEmbeddings("m", one));
  EXPECT_EQ(v(), 1) << "two seconds after the increment";
  // The last raise was at t0, six seconds ago. The write at t0 + 2s must not restart the interval,
  // or only four seconds would have passed and the version would stay at 1.
  SetClock(t0 + 6s);
  Must(db_->UpsertEmbeddings("m", one));
  EXPECT_EQ(v(), 2);

  // Fourteen seconds after the last raise, a write that counted would show, so the unchanged value
  // means the empty kind list raised nothing. It also leaves the interval open for the delete
  // right after it.
  SetClock(t0 + 20s);
  Must(db_->DeleteEmbeddingsByKinds(ID(1), {}));
  EXPECT_EQ(v(), 2) << "no kinds: nothing happens";
  Must(db_->DeleteEmbeddingsByKinds(ID(1), {"audio"}));
  EXPECT_EQ(v(), 3) << "a delete raises the version even when no row matched";
  SetClock(t0 + 30s);
  Must(db_->DeleteEmbeddingsByVideo(ID(99)));
  EXPECT_EQ(v(), 4);
  SetClock(t0 + 40s);
  Must(db_->UpsertEmbeddings("m", std::vector<EmbedItem>{}));
  EXPECT_EQ(v(), 5) << "an empty batch still records a change";
}

TEST_F(EmbeddingsTest, ReadsCountsAndDeletes) {
  // Chunk 1 goes in before chunk 0 and the kinds are out of order, so the sorted results below
  // cannot come from insertion order. grid/9 belongs to video 2 and has to survive the deletes for
  // video 1.
  Must(db_->UpsertEmbeddings("b", std::vector<EmbedItem>{
                                      Item("shot", 3, 1, 31), Item("shot", 3, 0, 30), Item("grid", 3, 0, 40),
                                      Item("frame", 5, 0, 50), Item("segment", 2, 0, 20),
                                      Item("grid", 9, 0, 90, 2)}));
  Must(db_->UpsertEmbeddings("a", std::vector<EmbedItem>{Item("grid", 3, 0, 41)}));

  EXPECT_EQ(Must(db_->EmbedModels()), (std::vector<std::string>{"a", "b"}));
  std::string order;
  for (const EmbedRow& r : Must(db_->EmbeddingsForVideo("b", ID(1)))) {
    order += Sprintf("%s/%d/%d ", r.Kind, r.ItemID, r.Chunk);
  }
  EXPECT_EQ(order, "frame/5/0 grid/3/0 segment/2/0 shot/3/0 shot/3/1 ");
  EXPECT_EQ(Must(db_->EmbeddingCountsForVideo("b", ID(1))),
            (std::map<EmbedKind, int64_t>{{"frame", 1}, {"grid", 1}, {"segment", 1}, {"shot", 2}}));
  EXPECT_TRUE(Must(db_->EmbeddingCountsForVideo("b", ID(3))).empty());
  EXPECT_EQ(Must(db_->EmbeddingCountsByVideo("b")),
            (EmbedCountsByVideo{{ID(1), {{"frame", 1}, {"grid", 1}, {"segment", 1}, {"shot", 2}}},
                                {ID(2), {{"grid", 1}}}}));
  EXPECT_TRUE(Must(db_->EmbeddingCountsByVideo("nobody")).empty());

  // The multiset leaves row order open but still notices a row returned twice.
  std::multiset<std::string> visual;
  for (const EmbedRow& r : Must(db_->EmbeddingsForModel("b", {"grid", "frame"}))) {
    visual.insert(Sprintf("%s/%d@%s", r.Kind, r.ItemID, r.VideoID.substr(60)));
  }
  EXPECT_EQ(visual, (std::multiset<std::string>{"frame/5@0001", "grid/3@0001", "grid/9@0002"}));
  EXPECT_TRUE(Must(db_->EmbeddingsForModel("nobody", {})).empty());
  EXPECT_EQ(Must(db_->EmbeddingCount("nobody")), 0);

  // No model is named: grid/3 goes under both "a" and "b", and it was the only row of "a".
  Must(db_->DeleteEmbeddingsByKind(ID(1), "grid"));
  EXPECT_EQ(Must(db_->EmbeddingCount("a")), 0) << "a kind's deletion covers every model";
  Must(db_->DeleteEmbeddingsByKinds(ID(1), {"shot", "frame"}));
  EXPECT_EQ(Table(), "grid/9/0@b=90 segment/2/0@b=20 ");
  Must(db_->DeleteEmbeddingsByVideo(ID(1)));
  EXPECT_EQ(Table(), "grid/9/0@b=90 ");
  // Keyed by model alone, so the row of video 2 goes too. With no rows left, EmbedModels has
  // nothing to list.
  Must(db_->DeleteEmbeddingsByModel("b"));
  EXPECT_EQ(Table(), "");
  EXPECT_TRUE(Must(db_->EmbedModels()).empty());
}

}  // namespace
}  // namespace tavik::db
