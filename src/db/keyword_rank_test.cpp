#include "db/internal/keyword_rank.h"

#include <random>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using testing::At;
using testing::ID;
using testing::Must;
using testing::Raw;
using testing::TempDir;

// A few words, commonest first, so that some terms match most rows, some a
// handful, and many rows tie (the same length, the same counts).
constexpr std::string_view kWords[] = {
    "the", "and", "kite", "garden", "red", "sky", "gardener", "天气", "很好", "今天", "公园",
    "散步", "the the", "thermal", "a", "zebra"};

std::string Text(std::mt19937& rng) {
  if (rng() % 20 == 0) return rng() % 2 ? "" : "ab";  // rows with no token
  std::string s;
  const int n = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    if (i > 0 && rng() % 3 != 0) s += ' ';
    s += kWords[static_cast<size_t>(u * u * std::size(kWords))];
  }
  return s;
}

class KeywordRankTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(file())); }
  std::string file() const { return IndexDBPath(dir_.path()); }

  void FillVideo(int v) {
    const std::string id = ID(static_cast<uint64_t>(v) + 1);
    Must(db_->UpsertVideo(At(id, Sprintf("/v/%d.mp4", v))));
    std::vector<Segment> segments(20 + rng_() % 20);
    for (size_t i = 0; i < segments.size(); ++i) {
      segments[i].Start = static_cast<double>(i);
      segments[i].End = static_cast<double>(i + 1);
      // Every fifth a copy of the one before: equal scores, told by row id.
      segments[i].Text = i % 5 == 4 ? segments[i - 1].Text : Text(rng_);
    }
    Must(db_->ReplaceSegments(id, segments));
    std::vector<Shot> shots(5 + rng_() % 5);
    for (size_t i = 0; i < shots.size(); ++i) {
      shots[i].Start = 5.0 * static_cast<double>(i);
      shots[i].End = 5.0 * static_cast<double>(i + 1);
      shots[i].GridImage = Sprintf("frames/%d/%d.jpg", v, i);
      shots[i].Description = Text(rng_) + " " + Text(rng_);
    }
    Must(db_->ReplaceShots(id, shots));
  }

  // What FTS5 itself gives for the query.
  std::vector<internal::RankedRow> Want(sqlite::Connection& conn, std::string_view table,
                                        const std::string& query, int64_t limit) {
    auto st = Must(conn.Prepare(Sprintf(
        "SELECT rowid, rank FROM %s WHERE %s MATCH ? ORDER BY rank LIMIT ?", table, table)));
    Must(st.BindAll(query, limit));
    std::vector<internal::RankedRow> rows;
    while (Must(st.Step())) rows.push_back({st.ColumnInt64(0), st.ColumnDouble(1)});
    return rows;
  }

  // Every query of the table, at several limits, on both tables: the same
  // rows in the same order with bit-equal scores.
  void ExpectSameAsFTS5(internal::KeywordRanker& ranker, std::string_view when) {
    struct Query {
      std::string fts;  // as keyword search writes it
      size_t phrases;
    };
    const Query queries[] = {
        {"\"the\"", 1},          // in most rows, often several times
        {"\"zebra\"", 1},        // rare
        {"\"garden\"", 1},       // a phrase of four trigrams
        {"\"gar\"", 1},          // the start of two words
        {"\"the\" \"kite\"", 2}, // every term
        {"\"the\" \"the\"", 2},  // one term twice
        {"\"the the\"", 1},      // blanks inside a phrase
        {"\"天气很好\"", 1},
        {"\"今天\" \"天气\" \"the\"", 3},
        {"\"qqq\"", 1},          // nowhere
    };
    sqlite::Connection conn = Raw(file());
    for (const Query& q : queries) {
      for (std::string_view table : {"segments_fts", "shots_fts"}) {
        for (int64_t limit : {1, 20, 100000}) {
          SCOPED_TRACE(Sprintf("%s: %s in %s, limit %d", when, q.fts, table, limit));
          const auto want = Want(conn, table, q.fts, limit);
          const auto got = Must(ranker.Top(conn, table, q.fts, q.phrases, limit));
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].rowid, want[i].rowid) << "at " << i;
            // Bit-equal, not near.
            ASSERT_EQ(got[i].rank, want[i].rank) << "at " << i;
          }
        }
      }
    }
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
  std::mt19937 rng_{91};
};

