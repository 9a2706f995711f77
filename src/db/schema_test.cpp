/*
 * Checks the layout of a new catalogue, the upgrade from older versions, the limit on raising the
 * embedding version, and recovery from a killed migration. Most tests let DB::Open create or
 * migrate a file and then inspect it over a separate raw connection, so they see what is stored
 * and not what DB reports. The new layout is compared with literal lists; files of versions 1 to 3
 * are compared with a new file through the text Layout() produces. Timing runs on a simulated
 * clock, and the kill test uses a child process.
 */
#include "db/internal/schema.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/simulated_clock.h"
#include "db/db.h"
#include "db/legacy_fixture.h"
#include "db/test_support.h"
#include "platform/sqlite/transaction.h"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::Must;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

// Rows of a PRAGMA, each row's columns joined with "|".
std::vector<std::string> PragmaRows(sqlite::Connection& conn, const std::string& sql) {
  // Rows keep the order of the query, so callers add ORDER BY where SQLite does not promise one. A
  // default arrives as SQL text: an empty-string default reads '' with its quotes, and a column
  // without a default reads NULL.
  sqlite::Statement st = Must(conn.Prepare(sql));
  std::vector<std::string> rows;
  while (Must(st.Step())) {
    std::string row;
    for (int c = 0; c < st.ColumnCount(); ++c) {
      if (c > 0) row += "|";
      row += st.IsNull(c) ? "NULL" : st.ColumnText(c);
    }
    rows.push_back(row);
  }
  return rows;
}

