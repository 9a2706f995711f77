// The admin video list and asset catalogue, through the admin route table
// (router, access check, compressor, handler, JSON encoding) in process.
//
// 1. GET /api/videos over one folder of 10,000 videos: the full list, the
//    304 revalidation with the list's validator, and the three catalogue
//    reads the list makes, as raw SQL on the same file (videos in id order,
//    segment and shot counts per video, the source records). Goals: full
//    list <= 2x the raw SQL; 304 at least 10x faster than the full list.
// 2. GET /api/assets over 500 source files: the first request after start
//    (every file parsed) against a repeated one (all cached). Goal: the
//    repeated request at least 20x faster.
//
// Not a Google Benchmark program: the figures are medians of one run each,
// printed with their ratios.
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "bench/support/measure.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/server.h"
#include "tests/support/programs.h"

namespace {

using tavik::benchsupport::Die;
using tavik::benchsupport::Must;
using tavik::benchsupport::Median;
using tavik::benchsupport::Ms;

using Clock = std::chrono::steady_clock;
using tavik::Sprintf;

// Each part fills a scratch folder through its own database handle, closes that handle, then
// starts a server, attaches the folder and times requests handed straight to the admin handler.
// Call builds a request for a target and returns the status, validator and byte count gathered by
// a Recorder, so no socket or client is in the figures. The loops check these replies and end the
// program on a wrong one, which keeps a failed request out of the medians. The list part also
// times SQL on a second connection to the same file, and the assets part starts a new server for
// each first request.
constexpr int kVideos = 10000;
constexpr int kSourceFiles = 500;
// Counted rounds of the list part. The assets part splits the same number over its starts: 15 / 5
// gives 3 repeated requests per server, 15 in all.
constexpr int kRuns = 15;
constexpr int kColdRuns = 5;
// Used both as the configured address and as the Host header of each request, so the two agree.
// Nothing in this program listens on it.
constexpr std::string_view kAddr = "127.0.0.1:7788";

// Stands in for the connection: it keeps the headers and the status but only the length of the
// body. The status sticks once set, so each request needs a Recorder of its own.
class Recorder final : public tavik::http::ResponseWriter {
 public:
  tavik::http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins and later ones are ignored; 0 means that none has been sent yet.
    if (status_ == 0) status_ = status;
  }
  // Counts what a socket would take: the service streams its replies.
  tavik::Result<void> Write(std::string_view data) override {
    // A body written with no status before it counts as a 200, the usual rule for HTTP response
    // writers.
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    return {};
  }
  // Write holds nothing back, so there is nothing to push out and this reports success.
  tavik::Result<void> Flush() override { return {}; }
  int status() const override { return status_; }
  size_t bytes = 0;

 private:
  tavik::http::Headers headers_;
  // Stays 0 when a handler writes nothing at all, which the callers' checks for 200 or 304 then
  // catch.
  int status_ = 0;
};

