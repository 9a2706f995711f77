// SearchKeyword on a catalogue of 1M segments and 200k shots (Chinese and
// English text) for queries of 1, 2, 3 and 6 characters, against the same
// SQL run straight through the sqlite3 C API on the same file, in one run.
// Prints each query's median time both ways and their ratio (ours / raw;
// goal <= 1.2x), checks that every 3+ character query stays under 50 ms, and
// gives the number of rows an indexed query matches: ranking best match first
// reads all of them, so its time grows with that number.
//
// The catalogue takes minutes to build; it is kept under
// $TAVIK_BENCH_CACHE (default $TMPDIR/tavik-bench-db) between runs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "bench/support/measure.h"
#include "db/db.h"

namespace {

using tavik::benchsupport::Die;
using tavik::benchsupport::Median;

using Clock = std::chrono::steady_clock;
using tavik::Sprintf;

constexpr int kVideos = 2000;
constexpr int kSegmentsPerVideo = 500;  // 1M in all
constexpr int kShotsPerVideo = 100;     // 200k in all
constexpr int64_t kLimit = 20;
constexpr int kRuns = 15;

// Words of the generated text, commonest first; a few are the queries.
constexpr std::string_view kChinese[] = {
    "我们", "今天", "一个", "这个", "时候", "什么", "天气", "没有", "知道", "公园", "散步",
    "朋友", "觉得", "已经", "还是", "因为", "所以", "但是", "现在", "看到", "风筝", "红色",
    "天空", "孩子", "老师", "学校", "城市", "工作", "问题", "喜欢", "电视机", "图书馆",
    "自行车", "火车站", "咖啡", "下雨", "阳光", "海边", "山上", "晚上", "早上", "周末",
    "今天天气很好", "非常", "一起", "回家", "吃饭", "音乐", "电影", "故事", "开始", "结束",
    "办法", "东西", "地方", "世界", "中国", "北京", "上海", "春天", "夏天", "秋天", "冬天"};
constexpr std::string_view kEnglish[] = {
    "the", "and", "to", "of", "a", "in", "is", "it", "you", "that", "we", "on", "for", "with",
    "this", "was", "are", "they", "but", "have", "not", "at", "be", "so", "what", "all", "out",
    "people", "time", "day", "go", "see", "know", "like", "just", "now", "garden", "kite",
    "red", "sky", "park", "walk", "weather", "today", "friend", "school", "city", "work",
    "music", "movie", "story", "train", "station", "coffee", "rain", "sun", "beach", "night",
    "morning", "weekend", "home", "dinner", "bicycle", "library", "television", "mountain",
    "river", "window", "kitchen", "market", "number", "question", "answer", "quick", "brown"};

template <size_t N>
std::string_view Pick(const std::string_view (&words)[N], std::mt19937& rng) {
  // Skewed to the front, as word use is.
  const double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return words[static_cast<size_t>(u * u * N)];
}

std::string Sentence(std::mt19937& rng) {
  std::string s;
  if (rng() % 100 < 55) {
    const int n = 4 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) s += Pick(kChinese, rng);
    s += "。";
  } else {
    const int n = 5 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += Pick(kEnglish, rng);
    }
    s += '.';
  }
  return s;
}

std::string CatalogueFolder() {
  const char* cache = std::getenv("TAVIK_BENCH_CACHE");
  const std::string base = cache && *cache ? cache : tavik::SystemTempDir() + "/tavik-bench-db";
  return tavik::path::Join(base, "keyword-1m");
}

// Builds the catalogue through the handle, as indexing does: one video at a
// time, its segments and shots each replaced in one step.
void EnsureCatalogue(const std::string& folder) {
  const std::string done = tavik::path::Join(folder, "complete");
  if (tavik::ReadFile(done)) return;
  (void)tavik::RemoveAll(folder);
  std::printf("building %s (1M segments, 200k shots) ...\n", folder.c_str());
  auto db = tavik::db::DB::Open(tavik::db::IndexDBPath(folder));
  if (!db) Die("open", db.error().message());
  std::mt19937 rng(20240601);
  for (int v = 0; v < kVideos; ++v) {
    tavik::db::Video video;
    video.ID = Sprintf("%064x", v + 1);
    video.Filepath = Sprintf("/bench/v%04d.mp4", v);
    video.Filename = tavik::path::Base(video.Filepath);
    if (auto r = (*db)->UpsertVideo(video); !r) Die("upsert", r.error().message());
    std::vector<tavik::db::Segment> segments(kSegmentsPerVideo);
    for (int i = 0; i < kSegmentsPerVideo; ++i) {
      segments[i].Start = 2.0 * i;
      segments[i].End = 2.0 * i + 2;
      segments[i].Text = Sentence(rng);
    }
    if (auto r = (*db)->ReplaceSegments(video.ID, segments); !r) Die("segments", r.error().message());
    std::vector<tavik::db::Shot> shots(kShotsPerVideo);
    for (int i = 0; i < kShotsPerVideo; ++i) {
      shots[i].Start = 10.0 * i;
      shots[i].End = 10.0 * i + 10;
      shots[i].GridImage = Sprintf("frames/%s/%04d.jpg", video.ID, i);
      shots[i].Description = Sentence(rng) + Sentence(rng);
    }
    if (auto r = (*db)->ReplaceShots(video.ID, shots); !r) Die("shots", r.error().message());
  }
  if (auto r = (*db)->Close(); !r) Die("close", r.error().message());
  if (auto r = tavik::WriteFile(done, "1"); !r) Die("mark", r.error().message());
}