// Leaves out SQLite's own objects and the FTS5 shadow tables. In LIKE an underscore stands for
// exactly one character, so '%_fts_%' drops segments_fts_data but keeps segments_fts, which has
// nothing after "fts". The set sorts the names, which makes results comparable whatever the order
// of creation.
std::set<std::string> Names(sqlite::Connection& conn, std::string_view type) {
  sqlite::Statement st = Must(conn.Prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE '%_fts_%'"));
  Must(st.Bind(1, type));
  std::set<std::string> names;
  while (Must(st.Step())) names.insert(st.ColumnText(0));
  return names;
}

// Everything of the file's schema a catalogue relies on: columns with type,
// NOT NULL, default and key position; foreign keys; indexes with their
// columns; triggers with their text.
std::string Layout(sqlite::Connection& conn) {
  std::string out;
  for (const std::string& table : Names(conn, "table")) {
    out += "table " + table + "\n";
    // Columns come in table order, so a column that a migration puts in another position shows up
    // as a difference.
    for (auto& r : PragmaRows(conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) out += "  " + r + "\n";
    for (auto& r : PragmaRows(conn, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')")) out += "  fk " + r + "\n";
    for (auto& r : PragmaRows(conn, "SELECT name, \"unique\" FROM pragma_index_list('" + table + "') ORDER BY name")) {
      // The row reads name|unique, so the text before the first bar is the index name.
      const std::string index = r.substr(0, r.find('|'));
      out += "  index " + r;
      for (auto& c : PragmaRows(conn, "SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno")) out += " " + c;
      out += "\n";
    }
  }
  // Triggers are compared by their full text, so even different spacing counts. The SQL of tables
  // is not included, which leaves CHECK constraints out of the comparison;
  // VideoIDsMustBeLowercaseContentHashes tests the one on videos.id.
  sqlite::Statement st = Must(conn.Prepare("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' ORDER BY name"));
  while (Must(st.Step())) out += "trigger " + st.ColumnText(0) + " " + st.ColumnText(1) + "\n";
  return out;
}

// The expected layout is written out here instead of being taken from the scripts, so a new schema
// version needs its changes entered by hand. A new file runs through steps 3 to 8, which makes
// this a test of the whole chain.
TEST(SchemaTest, NewCatalogueHasTheVersion8Layout) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  // The opened DB is a temporary that is gone at the end of this statement, before the raw
  // connection is made.
  Must(DB::Open(file));
  auto raw = testing::Raw(file);
  EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), 8);
  EXPECT_EQ(Names(raw, "table"),
            (std::set<std::string>{"embeddings", "frames", "kv", "segments", "segments_fts", "shots",
                                   "shots_fts", "sources", "video_paths", "videos"}));
  EXPECT_EQ(Names(raw, "trigger"), (std::set<std::string>{"segments_ad", "segments_ai", "segments_au",
                                                           "shots_ad", "shots_ai", "shots_au"}));
  std::set<std::string> named;
  for (const std::string& index : Names(raw, "index")) {
    if (!index.starts_with("sqlite_autoindex")) named.insert(index);
  }
  EXPECT_EQ(named, (std::set<std::string>{"idx_embeddings_model", "idx_embeddings_video",
                                          "idx_frames_video", "idx_segments_video",
                                          "idx_shots_video", "idx_video_paths_video"}));

  // name|type|notnull|default|primary-key position, as the file format lays them out.
  const std::map<std::string, std::vector<std::string>> columns = {
      {"videos",
       {"id|TEXT|1|NULL|1", "filepath|TEXT|1|NULL|0", "filename|TEXT|1|NULL|0",
        "size_bytes|INTEGER|1|0|0", "mtime|INTEGER|1|0|0", "duration|REAL|1|0|0",
        "width|INTEGER|1|0|0", "height|INTEGER|1|0|0", "status|TEXT|1|'pending'|0",
        "error|TEXT|1|''|0", "meta|TEXT|1|'{}'|0",
        "indexed_at|TEXT|1|datetime('now', 'localtime')|0"}},
      {"video_paths",
       {"filepath|TEXT|1|NULL|1", "video_id|TEXT|1|NULL|0", "filename|TEXT|1|NULL|0",
        "size_bytes|INTEGER|1|0|0", "mtime|INTEGER|1|0|0"}},
      {"segments",
       {"id|INTEGER|0|NULL|1", "video_id|TEXT|1|NULL|0", "start|REAL|1|NULL|0",
        "end|REAL|1|NULL|0", "text|TEXT|1|NULL|0"}},
      {"shots",
       {"id|INTEGER|0|NULL|1", "video_id|TEXT|1|NULL|0", "start|REAL|1|NULL|0",
        "end|REAL|1|NULL|0", "grid_image|TEXT|1|NULL|0", "description|TEXT|1|''|0"}},
      {"embeddings",
       {"kind|TEXT|1|NULL|1", "item_id|INTEGER|1|NULL|2", "chunk|INTEGER|1|0|3",
        "video_id|TEXT|1|NULL|0", "model|TEXT|1|NULL|4", "dim|INTEGER|1|NULL|0",
        "vec|BLOB|1|NULL|0"}},
      {"kv", {"k|TEXT|0|NULL|1", "v|TEXT|1|NULL|0"}},
      {"frames",
       {"id|INTEGER|0|NULL|1", "video_id|TEXT|1|NULL|0", "seq|INTEGER|1|NULL|0",
        "ts|REAL|1|NULL|0"}},
      {"sources",
       {"video_id|TEXT|0|NULL|1", "status|TEXT|1|'pending'|0", "engine|TEXT|1|''|0",
        "error|TEXT|1|''|0", "path|TEXT|1|''|0",
        "updated_at|TEXT|1|datetime('now', 'localtime')|0", "title|TEXT|1|''|0"}},
  };
  // The last field is the 1-based place in the primary key, 0 for a column outside it: in
  // embeddings, model is the fifth column but fourth in the key. In sources, title comes last
  // because ALTER TABLE appends it.
  for (const auto& [table, want] : columns) {
    EXPECT_EQ(PragmaRows(raw, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"), want) << table;
  }
  const std::map<std::string, std::vector<std::string>> foreign_keys = {
      {"videos", {}},
      {"video_paths", {"video_id|videos|id|CASCADE"}},
      {"segments", {"video_id|videos|id|CASCADE"}},
      {"shots", {"video_id|videos|id|CASCADE"}},
      {"sources", {"video_id|videos|id|CASCADE"}},
      {"embeddings", {}},
      {"frames", {}},
      {"kv", {}},
  };
  // An empty list is a check too: embeddings, frames and kv must have no foreign key, so no
  // cascade reaches them.
  for (const auto& [table, want] : foreign_keys) {
    EXPECT_EQ(PragmaRows(raw, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" + table + "')"), want) << table;
  }
  const std::map<std::string, std::vector<std::string>> index_columns = {
      {"idx_video_paths_video", {"video_id"}}, {"idx_segments_video", {"video_id", "start"}},
      {"idx_shots_video", {"video_id", "start"}}, {"idx_embeddings_model", {"model", "video_id"}},
      {"idx_embeddings_video", {"video_id", "kind"}}, {"idx_frames_video", {"video_id"}},
  };
  // The order of the columns is part of the check, since an index serves searches on its leading
  // columns.
  for (const auto& [index, want] : index_columns) {
    EXPECT_EQ(PragmaRows(raw, "SELECT name FROM pragma_index_info('" + index + "') ORDER BY seqno"), want) << index;
  }
  // SQLite names the index behind a UNIQUE constraint itself, so it is found by its origin 'u' and
  // not by name.
  EXPECT_EQ(PragmaRows(raw, "SELECT \"unique\", (SELECT group_concat(name) FROM pragma_index_info(l.name)) "
                            "FROM pragma_index_list('frames') l WHERE origin = 'u'"),
            std::vector<std::string>{"1|video_id,seq"});

  // A new catalogue passed through the vector rebuild, which stepped the version.
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "1");
  const int64_t at = std::stoll(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version_at'"));
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // DB::Open takes the moment from the real clock, so the test allows a minute's difference for a
  // slow run.
  EXPECT_LE(std::abs(now - at), 60);
}

// The CHECK on videos.id has to reject a wrong length, an uppercase digit and a letter beyond f.
// It is tested through plain inserts, so the database itself must refuse the row.
TEST(SchemaTest, VideoIDsMustBeLowercaseContentHashes) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  Must(DB::Open(file));
  auto raw = testing::Raw(file);
  struct Case {
    std::string id;
    bool accepted;
  };
  // The two cases built from 63 characters plus one have the right length, so just the character
  // test can refuse them.
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, '0') + "g", false},
      {"", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sqlite::Statement st = Must(raw.Prepare("INSERT INTO videos (id, filepath, filename) VALUES (?1, ?2, 'x')"));
    // Each case gets its own path because filepath is UNIQUE; a repeated one could fail the insert
    // for the wrong reason.
    Must(st.BindAll(c.id, Sprintf("/v/%d", n++)));
    auto r = st.Run();
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message());
  }
}

// The FTS tables keep no copy of the text, they point at segments and shots. Only the triggers
// keep them in step, so the test goes through insert, update and delete.
TEST(SchemaTest, FullTextIndexesFollowTheirTables) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  Must(DB::Open(file));
  auto raw = testing::Raw(file);
  // Any 64 lowercase hex digits satisfy the CHECK on the id; no real file is needed.
  const std::string id(64, 'e');
  Must(raw.Exec("INSERT INTO videos (id, filepath, filename) VALUES ('" + id + "', '/v/a', 'a')"));
  Must(raw.Exec("INSERT INTO segments (id, video_id, start, \"end\", text) VALUES (1, '" + id + "', 0, 1, '今天天气很好')"));
  Must(raw.Exec("INSERT INTO shots (id, video_id, start, \"end\", grid_image, description) VALUES (1, '" + id + "', 0, 5, 'g', 'a red balloon')"));
  // Table names cannot be bound as parameters, so they are formatted in, while the pattern is
  // bound. The inner quotes make the pattern a phrase, which needs at least three characters to
  // form a trigram.
  auto hits = [&](std::string_view table, std::string_view pattern) {
    sqlite::Statement st = Must(raw.Prepare(Sprintf("SELECT count(*) FROM %s WHERE %s MATCH ?1", table, table)));
    Must(st.Bind(1, pattern));
    Must(st.Step());
    return st.ColumnInt64(0);
  };
  // Trigram tokens: any run of three characters matches inside a word.
  EXPECT_EQ(hits("segments_fts", "\"天气很\""), 1);
  // The phrase becomes the trigrams "all" and "llo", which follow each other inside "balloon".
  EXPECT_EQ(hits("shots_fts", "\"allo\""), 1);
  Must(raw.Exec("UPDATE segments SET text = '明天下雨' WHERE id = 1"));
  Must(raw.Exec("UPDATE shots SET description = 'a blue kite' WHERE id = 1"));
  // The update trigger takes the old text out of the index before adding the new. Without that
  // first half the old words would still match.
  EXPECT_EQ(hits("segments_fts", "\"天气很\""), 0);
  EXPECT_EQ(hits("segments_fts", "\"天下雨\""), 1);
  EXPECT_EQ(hits("shots_fts", "\"allo\""), 0);
  EXPECT_EQ(hits("shots_fts", "\"kite\""), 1);
  // Only videos is named here. The rows of segments and shots go by the cascade, and those deletes
  // fire the delete triggers that clear the indexes.
  Must(raw.Exec("DELETE FROM videos"));
  EXPECT_EQ(hits("segments_fts", "\"天下雨\""), 0);
  EXPECT_EQ(hits("shots_fts", "\"kite\""), 0);
}