// Percent-encodes a path for use as a query value, byte by byte, so a character of several UTF-8
// bytes gives several escapes: 你 becomes %E4%BD%A0. Slashes stay as they are.
std::string Enc(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: std::isalnum is undefined for negative values other than EOF, and
  // the shift below has to give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then the low half: a space is 0x20, so 2 and 0 give %20.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What the benches check of a response. The etag is a copy, since the Recorder it came from is
// gone once Call returns.
struct Reply {
  int status = 0;
  std::string etag;
  size_t bytes = 0;
};

// Runs one GET to its end on the calling thread. The results are read as soon as the handler
// returns, so the handler must have written its whole reply by then.
Reply Call(const tavik::http::Handler& admin, const std::string& target, std::string_view if_none_match = "") {
  tavik::http::RequestInit init;
  init.method = "GET";
  init.target = target;
  init.remote_addr = "127.0.0.1:50000";
  init.headers.Set("Host", kAddr);
  // An empty validator sends no header at all, which makes the request an unconditional one.
  if (!if_none_match.empty()) init.headers.Set("If-None-Match", if_none_match);
  auto req = Must(tavik::http::Request::Make(std::move(init), std::make_unique<tavik::http::StringBody>("")),
                  "request");
  Recorder w;
  admin(w, *req);
  return {w.status(), std::string(w.header().Get("ETag")), w.bytes};
}

// Each call gives a separate server with its three model backends switched off. BenchAssets relies
// on a new server having parsed no source file yet.
std::unique_ptr<tavik::server::Server> NewServer() {
  tavik::config::Config cfg;
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  cfg.MultimodalBackend = "off";
  cfg.Addr = std::string(kAddr);
  return tavik::server::Server::New(cfg, {});
}

// Videos with a segment and a shot every tenth, a source record every
// third, written through a handle of the bench's own.
void FillVideos(const std::string& folder) {
  auto catalogue = Must(tavik::db::DB::Open(tavik::db::IndexDBPath(folder)), "open");
  for (int i = 0; i < kVideos; ++i) {
    tavik::db::Video v;
    // The number is zero-padded to 64 hex digits, so the text order of the ids is the order of
    // insertion.
    v.ID = Sprintf("%064x", i + 1);
    v.Filepath = Sprintf("%s/clips/v%05d.mp4", folder, i);
    // Names run against the ids: the first video is v10000.mp4 and the last v00001.mp4. An order
    // by name is therefore the reverse of the order by id.
    v.Filename = Sprintf("v%05d.mp4", kVideos - i);
    v.SizeBytes = 1000000 + i;
    // Cycles through 60 values, from 30.5 to 89.5 seconds.
    v.Duration = 30.5 + i % 60;
    v.Width = 1920;
    v.Height = 1080;
    v.Status = i % 50 == 0 ? "failed" : "done";
    Must(catalogue->UpsertVideo(v), "video");
    // 1,000 of the 10,000 videos get content: two segments and one shot each. The rest have no row
    // in either table and so are absent from the grouped counts.
    if (i % 10 == 0) {
      std::vector<tavik::db::Segment> segments = {{0, "", 0, 1, "你好"}, {0, "", 1, 2, "世界"}};
      Must(catalogue->ReplaceSegments(v.ID, segments), "segments");
      std::vector<tavik::db::Shot> shots = {{0, "", 0, 40, "frames/x/grid_001.jpg", ""}};
      Must(catalogue->ReplaceShots(v.ID, shots), "shots");
    }
    // Holds for i = 0, 3, ... 9999, which makes 3,334 records. Only the record is written here;
    // the file its path names is not created.
    if (i % 3 == 0) {
      tavik::db::Source s;
      s.VideoID = v.ID;
      s.Status = "done";
      s.Engine = "vision+text";
      s.Path = "sources/" + v.ID + ".vsx";
      Must(catalogue->UpsertSource(s), "source");
    }
  }
  // The handle is closed before the server attaches the folder, and a failing close ends the run.
  Must(catalogue->Close(), "close");
}

// Filled by position in RawReads, so the order of the members matters: strings first, then the
// integers, then the duration. This is not the order of the selected columns.
struct RawVideo {
  std::string id, filepath, filename, status, error, meta, indexed_at;
  int64_t size = 0, mtime = 0, width = 0, height = 0;
  double duration = 0;
};
struct RawSource {
  std::string status, engine, error, path, title, updated_at;
};

// Copies the column out, because SQLite's pointer is only good until the next step or finalize.
// NULL becomes an empty string, and taking the length from sqlite3_column_bytes keeps text with
// embedded zero bytes whole.
std::string Text(sqlite3_stmt* st, int col) {
  const unsigned char* p = sqlite3_column_text(st, col);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, col));
}

