#include "db/internal/keyword_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>

#include "base/format.h"

// The score must equal FTS5's to the last bit: no fused multiply-add.
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")

namespace tavik::db::internal {
namespace {

constexpr char kFunction[] = "tavik_rank";
constexpr char kCollectType[] = "tavik_rank_collect";
// Sizes are loaded when a query matches at least 1/kLoadShare of the rows.
// Loading reads every docsize row (about 0.25 us a row), looking up a
// match's size costs about 0.5 us and FTS5's ranking about 4 us a match: at
// this share a load thrown away by the next write still costs less than
// FTS5's ranking of that query, and a kept one serves every query after.
constexpr int64_t kLoadShare = 8;
// Sizes are also loaded once the matches whose sizes were read one by one
// since the index last changed reach 1/kReadShare of the rows: a load costs
// about what reading half the rows' sizes one by one does.
constexpr int64_t kReadShare = 2;
// A table whose row ids spread over more than this many times its row
// count keeps no copy (the copy is indexed by row id).
constexpr int64_t kMaxSpread = 4;
// In the copy: no row, or one too long for it; its size is read from the table.
constexpr uint16_t kNoSize = std::numeric_limits<uint16_t>::max();

// What the auxiliary function gathers for one query.
struct Collect {
  bool walk = false;  // one phrase: walk it whole on the first call
  bool started = false;
  int phrases = 0;
  sqlite3_int64 rows = 0;    // rows of the table
  sqlite3_int64 tokens = 0;  // tokens of all of them
  std::vector<sqlite3_int64> hits;  // rows holding each phrase
  std::vector<int64_t> rowids;      // matches, ascending
  std::vector<uint32_t> freq;       // instances of each phrase, `phrases` a match
};

int countRow(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<sqlite3_int64*>(count);
  return SQLITE_OK;
}

int walkRow(const Fts5ExtensionApi* api, Fts5Context* ctx, void* p) {
  auto* c = static_cast<Collect*>(p);
  int n = 0;
  if (int rc = api->xInstCount(ctx, &n); rc != SQLITE_OK) return rc;
  c->rowids.push_back(api->xRowid(ctx));
  c->freq.push_back(static_cast<uint32_t>(n));
  return SQLITE_OK;
}

// tavik_rank(<table>, collector): what bm25 reads, for the caller to score.
// With one phrase the first call walks the phrase's rows (the statement
// stops after it); otherwise each call adds its row.
void rankFunction(const Fts5ExtensionApi* api, Fts5Context* ctx, sqlite3_context* out, int argc,
                  sqlite3_value** argv) {
  auto* c = argc == 1 ? static_cast<Collect*>(sqlite3_value_pointer(argv[0], kCollectType))
                      : nullptr;
  if (c == nullptr) {
    sqlite3_result_error(out, "tavik_rank: no collector", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!c->started) {
    c->started = true;
    c->phrases = api->xPhraseCount(ctx);
    c->hits.assign(static_cast<size_t>(c->phrases), 0);
    rc = api->xRowCount(ctx, &c->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(ctx, -1, &c->tokens);
    if (c->walk && c->phrases == 1) {
      if (rc == SQLITE_OK) rc = api->xQueryPhrase(ctx, 0, c, walkRow);
      c->hits[0] = static_cast<sqlite3_int64>(c->rowids.size());
      if (rc != SQLITE_OK) sqlite3_result_error_code(out, rc);
      return;
    }
    if (c->walk) {
      sqlite3_result_error(out, "tavik_rank: not one phrase", -1);
      return;
    }
    for (int i = 0; rc == SQLITE_OK && i < c->phrases; ++i) {
      rc = api->xQueryPhrase(ctx, i, &c->hits[static_cast<size_t>(i)], countRow);
    }
  }
  if (rc == SQLITE_OK && !c->walk) {
    const size_t base = c->freq.size();
    c->freq.resize(base + static_cast<size_t>(c->phrases), 0);
    int n = 0;
    rc = api->xInstCount(ctx, &n);
    for (int i = 0; rc == SQLITE_OK && i < n; ++i) {
      int phrase = 0, column = 0, offset = 0;
      rc = api->xInst(ctx, i, &phrase, &column, &offset);
      if (rc == SQLITE_OK) ++c->freq[base + static_cast<size_t>(phrase)];
    }
    c->rowids.push_back(api->xRowid(ctx));
  }
  if (rc != SQLITE_OK) sqlite3_result_error_code(out, rc);
}

Error sqliteError(sqlite3* db, std::string_view what) {
  return Errorf("%s: %s", what, sqlite3_errmsg(db));
}

// Makes tavik_rank known to the connection's FTS5.
Result<void> registerFunction(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(db, "fts5"));
  }
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr) return Fail(Errorf("fts5: 无扩展接口"));
  if (api->xCreateFunction(api, kFunction, nullptr, rankFunction, nullptr) != SQLITE_OK) {
    return Fail(sqliteError(db, "fts5"));
  }
  return {};
}

// A statement finalized when it goes out of scope.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }

  Result<void> Prepare(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), 0, &st_, nullptr) !=
        SQLITE_OK) {
      return Fail(sqliteError(db, "准备排序"));
    }
    return {};
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The first column of a docsize row: the row's token count.
uint32_t sizeOf(const unsigned char* blob, int n) {
  // An SQLite varint, as FTS5 writes it.
  uint64_t v = 0;
  for (int i = 0; i < n && i < 9; ++i) {
    if (i == 8) return static_cast<uint32_t>((v << 8) | blob[i]);
    v = (v << 7) | (blob[i] & 0x7f);
    if ((blob[i] & 0x80) == 0) break;
  }
  return static_cast<uint32_t>(v);
}

// What changes whenever the index does: its structure record (a new
// segment and a higher write counter for every flush) and its totals.
Result<std::string> readStamp(sqlite3* db, std::string_view table) {
  Stmt st;
  if (auto r = st.Prepare(db, Sprintf("SELECT block FROM \"%s_data\" WHERE id IN (1, 10) ORDER BY id",
                                      table));
      !r) {
    return Fail(r.error());
  }
  std::string stamp;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
    const int n = sqlite3_column_bytes(st.get(), 0);
    stamp += Sprintf("%d:", n);
    if (p != nullptr) stamp.append(p, static_cast<size_t>(n));
  }
  if (rc != SQLITE_DONE) return Fail(sqliteError(db, "读取索引状态"));
  return stamp;
}

// Every row's size, or null when the row ids spread too far for a copy.
Result<std::shared_ptr<const DocSizes>> loadSizes(sqlite3* db, std::string_view table,
                                                  std::string stamp) {
  Stmt range;
  if (auto r = range.Prepare(db, Sprintf("SELECT min(id), max(id), count(*) FROM \"%s_docsize\"",
                                         table));
      !r) {
    return Fail(r.error());
  }
  if (sqlite3_step(range.get()) != SQLITE_ROW) return Fail(sqliteError(db, "读取文档长度"));
  const int64_t lo = sqlite3_column_int64(range.get(), 0);
  const int64_t hi = sqlite3_column_int64(range.get(), 1);
  const int64_t count = sqlite3_column_int64(range.get(), 2);
  if (count == 0 || hi - lo >= kMaxSpread * count + 4096) return nullptr;
  auto sizes = std::make_shared<DocSizes>();
  sizes->stamp = std::move(stamp);
  sizes->first = lo;
  sizes->sizes.assign(static_cast<size_t>(hi - lo + 1), kNoSize);
  Stmt all;
  if (auto r = all.Prepare(db, Sprintf("SELECT id, sz FROM \"%s_docsize\"", table)); !r) {
    return Fail(r.error());
  }
  int rc;
  while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(all.get(), 0);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(all.get(), 1));
    const uint32_t size = sizeOf(blob, sqlite3_column_bytes(all.get(), 1));
    if (id >= lo && id <= hi && size < kNoSize) {
      sizes->sizes[static_cast<size_t>(id - lo)] = static_cast<uint16_t>(size);
    }
  }
  if (rc != SQLITE_DONE) return Fail(sqliteError(db, "读取文档长度"));
  return std::shared_ptr<const DocSizes>(std::move(sizes));
}

// FTS5's bm25 (k1 1.2, b 0.75, every column weight 1), written as it is
// there so that every operation rounds the same way.
double bm25(const double* idf, const uint32_t* freq, int phrases, double size, double avgdl) {
  const double k1 = 1.2;
  const double b = 0.75;
  double score = 0.0;
  for (int i = 0; i < phrases; ++i) {
    const double f = static_cast<double>(freq[i]);
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * size / avgdl)));
  }
  return -1.0 * score;
}

// Ascending rank, then ascending row id: the order of ORDER BY rank.
bool before(const RankedRow& a, const RankedRow& b) {
  return a.rank < b.rank || (a.rank == b.rank && a.rowid < b.rowid);
}

}  // namespace

KeywordRanker::Slot& KeywordRanker::slot(std::string_view table) {
  return table == "shots_fts" ? shots_ : segments_;
}

bool KeywordRanker::HoldsSizesForTesting(std::string_view table) {
  std::lock_guard lock(mu_);
  return slot(table).sizes != nullptr;
}

