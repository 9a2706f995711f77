// The best matches of a full-text query in the order ORDER BY rank gives
// them (FTS5's bm25, best first, equal scores by row id), computed without
// FTS5's per-row document-size lookup and full sort.
//
// A common word matches a large share of the rows; FTS5 ranks it by reading
// each match's size from the docsize table and sorting every match. Here the
// position lists are read once through an auxiliary function, the sizes come
// from a copy of the docsize table held in memory per catalogue, and a
// bounded heap keeps the best. The copy is taken by a query that matches an
// eighth of the rows or more, and is used only while the index's structure
// and totals records are those it was taken with (every write to the index
// changes them); other queries read the sizes of their matches. The score is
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

 private:
  std::shared_ptr<const DocSizes>& slot(std::string_view table);

  std::mutex mu_;  // guards what follows
  std::shared_ptr<const DocSizes> segments_, shots_;
};

}  // namespace tavik::db::internal