// The SHA-256 of the file, WAL folded in first so it is one file.
std::string Snapshot(const std::string& file) {
  {
    // The inner block closes the connection before the file is read.
    auto raw = testing::Raw(file);
    Must(raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  return Sha256Hex(Must(ReadFile(file)));
}

// 9 is the first version above the latest, 100 is far beyond it, and -1 covers a value below any
// real version.
TEST(SchemaTest, NewerOrNegativeVersionIsRefusedAndLeftAlone) {
  for (int version : {9, 100, -1}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string file = IndexDBPath(dir.path());
    Must(DB::Open(file));
    {
      auto raw = testing::Raw(file);
      Must(raw.Exec(Sprintf("PRAGMA user_version=%d", version)));
    }
    // Taken after the version was changed, since that write alters the file as well.
    const std::string before = Snapshot(file);
    auto db = DB::Open(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), Sprintf("不支持索引库版本 %d，最高支持 8，请升级 Tavik", version));
    // An equal hash shows that the refused open wrote nothing into the database file, not even a
    // changed header.
    EXPECT_EQ(Snapshot(file), before);
  }
}

// A version-3 file: the first content-hash layout, before frames, source
// states, chunked vectors and the per-video vector index.
// `extra_sql` builds what later versions added.
void MakeV3(const std::string& file, std::string_view extra_sql = "", int version = 3) {
  // Callers may name a folder that does not exist yet, such as v3/, so it is created before SQLite
  // opens the file.
  Must(MakeDirs(path::Dir(file)));
  auto conn = Must(sqlite::Connection::Open(file));
  Must(conn.Exec(internal::schemaV3Script()));
  Must(conn.Exec(extra_sql));
  // The version decides which steps run on the next open: 3 runs steps 4 to 8, 6 just 7 and 8. It
  // has to agree with what `extra_sql` built, or a step would meet tables it does not expect.
  Must(conn.Exec(Sprintf("PRAGMA user_version=%d", version)));
}

// A new file supplies the expected text, so this test needs no change when a version is added. Its
// correctness rests on NewCatalogueHasTheVersion8Layout, which checks that layout against literal
// values.
TEST(SchemaTest, EveryOlderVersionEndsInTheSameLayout) {
  TempDir dir;
  const std::string fresh = dir / "fresh/index.db";
  Must(DB::Open(fresh));
  auto fresh_conn = testing::Raw(fresh);
  const std::string want = Layout(fresh_conn);

  const std::string v3 = dir / "v3/index.db";
  // Starts behind the legacy conversion, so it tests steps 4 to 8 alone.
  MakeV3(v3);
  Must(DB::Open(v3));
  auto v3_conn = testing::Raw(v3);
  EXPECT_EQ(Layout(v3_conn), want);

  // These two go through the conversion from integer ids in step 3 and then through the same later
  // steps.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string file = dir / Sprintf("v%d/index.db", version);
    testing::LegacyCatalogue(file, version).Close();
    auto db = Must(DB::Open(file));
    auto conn = testing::Raw(file);
    EXPECT_EQ(QueryInt(conn, "PRAGMA user_version"), 8);
    EXPECT_EQ(Layout(conn), want);
  }
}