// The three reads of the list as plain SQL on one connection, each row
// copied out as the catalogue's own reads do.
size_t RawReads(sqlite3* db) {
  // Prepares the statement anew on every call, so the raw figure includes compiling the SQL as
  // well as stepping through the rows.
  const auto each = [db](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, 0, &st, nullptr) != SQLITE_OK) Die("prepare", sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  std::vector<RawVideo> videos;
  each("SELECT id, filepath, filename, size_bytes, mtime, duration, width, height, status, error, meta, indexed_at "
       "FROM videos ORDER BY id",
       [&](sqlite3_stmt* st) {
         // Column numbers follow the SELECT while their places follow RawVideo, so duration,
         // column 5, comes last. A change to either list has to be carried over here.
         videos.push_back(RawVideo{Text(st, 0), Text(st, 1), Text(st, 2), Text(st, 8), Text(st, 9), Text(st, 10),
                                   Text(st, 11), sqlite3_column_int64(st, 3), sqlite3_column_int64(st, 4),
                                   sqlite3_column_int64(st, 6), sqlite3_column_int64(st, 7),
                                   sqlite3_column_double(st, 5)});
       });
  // Keyed by video id, with an entry only for videos that have rows.
  std::map<std::string, int64_t> segments, shots;
  each("SELECT video_id, COUNT(*) FROM segments GROUP BY video_id",
       [&](sqlite3_stmt* st) { segments[Text(st, 0)] = sqlite3_column_int64(st, 1); });
  each("SELECT video_id, COUNT(*) FROM shots GROUP BY video_id",
       [&](sqlite3_stmt* st) { shots[Text(st, 0)] = sqlite3_column_int64(st, 1); });
  std::map<std::string, RawSource> sources;
  each("SELECT video_id, status, engine, error, path, title, updated_at FROM sources", [&](sqlite3_stmt* st) {
    sources[Text(st, 0)] = RawSource{Text(st, 1), Text(st, 2), Text(st, 3), Text(st, 4), Text(st, 5), Text(st, 6)};
  });
  // Gives the caller a total to check. For the catalogue above it is 10,000 + 1,000 + 1,000 +
  // 3,334 = 15,334.
  return videos.size() + segments.size() + shots.size() + sources.size();
}

