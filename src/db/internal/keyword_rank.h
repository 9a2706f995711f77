// The best matches of a full-text query in the order ORDER BY rank gives
// them (FTS5's bm25, best first, equal scores by row id), computed without
// FTS5's per-row document-size lookup and full sort.
//
// A common word matches a large share of the rows; FTS5 ranks it by reading
// each match's size from the docsize table and sorting every match. Here the
// position lists are read once through an auxiliary function, the sizes come
// from a copy of the docsize table held in memory per catalogue, and a
// bounded heap keeps the best. The copy is taken by a query that matches an
// eighth of the rows or more, or once the matches whose sizes were read one
// by one since the index last changed add up to half its rows (by then the
// reads have cost about what taking the copy does, so a run of middling
// words stops paying for them on every query). It is used only while the
// index's structure and totals records are those it was taken with (every
// write to the index changes them); until then queries read the sizes of
// their matches. One reader takes it while the others go on. The score is
// FTS5's own formula evaluated in the same order, so it is equal to the last
// bit and the order matches, ties included.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sqlite/connection.h"

namespace tavik::db::internal {

// One ranked match: its row id and the value FTS5's rank column holds.
struct RankedRow {
  int64_t rowid = 0;
  double rank = 0;
};

// The document sizes of one full-text table as of one state of its index.
struct DocSizes {
  std::string stamp;  // the index's structure and totals records
  int64_t first = 0;  // row id of sizes[0]
  std::vector<uint16_t> sizes;  // in tokens; the largest value for none
};

// The in-memory sizes of one catalogue's two full-text tables; shared by
// every reader of the handle.
class KeywordRanker {
 public:
  // The best `limit` rows of `table` ("segments_fts" or "shots_fts")
  // matching `fts_query`, a query of `phrases` quoted phrases, as
  //   SELECT rowid, rank FROM <table> WHERE <table> MATCH ? ORDER BY rank LIMIT ?
  // gives them. Runs in the caller's read transaction.
  [[nodiscard]] Result<std::vector<RankedRow>> Top(sqlite::Connection& conn,
                                                   std::string_view table,
                                                   std::string_view fts_query, size_t phrases,
                                                   int64_t limit);

  // Whether a copy of the table's sizes is held (of whatever state).
  bool HoldsSizesForTesting(std::string_view table);

 private:
  // What is known of one table's sizes.
  struct Slot {
    std::shared_ptr<const DocSizes> sizes;
    // The state of the index the count below is of, and the matches whose
    // sizes were read from the table in it.
    std::string read_stamp;
    int64_t read_one_by_one = 0;
    bool no_copy = false;  // in that state the row ids spread too far
    bool loading = false;  // a reader is taking the copy
  };
  Slot& slot(std::string_view table);

  std::mutex mu_;  // guards what follows
  Slot segments_, shots_;
};

}  // namespace tavik::db::internal
