// list_videos over one folder of 10,000 videos through the service's MCP
// server (argument check, the typed handler, encoding, the output-schema
// check and the reply's JSON text) against the three catalogue reads it
// makes on the same file in the same run: ListVideos, ContentCounts and
// SourcesByVideo. Prints the median of each and their ratio (ours / raw;
// goal <= 2x).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "bench/support/measure.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/json/value.h"
#include "server/server.h"
#include "tests/support/programs.h"

namespace {

using tavik::benchsupport::Die;
using tavik::benchsupport::Must;
using tavik::benchsupport::Median;
using tavik::benchsupport::Ms;

using Clock = std::chrono::steady_clock;
using tavik::Sprintf;

constexpr int kVideos = 10000;
constexpr int kRuns = 15;

// Videos with two segments and a shot each, every third with a source-file
// state, written in one go through a handle of the bench's own.
void Fill(const std::string& folder) {
  auto catalogue = Must(tavik::db::DB::Open(tavik::db::IndexDBPath(folder)), "open");
  for (int i = 0; i < kVideos; ++i) {
    tavik::db::Video v;
    v.ID = Sprintf("%064x", i + 1);
    v.Filepath = Sprintf("%s/clips/v%05d.mp4", folder, i);
    v.Filename = Sprintf("v%05d.mp4", i);
    v.SizeBytes = 1000000 + i;
    v.Duration = 30.5 + i % 60;
    v.Status = "done";
    Must(catalogue->UpsertVideo(v), "video");
    if (i % 10 == 0) {
      std::vector<tavik::db::Segment> segments = {{0, "", 0, 1, "你好"}, {0, "", 1, 2, "世界"}};
      Must(catalogue->ReplaceSegments(v.ID, segments), "segments");
      std::vector<tavik::db::Shot> shots = {{0, "", 0, 40, "frames/x/grid_001.jpg", ""}};
      Must(catalogue->ReplaceShots(v.ID, shots), "shots");
    }
    if (i % 3 == 0) {
      tavik::db::Source s;
      s.VideoID = v.ID;
      s.Status = "done";
      s.Path = "sources/" + v.ID + ".vsx";
      Must(catalogue->UpsertSource(s), "source");
    }
  }
  Must(catalogue->Close(), "close");
}

}  // namespace

int main() {
  tavik::testsupport::TempDir dir;
  const std::string folder = tavik::config::ResolvePath(dir.path());
  std::printf("building a catalogue of %d videos in %s ...\n", kVideos, folder.c_str());
  Fill(folder);

  tavik::config::Config cfg;
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  auto srv = tavik::server::Server::New(cfg, {});
  if (auto attached = srv->GetFolders().Attach(folder); attached.error) Die("attach", attached.error->message());
  auto sources = Must(srv->GetFolders().For({folder}), "folders");
  const tavik::db::DB& catalogue = *sources[0].db;

  const tavik::json::Value params(tavik::json::Object{
      {"name", "list_videos"}, {"arguments", tavik::json::Object{{"folders", tavik::json::Array{folder}}}}});
  std::vector<double> ours, raw;
  size_t reply_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    auto reply = srv->MCPServer().Call(tavik::Context(), "tools/call", params, "");
    auto t1 = Clock::now();
    if (!reply) Die("list_videos", reply.error().message);
    if (reply->find("\"isError\":true") != std::string::npos) Die("list_videos", reply->substr(0, 300));
    reply_bytes = reply->size();
    ours.push_back(Ms(t1 - t0));

    t0 = Clock::now();
    auto videos = Must(catalogue.ListVideos(), "ListVideos");
    auto counts = Must(catalogue.ContentCounts(), "ContentCounts");
    auto states = Must(catalogue.SourcesByVideo(), "SourcesByVideo");
    t1 = Clock::now();
    if (videos.size() != kVideos || counts.Segments.empty() || states.empty()) Die("raw", "wrong counts");
    raw.push_back(Ms(t1 - t0));
  }
  srv->Close();

  const double o = Median(ours), r = Median(raw);
  std::printf("list_videos, %d videos (%zu-byte reply), median of %d runs:\n", kVideos, reply_bytes, kRuns);
  std::printf("  tools/call list_videos                       %8.2f ms\n", o);
  std::printf("  ListVideos + ContentCounts + SourcesByVideo  %8.2f ms\n", r);
  std::printf("  ratio %.2fx (goal <= 2x)\n", o / r);
  return 0;
}