// Times the full list, its revalidation and the raw SQL in turn within each round, so a slow spell
// of the machine tends to touch all three figures and not just one.
void BenchList(const std::string& folder) {
  std::printf("building a catalogue of %d videos in %s ...\n", kVideos, folder.c_str());
  FillVideos(folder);
  auto srv = NewServer();
  if (auto attached = srv->GetFolders().Attach(folder); attached.error) Die("attach", attached.error->message());
  const tavik::http::Handler admin = Must(srv->Admin().Handler(), "admin routes");
  const std::string target = "/api/videos?path=" + Enc(folder);

  sqlite3* raw = nullptr;
  // Opened read-only, so the raw side cannot change the file that the server has open.
  if (sqlite3_open_v2(tavik::db::IndexDBPath(folder).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Die("sqlite", "open");
  }
  // The page cache the catalogue gives each of its readers, so both sides
  // read the file alike.
  if (sqlite3_exec(raw, "PRAGMA cache_size=-8192", nullptr, nullptr, nullptr) != SQLITE_OK) Die("sqlite", "cache");
  std::vector<double> full, revalidated, sql;
  Reply last;
  // The first round warms the statements and page caches and is not counted.
  for (int run = -1; run < kRuns; ++run) {
    auto t0 = Clock::now();
    last = Call(admin, target);
    auto t1 = Clock::now();
    // The validator is required too, because the next request sends it back. Without it that
    // request would be an unconditional one and would time a second full list.
    if (last.status != 200 || last.etag.empty()) Die("list", Sprintf("status %d", last.status));
    if (run >= 0) full.push_back(Ms(t1 - t0));

    t0 = Clock::now();
    Reply again = Call(admin, target, last.etag);
    t1 = Clock::now();
    if (again.status != 304) Die("revalidation", Sprintf("status %d", again.status));
    if (run >= 0) revalidated.push_back(Ms(t1 - t0));

    t0 = Clock::now();
    const size_t rows = RawReads(raw);
    t1 = Clock::now();
    // At least one row per video must have come back, or the raw figure would be that of a shorter
    // read.
    if (rows < kVideos) Die("raw", "too few rows");
    if (run >= 0) sql.push_back(Ms(t1 - t0));
  }
  sqlite3_close(raw);
  // Where the time of the list goes: the validator's query and the
  // catalogue's own reads, through the folder's handle.
  std::vector<double> fingerprint, reads;
  {
    // catalogue below refers to what this result points at, so the result must outlive the timing
    // loop. The block ends its life before srv->Close().
    auto sources = Must(srv->GetFolders().For({folder}), "folders");
    const tavik::db::DB& catalogue = *sources[0].db;
    // Every round counts here, as the list requests above have already warmed this server.
    for (int run = 0; run < kRuns; ++run) {
      auto t0 = Clock::now();
      (void)Must(catalogue.VideosFingerprint(), "fingerprint");
      auto t1 = Clock::now();
      (void)Must(catalogue.ListVideos(), "ListVideos");
      (void)Must(catalogue.ContentCounts(), "ContentCounts");
      (void)Must(catalogue.SourcesByVideo(), "SourcesByVideo");
      auto t2 = Clock::now();
      fingerprint.push_back(Ms(t1 - t0));
      reads.push_back(Ms(t2 - t1));
    }
  }
  srv->Close();

  const double f = Median(full), v = Median(revalidated), s = Median(sql);
  std::printf("GET /api/videos, %d videos (%zu-byte reply), median of %d runs:\n", kVideos, last.bytes, kRuns);
  std::printf("  full list                                 %8.2f ms\n", f);
  std::printf("  304 revalidation                          %8.3f ms\n", v);
  std::printf("  raw SQL: videos, counts, source records   %8.2f ms\n", s);
  std::printf("  (in the list: VideosFingerprint %.2f ms, the catalogue's three reads %.2f ms)\n",
              Median(fingerprint), Median(reads));
  // The goals are only printed: a missed one does not change the exit status.
  std::printf("  full list / raw SQL %.2fx (goal <= 2x)\n", f / s);
  std::printf("  full list / 304 %.1fx (goal >= 10x)\n", f / v);
}

// A source file of four assets over twelve shots, each with a first and a
// last still on disk.
std::string SourceDoc(const std::string& id) {
  std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="素材" duration="120">
  <assets>
    <character id="host" name="主持人" reference="refs/host.jpg"><appearance>短发</appearance></character>
    <character id="guest" name="嘉宾"></character>
    <location id="stage" name="舞台"><description>大屏幕</description></location>
    <prop id="phone" name="手机"><description>银色</description></prop>
  </assets>
  <timeline>
)";
  // Three scenes of four shots, numbered through from 1 to 12. FillSources writes stills for the
  // same twelve numbers, so the two must change together.
  for (int scene = 0; scene < 3; ++scene) {
    doc += Sprintf("    <scene id=\"s%d\">\n", scene + 1);
    for (int k = 0; k < 4; ++k) {
      const int n = scene * 4 + k + 1;
      // Shots lie end to end, ten seconds each: the third shot of the second scene is n = 7 and
      // starts at 60. The twelfth ends at 120, the duration given in the document's head.
      doc += Sprintf(R"(      <shot id="sh%d" start="%d" duration="10"><action refs="host stage%s">动作</action>)", n,
                     (n - 1) * 10, k % 2 == 0 ? " phone" : "");
      doc += R"(<dialogue speaker="guest">你好</dialogue><dialogue speaker="narrator">旁白</dialogue>)";
      doc += Sprintf(R"(<anchor role="first" href="%s_anchors/sh%d_first.jpg"></anchor>)", id, n);
      // The last still is placed one second before the shot ends: 69 for shot 7, which runs from
      // 60 to 70.
      doc += Sprintf(R"(<anchor role="last" href="%s_anchors/sh%d_last.jpg" at="%d"></anchor></shot>)", id, n,
                     n * 10 - 1);
      doc += "\n";
    }
    doc += "    </scene>\n";
  }
  doc += "  </timeline>\n</vsx>\n";
  return doc;
}

