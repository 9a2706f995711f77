// Concurrent MCP clients calling the "search" tool on one library of
// generated transcripts (10k videos of 100 segments each unless told), one
// session and one keep-alive connection per client, as assistants connect.
//
//   bench_mcp_search build <folder> <videos> <segments a video>
//                                        makes the catalogue unless a
//                                        complete one is there
//   bench_mcp_search serve <folder> [memstatus]
//                                        serves the service's MCP endpoint
//                                        (its own tools) with the folder
//                                        attached; prints "listening <url>"
//                                        and runs until SIGINT or SIGTERM.
//                                        "memstatus" turns SQLite's memory
//                                        statistics on before anything else
//                                        touches SQLite: the anchor of the
//                                        same server as it was before they
//                                        were turned off
//   bench_mcp_search drive <port> <clients> <seconds> <server pid> <folder>
//                                        keyword searches back to back
//                                        after a one-second warm-up; prints
//                                        the line of bench/mcp/client.h
//
// bench/mcp/run_search runs both servers at 1, 8, 32 and 128 clients.
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "bench/mcp/client.h"
#include "bench/support/measure.h"
#include "db/db.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/core/engine_cache.h"
#include "server/mcp_endpoint.h"
#include "server/server.h"

namespace bench {

using tavik::Sprintf;
using tavik::benchsupport::Die;

// Words of the transcripts, commonest first; the queries are a few of the
// middle ones, each matching a few percent of the segments.
constexpr std::string_view kWords[] = {
    "我们", "今天", "一个", "这个", "时候", "什么", "the",  "and",    "to",     "of",     "没有", "知道",
    "公园", "散步", "朋友", "觉得", "is",   "it",   "you",  "that",   "已经",   "还是",   "因为", "所以",
    "现在", "看到", "风筝", "红色", "people", "time", "day", "garden", "kite", "天空", "孩子", "老师",
    "学校", "城市", "工作", "问题", "school", "city", "music", "movie", "电视机", "图书馆", "自行车", "火车站",
    "咖啡", "下雨", "阳光", "海边", "river", "window", "kitchen", "market", "山上", "晚上", "早上", "周末"};
constexpr std::string_view kQueries[] = {"风筝", "garden", "老师", "music", "图书馆", "kitchen", "海边", "周末"};

std::string Sentence(std::mt19937& rng) {
  std::string s;
  const int n = 5 + static_cast<int>(rng() % 8);
  for (int i = 0; i < n; ++i) {
    // Skewed to the front, as word use is.
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    const std::string_view w = kWords[static_cast<size_t>(u * u * std::size(kWords))];
    if (!s.empty() && static_cast<unsigned char>(w[0]) < 0x80) s += ' ';
    s += w;
  }
  return s;
}

// One video at a time, its segments replaced in one step, as indexing does.
int Build(const std::string& folder, int videos, int segments_per_video) {
  const std::string done = tavik::path::Join(folder, "complete");
  if (tavik::ReadFile(done)) return 0;
  (void)tavik::RemoveAll(folder);
  std::fprintf(stderr, "building %s (%d videos, %d segments each) ...\n", folder.c_str(), videos, segments_per_video);
  auto db = tavik::db::DB::Open(tavik::db::IndexDBPath(folder));
  if (!db) Die("open", db.error().message());
  std::mt19937 rng(20240601);
  for (int v = 0; v < videos; ++v) {
    tavik::db::Video video;
    video.ID = Sprintf("%064x", v + 1);
    video.Filepath = Sprintf("%s/v%05d.mp4", folder, v);
    video.Filename = tavik::path::Base(video.Filepath);
    if (auto r = (*db)->UpsertVideo(video); !r) Die("upsert", r.error().message());
    std::vector<tavik::db::Segment> segments(segments_per_video);
    for (int i = 0; i < segments_per_video; ++i) {
      segments[i].Start = 3.0 * i;
      segments[i].End = 3.0 * i + 3;
      segments[i].Text = Sentence(rng);
    }
    if (auto r = (*db)->ReplaceSegments(video.ID, segments); !r) Die("segments", r.error().message());
  }
  if (auto r = (*db)->Close(); !r) Die("close", r.error().message());
  if (auto r = tavik::WriteFile(done, "1"); !r) Die("mark", r.error().message());
  return 0;
}

int Serve(const std::string& folder, bool memstatus) {
  if (memstatus) {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
    sqlite3_initialize();
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tavik::config::Config cfg;
  tavik::server::EngineFactories none;
  none.text = [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::Embedder>> {
    return nullptr;
  };
  none.clip = [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::VisualEmbedder>> {
    return nullptr;
  };
  none.multimodal =
      [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::MultimodalEmbedder>> {
    return nullptr;
  };
  auto srv = tavik::server::Server::NewForTesting(cfg, nullptr, {},
                                                  tavik::server::EngineCache::ForTesting(none, tavik::SystemClock()));
  auto attached = srv->GetFolders().Attach(folder);
  if (attached.error) Die("attach", attached.error->message());
  tavik::http::Router router;
  router.Handle("/mcp", tavik::server::MCPEndpointHandler(srv->MCPServer(), "127.0.0.1:0"));
  auto http = tavik::http::Server::Start({.addr = "127.0.0.1:0"}, router.AsHandler());
  if (!http) Die("listen", http.error().message());
  std::printf("listening http://%s/mcp\n", (*http)->addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*http)->Shutdown(std::chrono::seconds(1));
  srv->Close();
  return 0;
}

// Each client walks the queries from a different one. The folder goes into
// the JSON as it is, so it must need no escapes.
int Drive(uint16_t port, int clients, int seconds, int server_pid, const std::string& folder) {
  if (folder.find_first_of("\"\\") != std::string::npos) Die("drive", "a folder path without quotes or backslashes");
  return Drive(port, clients, seconds, server_pid,
               {.body =
                    [&](int t, int64_t id) {
                      const std::string_view q = kQueries[static_cast<size_t>(t + id) % std::size(kQueries)];
                      return Sprintf(R"({"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"search",)"
                                     R"("arguments":{"query":"%s","mode":"keyword","folders":["%s"]}}})",
                                     id, q, folder);
                    },
                .ok =
                    [](int, int64_t, const std::string& reply) {
                      return reply.find("\"hits\":[{") != std::string::npos &&
                             reply.find("\"isError\":true") == std::string::npos;
                    },
                .plain_path = {}});
}

}  // namespace bench

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && argc == 5) return bench::Build(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "serve" && (argc == 3 || argc == 4)) {
    return bench::Serve(argv[2], argc == 4 && std::string_view(argv[3]) == "memstatus");
  }
  if (mode == "drive" && argc == 7) {
    return bench::Drive(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]),
                        std::atoi(argv[5]), argv[6]);
  }
  std::fprintf(stderr,
               "usage: bench_mcp_search build <folder> <videos> <segments> | serve <folder> [memstatus] | "
               "drive <port> <clients> <seconds> <server pid> <folder>\n");
  return 2;
}