Result<std::vector<RankedRow>> KeywordRanker::Top(sqlite::Connection& conn,
                                                  std::string_view table,
                                                  std::string_view fts_query, size_t phrases,
                                                  int64_t limit) {
  sqlite3* db = conn.handle();
  Collect c;
  c.walk = phrases == 1;
  {
    const std::string sql = Sprintf("SELECT %s(%s, ?2) FROM %s WHERE %s MATCH ?1%s", kFunction,
                                    table, table, table, c.walk ? " LIMIT 1" : "");
    Stmt st;
    if (!st.Prepare(db, sql)) {
      if (auto r = registerFunction(db); !r) return Fail(r.error());
      if (auto r = st.Prepare(db, sql); !r) return Fail(r.error());
    }
    sqlite3_bind_text(st.get(), 1, fts_query.data(), static_cast<int>(fts_query.size()),
                      SQLITE_STATIC);
    sqlite3_bind_pointer(st.get(), 2, &c, kCollectType, nullptr);
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(sqliteError(db, "排序"));
  }
  std::vector<RankedRow> top;
  if (c.rowids.empty()) return top;

  auto stamp = readStamp(db, table);
  if (!stamp) return Fail(stamp.error());
  const auto matches = static_cast<int64_t>(c.rowids.size());
  std::shared_ptr<const DocSizes> sizes;
  bool load = false;
  {
    std::lock_guard lock(mu_);
    Slot& s = slot(table);
    if (s.sizes && s.sizes->stamp == *stamp) {
      sizes = s.sizes;
    } else if (!s.loading) {
      if (s.read_stamp != *stamp) {
        s.read_stamp = *stamp;
        s.read_one_by_one = 0;
        s.no_copy = false;
      }
      load = !s.no_copy && (matches * kLoadShare >= c.rows ||
                            (s.read_one_by_one + matches) * kReadShare >= c.rows);
      if (load) {
        s.loading = true;
      } else {
        s.read_one_by_one += matches;
      }
    }
  }
  if (load) {
    auto loaded = loadSizes(db, table, *stamp);
    std::lock_guard lock(mu_);
    Slot& s = slot(table);
    s.loading = false;
    if (!loaded) return Fail(loaded.error());
    sizes = *loaded;
    if (sizes) {
      s.sizes = sizes;
    } else if (s.read_stamp == *stamp) {
      s.no_copy = true;
    }
  }
  Stmt one;  // a match's size read from the table, when there is no copy
  auto sizeOfRow = [&](int64_t rowid) -> Result<uint32_t> {
    if (sizes && rowid >= sizes->first &&
        rowid - sizes->first < static_cast<int64_t>(sizes->sizes.size())) {
      const uint16_t size = sizes->sizes[static_cast<size_t>(rowid - sizes->first)];
      if (size != kNoSize) return size;
    }
    if (one.get() == nullptr) {
      if (auto r = one.Prepare(db, Sprintf("SELECT sz FROM \"%s_docsize\" WHERE id = ?", table));
          !r) {
        return Fail(r.error());
      }
    }
    sqlite3_reset(one.get());
    sqlite3_bind_int64(one.get(), 1, rowid);
    if (sqlite3_step(one.get()) != SQLITE_ROW) return Fail(sqliteError(db, "读取文档长度"));
    return sizeOf(static_cast<const unsigned char*>(sqlite3_column_blob(one.get(), 0)),
                  sqlite3_column_bytes(one.get(), 0));
  };

  const double avgdl = static_cast<double>(c.tokens) / static_cast<double>(c.rows);
  std::vector<double> idf(static_cast<size_t>(c.phrases));
  for (size_t i = 0; i < idf.size(); ++i) {
    const sqlite3_int64 hits = c.hits[i];
    idf[i] = std::log((c.rows - hits + 0.5) / (hits + 0.5));
    if (idf[i] <= 0.0) idf[i] = 1e-6;
  }
  // The worst of the best so far on top.
  std::priority_queue<RankedRow, std::vector<RankedRow>, decltype(&before)> heap(before);
  const auto keep = static_cast<size_t>(std::max<int64_t>(limit, 0));
  for (size_t i = 0; i < c.rowids.size() && keep > 0; ++i) {
    auto size = sizeOfRow(c.rowids[i]);
    if (!size) return Fail(size.error());
    const RankedRow row{c.rowids[i], bm25(idf.data(), &c.freq[i * static_cast<size_t>(c.phrases)],
                                          c.phrases, static_cast<double>(*size), avgdl)};
    if (heap.size() < keep) {
      heap.push(row);
    } else if (before(row, heap.top())) {
      heap.pop();
      heap.push(row);
    }
  }
  top.resize(heap.size());
  for (size_t i = top.size(); i-- > 0;) {
    top[i] = heap.top();
    heap.pop();
  }
  return top;
}

}  // namespace tavik::db::internal

#pragma GCC pop_options