TEST_F(KeywordRankTest, GivesFTS5sRowsAndScoresAsTheIndexChanges) {
  for (int v = 0; v < 12; ++v) FillVideo(v);
  // One ranker throughout: the sizes it keeps must follow every change.
  internal::KeywordRanker ranker;
  ExpectSameAsFTS5(ranker, "built");

  // New rows, deleted rows, and rows whose text changes under the same id.
  for (int v : {2, 5, 12}) FillVideo(v);
  Must(db_->DeleteVideo(ID(8)));
  std::vector<ShotDescUpdate> updates;
  for (const Shot& s : Must(db_->ShotsOf(ID(1)))) {
    updates.push_back({s.ID, s.ID % 2 ? "the" : "the kite the kite the garden " + Text(rng_)});
  }
  // One too long for the sizes kept in memory.
  std::string long_text;
  while (long_text.size() < 70000) long_text += "the kite ";
  updates.front().Desc = long_text;
  Must(db_->SetShotDescriptions(updates));
  ExpectSameAsFTS5(ranker, "changed");
}

TEST_F(KeywordRankTest, RepeatedQueriesOfAFewRowsEachTakeTheCopyOnceTheyAddUp) {
  for (int v = 0; v < 12; ++v) FillVideo(v);
  // Three words a few rows each, beside the common ones.
  constexpr const char* kRare[] = {"quokka", "wombat", "numbat"};
  Must(db_->UpsertVideo(At(ID(100), "/v/rare.mp4")));
  std::vector<Segment> segments(60);
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].Start = static_cast<double>(i);
    segments[i].End = static_cast<double>(i + 1);
    segments[i].Text = std::string(kRare[i % 3]) + " " + Text(rng_);
  }
  Must(db_->ReplaceSegments(ID(100), segments));
  sqlite::Connection conn = Raw(file());
  const int64_t rows = testing::QueryInt(conn, "SELECT count(*) FROM segments");
  struct Case {
    std::string fts;
    int64_t matches;
  };
  // Under an eighth of the rows each: none takes the copy alone.
  std::vector<Case> cases;
  for (const char* rare : kRare) {
    const std::string word = Sprintf("\"%s\"", rare);
    auto st = Must(conn.Prepare("SELECT count(*) FROM segments_fts WHERE segments_fts MATCH ?"));
    Must(st.BindAll(word));
    ASSERT_TRUE(Must(st.Step()));
    const int64_t m = st.ColumnInt64(0);
    ASSERT_GT(m, 0) << word;
    ASSERT_LT(m * 8, rows) << word;
    cases.push_back({word, m});
  }
  internal::KeywordRanker ranker;
  int64_t read = 0;
  for (int round = 0; round < 1000 && read * 2 < rows; ++round) {
    const Case& c = cases[static_cast<size_t>(round) % cases.size()];
    SCOPED_TRACE(Sprintf("round %d: %s", round, c.fts));
    EXPECT_FALSE(ranker.HoldsSizesForTesting("segments_fts"));
    const auto want = Want(conn, "segments_fts", c.fts, 20);
    const auto got = Must(ranker.Top(conn, "segments_fts", c.fts, 1, 20));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].rowid, want[i].rowid) << "at " << i;
      EXPECT_EQ(got[i].rank, want[i].rank) << "at " << i;
    }
    read += c.matches;
  }
  // The query whose matches brought the reads to half the rows took it.
  EXPECT_TRUE(ranker.HoldsSizesForTesting("segments_fts"));
  EXPECT_FALSE(ranker.HoldsSizesForTesting("shots_fts"));
}

TEST_F(KeywordRankTest, SearchSkipsAnIndexedRowWithoutContentAsTheJoinDoes) {
  Must(db_->UpsertVideo(At(ID(1), "/v/1.mp4")));
  std::vector<Segment> segments(15);
  for (size_t i = 0; i < segments.size(); ++i) {
    segments[i].Start = static_cast<double>(i);
    segments[i].End = static_cast<double>(i + 1);
    segments[i].Text = "kite" + std::string(i, '.');
  }
  Must(db_->ReplaceSegments(ID(1), segments));
  // An index entry whose segment row is gone: the best match, not a hit.
  sqlite::Connection raw = Raw(file());
  Must(raw.Exec("INSERT INTO segments_fts(rowid, text) VALUES (999999, 'kite kite kite')"));
  auto st = Must(raw.Prepare(
      "SELECT s.id FROM segments_fts JOIN segments s ON s.id = segments_fts.rowid "
      "JOIN videos v ON v.id = s.video_id "
      "WHERE segments_fts MATCH '\"kite\"' ORDER BY segments_fts.rank LIMIT 10"));
  std::vector<int64_t> want;
  while (Must(st.Step())) want.push_back(st.ColumnInt64(0));
  ASSERT_EQ(want.size(), 10u);
  std::vector<int64_t> got;
  for (const Hit& h : Must(db_->SearchKeyword("kite", 10))) got.push_back(h.ID);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavik::db
