#include "db/keyword_search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "db/db.h"
#include "db/internal/keyword_rank.h"
#include "platform/sqlite/transaction.h"

namespace tavik::db {
namespace {

// Terms shorter than this many code points are below the trigram index.
constexpr size_t kMinIndexedTerm = 3;
// The full-text stage of a mixed query fetches this many times the limit
// from each table, at most kMixedCap, before the short terms filter it.
constexpr int64_t kMixedFactor = 8;
constexpr int64_t kMixedCap = 2000;
// Room reserved for a statement's rows; a far larger limit grows as needed.
constexpr int64_t kReserveHits = 256;

// Each term a quoted phrase, inner quotes doubled: operator words (AND, NEAR)
// and characters such as * ^ : are text to find, never query syntax.
std::string ftsQuery(const std::vector<std::string>& terms) {
  std::string q;
  for (const std::string& term : terms) {
    if (!q.empty()) q += ' ';
    q += '"';
    q += strings::ReplaceAll(term, "\"", "\"\"");
    q += '"';
  }
  return q;
}

// The term with \ % _ escaped for LIKE ... ESCAPE '\', in one pass.
std::string escapeLike(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// `count` conditions on `column`, one bound pattern each.
std::string likeCond(std::string_view column, size_t count) {
  std::string cond;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) cond += " AND ";
    cond += column;
    cond += " LIKE ? ESCAPE '\\'";
  }
  return cond;
}

// Unicode simple lower case, code point by code point; bytes that are not
// UTF-8 stay as they are.
std::string lowerCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      out += s[i];
    } else {
      utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

// The hit in the current row of `st`, whose seven columns are id, video id,
// file name, file path, start, end and text.
Hit hitOf(const sqlite::Statement& st, std::string_view type) {
  Hit h;
  h.Type = type;
  h.ID = st.ColumnInt64(0);
  h.VideoID = st.ColumnText(1);
  h.Filename = st.ColumnText(2);
  h.Filepath = st.ColumnText(3);
  h.Start = st.ColumnDouble(4);
  h.End = st.ColumnDouble(5);
  h.Text = st.ColumnText(6);
  return h;
}

// The rows of a hit statement (see hitOf). `args` are bound first, then
// `limit`.
Result<std::vector<Hit>> queryHits(sqlite::Connection& conn, std::string_view sql,
                                   std::string_view type, const std::vector<std::string>& args,
                                   int64_t limit) {
  auto fail = [type](const Error& e) { return Fail(Errorf("检索 %s: %w", type, e)); };
  auto st = conn.PrepareCached(sql);
  if (!st) return fail(st.error());
  int index = 0;
  for (const std::string& arg : args) {
    if (auto b = st->Bind(++index, arg); !b) return fail(b.error());
  }
  if (auto b = st->Bind(++index, limit); !b) return fail(b.error());
  std::vector<Hit> hits;
  hits.reserve(static_cast<size_t>(std::min<int64_t>(limit, kReserveHits)));
  for (bool first = true;; first = false) {
    auto row = st->Step();
    if (!row) return first ? fail(row.error()) : Fail(row.error());
    if (!*row) return hits;
    hits.push_back(hitOf(*st, type));
  }
}

// Segment, shot, segment, shot...; once one list runs out the other follows.
std::vector<Hit> mergeHits(std::vector<Hit> segments, std::vector<Hit> shots, int64_t limit) {
  const auto n = static_cast<size_t>(std::min<int64_t>(
      limit, static_cast<int64_t>(segments.size() + shots.size())));
  std::vector<Hit> merged;
  merged.reserve(n);
  size_t i = 0, j = 0;
  while (merged.size() < n) {
    if (i < segments.size()) {
      merged.push_back(std::move(segments[i++]));
      if (merged.size() == n) break;
    }
    if (j < shots.size()) merged.push_back(std::move(shots[j++]));
  }
  return merged;
}

// One full-text table and the statements that read its hits.
struct FTSTable {
  std::string_view fts;   // the full-text table
  std::string_view type;  // kHitSegment or kHitShot
  std::string_view ranked_sql;  // the hits of MATCH ?, best first, LIMIT ?
  std::string_view row_sql;     // the hit of one row id
};

constexpr FTSTable kSegmentsFTS{
    "segments_fts", kHitSegment,
    "SELECT s.id, s.video_id, v.filename, v.filepath, s.start, s.end, s.text "
    "FROM segments_fts JOIN segments s ON s.id = segments_fts.rowid "
    "JOIN videos v ON v.id = s.video_id "
    "WHERE segments_fts MATCH ? ORDER BY segments_fts.rank LIMIT ?",
    "SELECT s.id, s.video_id, v.filename, v.filepath, s.start, s.end, s.text "
    "FROM segments s JOIN videos v ON v.id = s.video_id WHERE s.id = ?"};
constexpr FTSTable kShotsFTS{
    "shots_fts", kHitShot,
    "SELECT h.id, h.video_id, v.filename, v.filepath, h.start, h.end, h.description "
    "FROM shots_fts JOIN shots h ON h.id = shots_fts.rowid "
    "JOIN videos v ON v.id = h.video_id "
    "WHERE shots_fts MATCH ? ORDER BY shots_fts.rank LIMIT ?",
    "SELECT h.id, h.video_id, v.filename, v.filepath, h.start, h.end, h.description "
    "FROM shots h JOIN videos v ON v.id = h.video_id WHERE h.id = ?"};

// The hits of the ranker's best rows, in one read transaction (the caller's
// when it holds one, as every catalogue read does); nullopt when
// a ranked row has no hit (no content row or video), where the join of the
// ranked statement would have gone on to the next match.
Result<std::optional<std::vector<Hit>>> rankedHits(sqlite::Connection& conn,
                                                   internal::KeywordRanker& ranker,
                                                   const FTSTable& table,
                                                   const std::string& fts_query, size_t phrases,
                                                   int64_t limit) {
  auto fail = [&](const Error& e) { return Fail(Errorf("检索 %s: %w", table.type, e)); };
  std::optional<sqlite::Transaction> tx;
  if (!conn.InTransaction()) {
    auto begun = sqlite::Transaction::Begin(conn);
    if (!begun) return fail(begun.error());
    tx = std::move(*begun);
  }
  auto rows = ranker.Top(conn, table.fts, fts_query, phrases, limit);
  if (!rows) return fail(rows.error());
  auto st = conn.PrepareCached(table.row_sql);
  if (!st) return fail(st.error());
  std::vector<Hit> hits;
  hits.reserve(rows->size());
  for (const internal::RankedRow& row : *rows) {
    st->Reset();
    if (auto b = st->Bind(1, row.rowid); !b) return fail(b.error());
    auto found = st->Step();
    if (!found) return fail(found.error());
    if (!*found) return std::optional<std::vector<Hit>>();
    hits.push_back(hitOf(*st, table.type));
  }
  st->Reset();
  if (tx) {
    if (auto c = tx->Commit(); !c) return fail(c.error());
  }
  return std::optional<std::vector<Hit>>(std::move(hits));
}

// The hits of `table`, best first: the ranker's, or the ranked statement's
// where the ranker gives way.
Result<std::vector<Hit>> tableHits(sqlite::Connection& conn, internal::KeywordRanker& ranker,
                                   const FTSTable& table, const std::string& fts_query,
                                   size_t phrases, int64_t limit) {
  auto ranked = rankedHits(conn, ranker, table, fts_query, phrases, limit);
  if (!ranked) return Fail(ranked.error());
  if (*ranked) return std::move(**ranked);
  return queryHits(conn, table.ranked_sql, table.type, {fts_query}, limit);
}

Result<std::vector<Hit>> searchFTS(sqlite::Connection& conn, internal::KeywordRanker& ranker,
                                   const std::vector<std::string>& terms, int64_t limit) {
  const std::string query = ftsQuery(terms);
  auto segments = tableHits(conn, ranker, kSegmentsFTS, query, terms.size(), limit);
  if (!segments) return Fail(segments.error());
  auto shots = tableHits(conn, ranker, kShotsFTS, query, terms.size(), limit);
  if (!shots) return Fail(shots.error());
  return mergeHits(std::move(*segments), std::move(*shots), limit);
}

Result<std::vector<Hit>> searchLike(sqlite::Connection& conn,
                                    const std::vector<std::string>& terms, int64_t limit) {
  std::vector<std::string> patterns;
  patterns.reserve(terms.size());
  for (const std::string& term : terms) patterns.push_back("%" + escapeLike(term) + "%");
  // Only the number of terms shapes the SQL; every pattern is bound.
  const std::string segment_sql =
      "SELECT s.id, s.video_id, v.filename, v.filepath, s.start, s.end, s.text "
      "FROM segments s JOIN videos v ON v.id = s.video_id WHERE " +
      likeCond("s.text", terms.size()) + " ORDER BY s.video_id, s.start LIMIT ?";
  const std::string shot_sql =
      "SELECT h.id, h.video_id, v.filename, v.filepath, h.start, h.end, h.description "
      "FROM shots h JOIN videos v ON v.id = h.video_id WHERE " +
      likeCond("h.description", terms.size()) + " ORDER BY h.video_id, h.start LIMIT ?";
  auto segments = queryHits(conn, segment_sql, kHitSegment, patterns, limit);
  if (!segments) return Fail(segments.error());
  auto shots = queryHits(conn, shot_sql, kHitShot, patterns, limit);
  if (!shots) return Fail(shots.error());
  return mergeHits(std::move(*segments), std::move(*shots), limit);
}

Result<std::vector<Hit>> searchMixed(sqlite::Connection& conn, internal::KeywordRanker& ranker,
                                     const std::vector<std::string>& long_terms,
                                     const std::vector<std::string>& short_terms, int64_t limit) {
  // Written so that a huge limit cannot overflow the product.
  const int64_t fetch = limit > kMixedCap / kMixedFactor ? kMixedCap : limit * kMixedFactor;
  auto candidates = searchFTS(conn, ranker, long_terms, fetch);
  if (!candidates) return Fail(candidates.error());
  std::vector<std::string> needles;
  needles.reserve(short_terms.size());
  for (const std::string& term : short_terms) needles.push_back(lowerCase(term));
  std::vector<Hit> kept;
  for (Hit& hit : *candidates) {
    if (static_cast<int64_t>(kept.size()) == limit) break;
    const std::string text = lowerCase(hit.Text);
    const bool all = std::all_of(needles.begin(), needles.end(), [&](const std::string& n) {
      return text.find(n) != std::string::npos;
    });
    if (all) kept.push_back(std::move(hit));
  }
  return kept;
}

}  // namespace

Result<std::vector<Hit>> DB::SearchKeyword(std::string_view query, int64_t limit) const {
  query = strings::TrimSpace(query);
  if (query.empty() || limit <= 0) return std::vector<Hit>{};
  const std::vector<std::string> terms = strings::Fields(query);
  std::vector<std::string> long_terms, short_terms;
  for (const std::string& term : terms) {
    (utf8::RuneCount(term) >= kMinIndexedTerm ? long_terms : short_terms).push_back(term);
  }
  Result<std::vector<Hit>> hits;
  auto r = Read([&](sqlite::Connection& conn) -> Result<void> {
    if (short_terms.empty()) {
      hits = searchFTS(conn, *ranker_, terms, limit);
    } else if (!long_terms.empty()) {
      hits = searchMixed(conn, *ranker_, long_terms, short_terms, limit);
    } else {
      hits = searchLike(conn, terms, limit);
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return hits;
}

}  // namespace tavik::db