// A version-6 file holding vectors without chunks and an old version step.
TEST(SchemaTest, Version6KeepsItsVectorsAsChunkZeroAndStepsTheVersion) {
  TempDir dir;
  const std::string file = IndexDBPath(dir.path());
  // The embeddings table comes from the version-3 script and has no chunk column yet; frames and
  // sources are added in their version-6 form, title included. Item 1 has vectors under two
  // models, which must remain two rows. The video ids 'x' and 'y' need no videos rows because
  // embeddings has no foreign key. The stored moment 1000 lies far in the past, so the five-second
  // limit does not hold back the raise.
  MakeV3(file, R"sql(
    CREATE TABLE frames (id INTEGER PRIMARY KEY AUTOINCREMENT, video_id TEXT NOT NULL,
                         seq INTEGER NOT NULL, ts REAL NOT NULL, UNIQUE (video_id, seq));
    CREATE TABLE sources (video_id TEXT PRIMARY KEY REFERENCES videos(id) ON DELETE CASCADE,
                          status TEXT NOT NULL DEFAULT 'pending', engine TEXT NOT NULL DEFAULT '',
                          error TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '',
                          updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
                          title TEXT NOT NULL DEFAULT '');
    INSERT INTO embeddings (kind, item_id, video_id, model, dim, vec) VALUES
      ('segment', 1, 'x', 'm1', 2, x'0000803f00000040'),
      ('segment', 1, 'x', 'm2', 1, x'0000803f'),
      ('grid', 7, 'y', 'm1', 1, x'00004040');
    INSERT INTO kv (k, v) VALUES ('embedding_version', '41'), ('embedding_version_at', '1000');
  )sql", 6);
  Must(DB::Open(file));
  auto raw = testing::Raw(file);
  // Sorting by kind and model fixes the order, with grid before segment. Each row must show chunk
  // 0 and unchanged vector bytes.
  EXPECT_EQ(PragmaRows(raw, "SELECT kind, item_id, chunk, video_id, model, dim, hex(vec) FROM embeddings ORDER BY kind, model"),
            (std::vector<std::string>{"grid|7|0|y|m1|1|00004040",
                                      "segment|1|0|x|m1|2|0000803F00000040",
                                      "segment|1|0|x|m2|1|0000803F"}));
  // Step 7 raises the counter once, from 41 to 42. The new moment comes from the real clock, so
  // the next check asks only that it is no longer 1000.
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "42");
  EXPECT_NE(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version_at'"), "1000");
}

