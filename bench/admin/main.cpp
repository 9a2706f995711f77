// Two figures of the admin API, each a ratio from one run:
//
// 1. GET /api/folders over 5 registered folders (by default 100,000 videos,
//    1,000,000 transcript segments and 1,000,000 vectors in all) through
//    the service's routes on loopback, against the same statistics SQL run
//    directly on the same files with the SQLite C API (goal <= 1.3x).
// 2. Requests/s of GET /api/overview through the whole wrapper chain (access
//    check, JSON compressor, handler) against the trivial JSON route of
//    bench_http, both driven by wrk when installed, else by bench_http's own
//    driver (goal >= 0.6x).
//
//   bench_admin [bin dir of bench_http]
//
// BENCH_ADMIN_VIDEOS, BENCH_ADMIN_SEGMENTS and BENCH_ADMIN_VECTORS set the
// totals (split over the 5 folders); BENCH_ADMIN_SECONDS the load time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "bench/support/measure.h"
#include "db/db.h"
#include "platform/http/client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/server.h"

extern char** environ;

namespace {

using tavik::benchsupport::Die;
using tavik::benchsupport::Must;
using tavik::benchsupport::Median;
using tavik::benchsupport::Ms;

using Clock = std::chrono::steady_clock;
using tavik::Sprintf;
namespace fs = std::filesystem;

constexpr int kFolders = 5;
constexpr int kRuns = 15;
constexpr std::string_view kModel = "bench-model";

int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : fallback;
}

// One folder's catalogue: videos of mixed status, each with its share of
// segments, two shots and its share of vectors under kModel.
void Fill(const std::string& folder, int64_t videos, int64_t segments, int64_t vectors) {
  auto catalogue = Must(tavik::db::DB::Open(tavik::db::IndexDBPath(folder)), "open");
  const char* statuses[] = {"done", "done", "done", "failed", "pending", "analyzing"};
  const int64_t segs_per = std::max<int64_t>(1, segments / videos);
  const int64_t vecs_per = std::max<int64_t>(1, vectors / videos);
  std::vector<tavik::db::EmbedItem> batch;
  for (int64_t i = 0; i < videos; ++i) {
    tavik::db::Video v;
    v.ID = Sprintf("%064x", i + 1);
    v.Filepath = Sprintf("%s/clips/v%06d.mp4", folder, i);
    v.Filename = Sprintf("v%06d.mp4", i);
    v.Status = statuses[i % 6];
    Must(catalogue->UpsertVideo(v), "video");
    std::vector<tavik::db::Segment> segs(static_cast<size_t>(segs_per));
    for (int64_t k = 0; k < segs_per; ++k) {
      segs[k].Start = static_cast<double>(k);
      segs[k].End = static_cast<double>(k + 1);
      segs[k].Text = Sprintf("第 %d 句台词", k);
    }
    Must(catalogue->ReplaceSegments(v.ID, segs), "segments");
    std::vector<tavik::db::Shot> shots(2);
    for (int k = 0; k < 2; ++k) {
      shots[k].Start = k * 5.0;
      shots[k].End = k * 5.0 + 5;
    }
    Must(catalogue->ReplaceShots(v.ID, shots), "shots");
    for (int64_t k = 0; k < vecs_per; ++k) {
      batch.push_back({.Kind = "segment", .ItemID = segs[static_cast<size_t>(k % segs_per)].ID, .Chunk = k / segs_per,
                       .VideoID = v.ID, .Vec = {0.1f, 0.2f, 0.3f, 0.4f}});
    }
    if (batch.size() >= 4096 || i + 1 == videos) {
      Must(catalogue->UpsertEmbeddings(kModel, batch), "vectors");
      batch.clear();
    }
  }
  Must(catalogue->Close(), "close");
}

// The statistics queries of the catalogue, straight through the C API on a
// connection of their own.
int64_t RawStats(sqlite3* db) {
  int64_t sum = 0;
  auto run = [&](const char* sql, bool bind_model) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) Die("prepare", sqlite3_errmsg(db));
    if (bind_model) sqlite3_bind_text(st, 1, kModel.data(), static_cast<int>(kModel.size()), SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) sum += sqlite3_column_int64(st, sqlite3_column_count(st) - 1);
    sqlite3_finalize(st);
  };
  run("SELECT status, count(*) FROM videos GROUP BY status", false);
  run("SELECT count(*) FROM segments", false);
  run("SELECT count(*) FROM shots", false);
  run("SELECT count(*) FROM embeddings WHERE model = ?", true);
  return sum;
}