// Each blank-separated term of `text` a quoted phrase, as SearchKeyword
// writes its full-text query.
std::string Phrases(std::string_view text) {
  std::string q;
  for (size_t i = 0; i <= text.size();) {
    const size_t end = std::min(text.find(' ', i), text.size());
    if (!q.empty()) q += ' ';
    q += "\"" + std::string(text.substr(i, end - i)) + "\"";
    i = end + 1;
  }
  return q;
}

// The statements SearchKeyword runs for one term, with their arguments.
struct RawQuery {
  std::string segment_sql, shot_sql, arg;
};

RawQuery RawFor(std::string_view term, bool indexed) {
  if (indexed) {
    return {"SELECT s.id, s.video_id, v.filename, v.filepath, s.start, s.end, s.text "
            "FROM segments_fts JOIN segments s ON s.id = segments_fts.rowid "
            "JOIN videos v ON v.id = s.video_id "
            "WHERE segments_fts MATCH ? ORDER BY segments_fts.rank LIMIT ?",
            "SELECT h.id, h.video_id, v.filename, v.filepath, h.start, h.end, h.description "
            "FROM shots_fts JOIN shots h ON h.id = shots_fts.rowid "
            "JOIN videos v ON v.id = h.video_id "
            "WHERE shots_fts MATCH ? ORDER BY shots_fts.rank LIMIT ?",
            Phrases(term)};
  }
  return {"SELECT s.id, s.video_id, v.filename, v.filepath, s.start, s.end, s.text "
          "FROM segments s JOIN videos v ON v.id = s.video_id "
          "WHERE s.text LIKE ? ESCAPE '\\' ORDER BY s.video_id, s.start LIMIT ?",
          "SELECT h.id, h.video_id, v.filename, v.filepath, h.start, h.end, h.description "
          "FROM shots h JOIN videos v ON v.id = h.video_id "
          "WHERE h.description LIKE ? ESCAPE '\\' ORDER BY h.video_id, h.start LIMIT ?",
          "%" + std::string(term) + "%"};
}

// A hit's every field, doubles to the last bit.
std::string HitLine(std::string_view type, int64_t id, std::string_view video,
                    std::string_view filename, std::string_view filepath, double start, double end,
                    std::string_view text) {
  char times[64];
  std::snprintf(times, sizeof times, "%a|%a", start, end);
  return Sprintf("%s|%d|%s|%s|%s|%s|%s", type, id, video, filename, filepath, times, text);
}

// One prepared statement on the raw connection, reused as SearchKeyword
// reuses its cached ones.
class RawStatement {
 public:
  RawStatement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
      Die("prepare", sqlite3_errmsg(db));
    }
  }
  ~RawStatement() { sqlite3_finalize(st_); }
  // Every row as one line of all its columns, in order.
  std::vector<std::string> Rows(const std::string& arg, std::string_view type) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st_, 2, kLimit);
    std::vector<std::string> rows;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      auto text = [&](int c) { return reinterpret_cast<const char*>(sqlite3_column_text(st_, c)); };
      rows.push_back(HitLine(type, sqlite3_column_int64(st_, 0), text(1), text(2), text(3),
                             sqlite3_column_double(st_, 4), sqlite3_column_double(st_, 5),
                             text(6)));
    }
    return rows;
  }
  // Rows read, each column copied out as the layer copies it.
  size_t Run(const std::string& arg) {
    sqlite3_reset(st_);
    sqlite3_bind_text(st_, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st_, 2, kLimit);
    size_t rows = 0;
    std::string sink;
    while (sqlite3_step(st_) == SQLITE_ROW) {
      for (int c : {1, 2, 3, 6}) {
        sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(st_, c)),
                    sqlite3_column_bytes(st_, c));
      }
      (void)sqlite3_column_int64(st_, 0);
      (void)sqlite3_column_double(st_, 4);
      (void)sqlite3_column_double(st_, 5);
      ++rows;
    }
    return rows;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// Rows of both full-text tables that match `fts_query`.