// Writes the records, the source files and the images they refer to. Names must agree in three
// places: the record's path, the file on disk and the href values made by SourceDoc.
void FillSources(const std::string& folder) {
  auto catalogue = Must(tavik::db::DB::Open(tavik::db::IndexDBPath(folder)), "open");
  const std::string sources = folder + "/.tavik/sources";
  std::filesystem::create_directories(sources + "/refs");
  Must(tavik::WriteFile(sources + "/refs/host.jpg", "jpeg"), "reference");
  for (int i = 0; i < kSourceFiles; ++i) {
    tavik::db::Video v;
    v.ID = Sprintf("%064x", i + 1);
    v.Filepath = Sprintf("%s/v%04d.mp4", folder, i);
    v.Filename = Sprintf("v%04d.mp4", i);
    v.Status = "done";
    Must(catalogue->UpsertVideo(v), "video");
    tavik::db::Source s;
    s.VideoID = v.ID;
    s.Status = "done";
    // Relative to the folder's .tavik directory, where the file itself is written below.
    s.Path = "sources/" + v.ID + ".vsx";
    Must(catalogue->UpsertSource(s), "source");
    Must(tavik::WriteFile(sources + "/" + v.ID + ".vsx", SourceDoc(v.ID)), "source file");
    const std::string anchors = sources + "/" + v.ID + "_anchors";
    std::filesystem::create_directories(anchors);
    // Two stills for each of twelve shots, 24 per video and 12,000 in all. They hold a short text,
    // not image data.
    for (int n = 1; n <= 12; ++n) {
      Must(tavik::WriteFile(Sprintf("%s/sh%d_first.jpg", anchors, n), "jpeg"), "still");
      Must(tavik::WriteFile(Sprintf("%s/sh%d_last.jpg", anchors, n), "jpeg"), "still");
    }
  }
  Must(catalogue->Close(), "close");
}

void BenchAssets(const std::string& folder) {
  std::printf("writing %d source files in %s ...\n", kSourceFiles, folder.c_str());
  FillSources(folder);
  const std::string target = "/api/assets?folder=" + Enc(folder);
  std::vector<double> first, repeated;
  size_t bytes = 0;
  for (int cold = 0; cold < kColdRuns; ++cold) {
    // A new server per round makes the next request a first one again. The system's file cache is
    // not emptied, so only the server's own state starts cold.
    auto srv = NewServer();
    if (auto attached = srv->GetFolders().Attach(folder); attached.error) Die("attach", attached.error->message());
    const tavik::http::Handler admin = Must(srv->Admin().Handler(), "admin routes");
    // The clock starts after the folder is attached and the routes are built, so neither is part
    // of the first request's figure.
    auto t0 = Clock::now();
    Reply r = Call(admin, target);
    auto t1 = Clock::now();
    if (r.status != 200) Die("assets", Sprintf("status %d", r.status));
    // Exactly one parse per file shows that the first request found nothing cached.
    if (srv->Admin().AssetParsesForTesting() != kSourceFiles) Die("assets", "not every file was parsed");
    bytes = r.bytes;
    first.push_back(Ms(t1 - t0));
    for (int run = 0; run < kRuns / kColdRuns; ++run) {
      t0 = Clock::now();
      r = Call(admin, target);
      t1 = Clock::now();
      // Equal length is taken as the sign of an equal reply, since Call keeps no body to compare.
      if (r.status != 200 || r.bytes != bytes) Die("assets", "repeated reply differs");
      repeated.push_back(Ms(t1 - t0));
    }
    // The counter must still stand at 500 after the repeats, which shows that they were served
    // without parsing.
    if (srv->Admin().AssetParsesForTesting() != kSourceFiles) Die("assets", "a repeated request parsed again");
    srv->Close();
  }
  const double f = Median(first), r = Median(repeated);
  std::printf("GET /api/assets, %d source files (%zu-byte reply):\n", kSourceFiles, bytes);
  std::printf("  first request (median of %d starts)   %8.2f ms\n", kColdRuns, f);
  std::printf("  repeated request (median of %d)       %8.2f ms\n", int(repeated.size()), r);
  std::printf("  first / repeated %.1fx (goal >= 20x)\n", f / r);
}

}  // namespace

// With an argument "list" or "assets", only that part runs.
int main(int argc, char** argv) {
  // Any other word matches neither part, so nothing runs and the program still returns 0.
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "list") {
    // The directory object lives for this block only. The resolved path serves both the filling
    // and the request, so the two name the folder alike.
    tavik::testsupport::TempDir list_dir;
    BenchList(tavik::config::ResolvePath(list_dir.path()));
  }
  if (only.empty() || only == "assets") {
    tavik::testsupport::TempDir assets_dir;
    BenchAssets(tavik::config::ResolvePath(assets_dir.path()));
  }
  return 0;
}