// One raising of the embedding version, seen from the kv table.
struct BumpCase {
  std::string name;
  std::optional<std::string> version, at;  // stored before; none: no row
  double now;                              // seconds since the epoch
  std::string want_version, want_at;
};

// Each case stores a state in kv, makes one call at a set time and compares both rows afterwards.
// Where the call is held back, neither row may change.
TEST(BumpEmbeddingVersionTest, RaisesAtMostOncePerFiveSeconds) {
  // With 1000 stored, the gaps at 1000.9 and 1004.99 are 0.9 and 4.99 seconds, so version 3 stays;
  // at 1005.0 the gap is exactly 5 and it becomes 4. A stored 5000 seen at 1000 gives -4000, which
  // is outside the range and raises. The moment is then rewritten as 1000, so the clock and the
  // stored value agree again.
  const BumpCase cases[] = {
      {"first ever", std::nullopt, std::nullopt, 1000.25, "1", "1000"},
      {"just after", "3", "1000", 1000.9, "3", "1000"},
      {"4.99 s after", "3", "1000", 1004.99, "3", "1000"},
      {"5 s after", "3", "1000", 1005.0, "4", "1005"},
      {"long after", "3", "1000", 9000.5, "4", "9000"},
      {"moment in the future counts as elapsed", "3", "5000", 1000.0, "4", "1000"},
      {"unreadable moment never suppresses", "3", "soon", 1000.0, "4", "1000"},
      {"moment without version", std::nullopt, "10", 1000.0, "1", "1000"},
      {"version with leading digits", "12abc", "10", 1000.0, "13", "1000"},
      {"version without digits", "abc", "10", 1000.0, "1", "1000"},
  };
  for (const BumpCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = IndexDBPath(dir.path());
    Must(DB::Open(file));
    auto conn = testing::Raw(file);
    // Creating the catalogue has already raised the counter to 1 with a moment from the real
    // clock, so kv is emptied before the case sets its own state.
    Must(conn.Exec("DELETE FROM kv"));
    if (c.version) Must(conn.Exec("INSERT INTO kv VALUES ('embedding_version', '" + *c.version + "')"));
    if (c.at) Must(conn.Exec("INSERT INTO kv VALUES ('embedding_version_at', '" + *c.at + "')"));
    // The conversion goes through a floating-point duration to keep the fraction: 1004.99 cut to
    // 1004 would no longer test the edge just below five seconds.
    const SimulatedClock clock(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(c.now))));
    {
      // bumpEmbeddingVersion relies on its caller's transaction, so one is opened here on the same
      // connection. Both writes become visible together at the commit.
      auto tx = Must(sqlite::Transaction::Begin(conn, sqlite::TxKind::kImmediate));
      internal::Tx unit(conn, clock);
      Must(internal::bumpEmbeddingVersion(unit));
      Must(tx.Commit());
    }
    EXPECT_EQ(QueryText(conn, "SELECT v FROM kv WHERE k = 'embedding_version'"), c.want_version);
    // A call that is held back must not renew the moment. If it did, calls coming each second
    // would put off the next raise for as long as they went on.
    EXPECT_EQ(QueryText(conn, "SELECT v FROM kv WHERE k = 'embedding_version_at'"), c.want_at);
  }
}