// A child program, stopped with SIGTERM when this ends.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string Run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Requests/s of GET /api/overview on the port.
double RequestsPerSecond(const std::string& bench_http, int port, int seconds) {
  if (!Run("command -v wrk").empty()) {
    std::string out =
        Run(Sprintf("wrk -t4 -c64 -d%ds http://127.0.0.1:%d/api/overview 2>&1", seconds, port));
    size_t at = out.find("Requests/sec:");
    if (at == std::string::npos) Die("wrk", out);
    return std::atof(out.c_str() + at + 13);
  }
  std::string out = Run(Sprintf("%s drive %d 64 %d 2>&1", bench_http, port, seconds));
  size_t at = out.find(" s: ");
  if (at == std::string::npos) Die("bench_http drive", out);
  return std::atof(out.c_str() + at + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bin = argc > 1 ? argv[1] : fs::path(argv[0]).parent_path().string();
  const int64_t videos = EnvInt("BENCH_ADMIN_VIDEOS", 100000) / kFolders;
  const int64_t segments = EnvInt("BENCH_ADMIN_SEGMENTS", 1000000) / kFolders;
  const int64_t vectors = EnvInt("BENCH_ADMIN_VECTORS", 1000000) / kFolders;
  const int seconds = static_cast<int>(EnvInt("BENCH_ADMIN_SECONDS", 5));

  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-admin-");
  const std::string root = scratch.path();
  std::vector<std::string> folders;
  const auto filled = Clock::now();
  for (int f = 0; f < kFolders; ++f) {
    folders.push_back(Sprintf("%s/folder%d", root, f));
    fs::create_directories(folders.back());
  }
  // One catalogue made, the others its copies: the same work per folder.
  Fill(folders[0], videos, segments, vectors);
  for (int f = 1; f < kFolders; ++f) {
    fs::create_directories(folders[f] + "/.tavik");
    fs::copy_file(tavik::db::IndexDBPath(folders[0]), tavik::db::IndexDBPath(folders[f]));
  }
  std::printf("bench_admin: %d folders of %lld videos, %lld segments, %lld vectors each (made in %.1f s)\n",
              kFolders, static_cast<long long>(videos), static_cast<long long>(segments),
              static_cast<long long>(vectors), Ms(Clock::now() - filled) / 1000);

  tavik::config::Config cfg;
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  cfg.MultimodalBackend = "off";
  cfg.EmbedModel = std::string(kModel);
  auto srv = tavik::server::Server::New(cfg, nullptr, {});
  for (const std::string& f : folders) {
    if (auto a = srv->GetFolders().Attach(f); a.error) Die("attach", a.error->message());
  }
  tavik::http::Router router;
  auto listener = Must(tavik::http::Server::Start({.addr = "127.0.0.1:0"}, router.AsHandler()), "listen");
  srv->Settings().Update([&](tavik::config::Config& c) { c.Addr = listener->addr(); });
  Must(srv->Admin().Mount(router), "mount");

  // 1. The folder list against its statistics.
  const std::string target = Sprintf("http://127.0.0.1:%d/api/folders", static_cast<int>(listener->port()));
  std::vector<sqlite3*> raw;
  for (const std::string& f : folders) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(tavik::db::IndexDBPath(f).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      Die("open raw", sqlite3_errmsg(db));
    }
    raw.push_back(db);
  }
  tavik::http::Client client;
  std::vector<double> api_ms, raw_ms;
  int64_t check = 0;
  for (int run = 0; run < kRuns + 2; ++run) {
    auto t0 = Clock::now();
    auto reply = client.Do({.url = target});
    if (!reply || reply->status != 200) Die("GET /api/folders", reply ? reply->body : reply.error().message());
    auto t1 = Clock::now();
    for (sqlite3* db : raw) check += RawStats(db);
    auto t2 = Clock::now();
    if (run >= 2) {  // the first two warm the page cache and the statements
      api_ms.push_back(Ms(t1 - t0));
      raw_ms.push_back(Ms(t2 - t1));
    }
  }
  for (sqlite3* db : raw) sqlite3_close(db);
  const double api = Median(api_ms), direct = Median(raw_ms);
  std::printf("bench_admin: GET /api/folders median %.2f ms, the statistics SQL directly %.2f ms: %.2fx (goal <= 1.3x)%s\n",
              api, direct, api / direct, check > 0 ? "" : " (no rows?)");

  // 2. The overview through the wrappers against the trivial route.
  const std::string bench_http = bin + "/bench_http";
  std::string out_file = root + "/bench_http.out";
  Child child;
  {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* args[] = {const_cast<char*>(bench_http.c_str()), const_cast<char*>("serve"), nullptr};
    if (posix_spawn(&child.pid, bench_http.c_str(), &actions, nullptr, args, environ) != 0) {
      Die("start", bench_http);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  int trivial_port = 0;
  for (int i = 0; i < 200 && trivial_port == 0; ++i) {
    std::string text = Run("cat " + out_file);
    if (size_t at = text.find("listening "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      trivial_port = std::atoi(text.c_str() + text.rfind(':') + 1);
    } else {
      ::usleep(50000);
    }
  }
  if (trivial_port == 0) Die("bench_http serve", "did not start");
  const double trivial = RequestsPerSecond(bench_http, trivial_port, seconds);
  const double overview = RequestsPerSecond(bench_http, listener->port(), seconds);
  std::printf("bench_admin: GET /api/overview %.0f requests/s through the admin wrappers, trivial JSON route %.0f: "
              "%.2fx (goal >= 0.6x)\n",
              overview, trivial, overview / trivial);

  listener->Shutdown(std::chrono::seconds(2));
  srv->Close();
  return 0;
}