int64_t MatchCount(sqlite3* db, const std::string& fts_query) {
  int64_t total = 0;
  for (const char* sql : {"SELECT count(*) FROM segments_fts WHERE segments_fts MATCH ?",
                          "SELECT count(*) FROM shots_fts WHERE shots_fts MATCH ?"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die("prepare", sqlite3_errmsg(db));
    sqlite3_bind_text(st, 1, fts_query.data(), static_cast<int>(fts_query.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) total += sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  return total;
}

// Milliseconds per call of `f`, over as many calls as fill 20 ms, so that
// sub-millisecond queries are not lost in the clock's noise.
template <typename F>
double Millis(F&& f) {
  const auto start = Clock::now();
  int calls = 0;
  std::chrono::duration<double, std::milli> elapsed{};
  do {
    f();
    ++calls;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 20);
  return elapsed.count() / calls;
}

}  // namespace

int main() {
  const std::string folder = CatalogueFolder();
  EnsureCatalogue(folder);
  const std::string file = tavik::db::IndexDBPath(folder);
  auto db = tavik::db::DB::Open(file);
  if (!db) Die("open", db.error().message());
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Die("sqlite3_open_v2", sqlite3_errmsg(raw));
  }

  struct Query {
    std::string_view text;
    int chars;
  };
  // Common and rare terms of each length; "囧" and "zq" occur nowhere, so
  // their substring scans read every row, nor does "zebra". Several terms
  // (their shortest given) must all occur; "brown." ends a sentence; the
  // last is in a handful of rows.
  const Query queries[] = {{"天", 1},      {"k", 1},   {"囧", 1},     {"天气", 2},
                           {"on", 2},      {"zq", 2},  {"自行车", 3}, {"the", 3},
                           {"kit", 3},     {"今天天气很好", 6},       {"garden", 6},
                           {"zebra", 5},   {"brown.", 6},             {"the park", 3},
                           {"kitchen market number", 6}, {"冬天秋天冬天", 6}};
  std::printf("%-22s %5s %9s %9s %7s %5s %9s %s\n", "query", "chars", "ours ms", "raw ms", "ratio",
              "hits", "matches", "same hits");
  bool ok = true;
  for (const Query& q : queries) {
    const bool indexed = q.chars >= 3;
    const RawQuery sql = RawFor(q.text, indexed);
    RawStatement seg(raw, sql.segment_sql), shot(raw, sql.shot_sql);
    size_t hits = 0;
    auto ours = [&] {
      auto r = (*db)->SearchKeyword(q.text, kLimit);
      if (!r) Die("SearchKeyword", r.error().message());
      hits = r->size();
    };
    auto theirs = [&] { (void)(seg.Run(sql.arg) + shot.Run(sql.arg)); };
    ours();  // warm the page cache and both statement caches
    theirs();
    std::vector<double> ours_ms, raw_ms;
    for (int i = 0; i < kRuns; ++i) {
      ours_ms.push_back(Millis(ours));
      raw_ms.push_back(Millis(theirs));
    }
    const double a = Median(ours_ms), b = Median(raw_ms);
    // The hits must be those of the raw statements, merged segment, shot,
    // segment, ... as the layer merges them.
    bool same = true;
    if (indexed) {
      auto r = (*db)->SearchKeyword(q.text, kLimit);
      if (!r) Die("SearchKeyword", r.error().message());
      const std::vector<std::string> segs = seg.Rows(sql.arg, "segment"),
                                     shots = shot.Rows(sql.arg, "shot");
      std::vector<std::string> want;
      for (size_t i = 0, j = 0; static_cast<int64_t>(want.size()) < kLimit &&
                                (i < segs.size() || j < shots.size());) {
        if (i < segs.size()) want.push_back(segs[i++]);
        if (static_cast<int64_t>(want.size()) < kLimit && j < shots.size()) want.push_back(shots[j++]);
      }
      std::vector<std::string> got;
      for (const tavik::db::Hit& h : *r) {
        got.push_back(HitLine(h.Type, h.ID, h.VideoID, h.Filename, h.Filepath, h.Start, h.End, h.Text));
      }
      same = got == want;
    }
    const std::string label = Sprintf("%q (%s)", q.text, indexed ? "fts" : "like");
    // Ranking reads every match, so an indexed query's time follows this.
    const std::string matches = indexed ? Sprintf("%d", MatchCount(raw, sql.arg)) : "-";
    std::printf("%-22s %5d %9.2f %9.2f %6.2fx %5zu %9s %s\n", label.c_str(), q.chars, a, b, a / b,
                hits, matches.c_str(), indexed ? (same ? "yes" : "NO") : "-");
    if (a / b > 1.2) ok = false;
    if (indexed && a >= 50) ok = false;
    if (!same) ok = false;
    if (q.text == "the" && a >= 100) ok = false;
  }
  {
    // A fresh handle's first common-word search also reads every document
    // size into memory, once.
    auto fresh = tavik::db::DB::Open(file);
    if (!fresh) Die("open", fresh.error().message());
    const auto start = Clock::now();
    if (auto r = (*fresh)->SearchKeyword("the", kLimit); !r) Die("SearchKeyword", r.error().message());
    const std::chrono::duration<double, std::milli> first = Clock::now() - start;
    std::printf("first \"the\" on a fresh handle (sizes loaded): %.2f ms\n", first.count());
  }
  std::printf(
      "goals (ours/raw <= 1.2x; 3+ characters under 50 ms, \"the\" under 100 ms; the same hits as "
      "the raw statements): %s\n",
      ok ? "met" : "NOT met");
  sqlite3_close(raw);
  return 0;
}