// A migration killed inside its transaction leaves the old version; the
// next open migrates from there.
TEST(MigrationKillTest, KilledHalfWayLeavesTheOldVersionAndReopens) {
  TempDir dir;
  const std::string video = testing::VideoFile(dir, "clip.mp4", 1);
  struct Case {
    std::string name;
    int legacy_version;  // 0: a new file
    int stop_at;
  };
  // `stop_at` is the step after which the child halts. Stopping a new file at 6 leaves steps 3 to
  // 6 done but not committed; stopping version 2 at 3 or 5 does the same right after the
  // conversion and after two further steps.
  const Case cases[] = {
      {"new file, before the vector rebuild", 0, 6},
      {"version 2, after the conversion", 2, 3},
      {"version 2, after the frames table", 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / (c.name + "/index.db");
    // The fixture goes out of scope at the end of this block, before the child opens the file. The
    // segment gives the conversion a row that depends on the video's old integer id.
    if (c.legacy_version > 0) {
      testing::LegacyCatalogue legacy(file, c.legacy_version);
      const int64_t old = legacy.VideoOf(video);
      legacy.Segment(old, "你好世界");
    }
    {
      // The child is killed after its 'x' has arrived. Without that wait the kill could land
      // before the migration had begun, and the checks below would pass without testing anything.
      // A killed process cannot roll back, so SQLite has to discard the unfinished transaction
      // when the file is next opened.
      testing::Child child({"hang", file, std::to_string(c.stop_at)});
      ASSERT_EQ(child.Read(), 'x');
      child.Kill();
    }
    {
      auto raw = testing::Raw(file);
      // `legacy_version` is also the expected version: 0 for a new file, which is what SQLite
      // reports for an empty database.
      EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), c.legacy_version);
      if (c.legacy_version > 0) {
        // The conversion turns this column into TEXT, so INTEGER shows that its work was undone as
        // well, not just the version number.
        EXPECT_EQ(QueryText(raw, "SELECT type FROM pragma_table_info('videos') WHERE name = 'id'"), "INTEGER");
        EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM segments"), 1);
      } else {
        // No table may remain, although the child had already created the version-3 layout and
        // more.
        EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM sqlite_master"), 0);
      }
    }
    // This open repeats the migration from the old version and must reach the end despite the
    // earlier attempt.
    auto db = Must(DB::Open(file));
    auto raw = testing::Raw(file);
    EXPECT_EQ(QueryInt(raw, "PRAGMA user_version"), 8);
    if (c.legacy_version > 0) {
      auto videos = Must(db->ListVideos());
      ASSERT_EQ(videos.size(), 1u);
      // The integer id has been replaced by the SHA-256 of the video file's content, which the
      // test computes on its own for comparison.
      EXPECT_EQ(videos[0].ID, testing::Sha256sum(video));
      EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM segments"), 1);
    }
  }
}

}  // namespace
}  // namespace tavik::db
