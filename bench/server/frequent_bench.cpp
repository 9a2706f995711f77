// The frequent-clip analysis and the similarity search over a warm shot
// cache, printed as time ratios against the work they cannot avoid:
//   ExecuteFrequentClips against ClusterFrequentShots alone on the same
//   shots (goal: <= 1.5);
//   ExecuteSimilar for a whole video against a bare loop of
//   CompareShotVisual over the same pairs (goal: <= 1.2).
// One folder of 2,000 videos with 30 shots each; stills are paths only and
// a tenth of the shots reuse one of a few hundred stills or actions. Each
// ratio from eleven rounds of both sides in turns: that of the fastest runs
// and the median of the rounds' own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "bench/support/measure.h"
#include "config/settings.h"
#include "db/db.h"
#include "server/search/frequent_clips.h"
#include "server/server.h"
#include "server/search/shot_cluster.h"
#include "server/search/similar.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace server = tavik::server;
namespace db = tavik::db;
using tavik::Sprintf;

constexpr int kVideos = 2000;
constexpr int kShots = 30;
constexpr int kRounds = 11;

// The two sides of a ratio, run in turns (which one goes first alternating
// by round) after one warm-up call each, so a change of the machine's load
// falls on both; the ratio of the fastest runs and the median of the
// per-round ratios.
struct ratio {
  double a = 0, b = 0;  // fastest run of each side, seconds
  double median = 0;    // median of a/b over the rounds
};
ratio measure(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
  const auto time = [](const std::function<void()>& fn) {
    const auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  a();
  b();
  ratio r{1e300, 1e300, 0};
  std::vector<double> ratios;
  for (int i = 0; i < rounds; ++i) {
    double ta = 0, tb = 0;
    if (i % 2 == 0) {
      ta = time(a);
      tb = time(b);
    } else {
      tb = time(b);
      ta = time(a);
    }
    r.a = std::min(r.a, ta);
    r.b = std::min(r.b, tb);
    ratios.push_back(ta / tb);
  }
  std::sort(ratios.begin(), ratios.end());
  r.median = ratios[ratios.size() / 2];
  return r;
}

template <typename T>
T must(tavik::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void must(tavik::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
}

std::string word(std::mt19937_64& rng, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    const char32_t c = 0x4E00 + static_cast<char32_t>(rng() % 2000);
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The library; returns the ids in order.
std::vector<db::Video> build(const std::string& folder) {
  std::mt19937_64 rng(7);
  auto catalogue = must(db::DB::Open(db::IndexDBPath(folder)));
  std::vector<std::string> shared_actions;
  for (int i = 0; i < 300; ++i) shared_actions.push_back(word(rng, 6));
  std::vector<db::Video> videos;
  std::filesystem::create_directories(folder + "/.tavik/sources");
  for (int n = 0; n < kVideos; ++n) {
    db::Video v;
    v.ID = Sprintf("%064x", n + 1);
    v.Filename = Sprintf("%d.mp4", n + 1);
    v.Filepath = folder + "/" + v.Filename;
    v.SizeBytes = 100;
    v.Mtime = 1700000000 + n;
    must(catalogue->UpsertVideo(v));
    std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="t" duration="100">
  <timeline>
    <scene id="s1">
)";
    for (int k = 0; k < kShots; ++k) {
      const bool reused = rng() % 10 == 0;
      const std::string action = reused ? shared_actions[rng() % shared_actions.size()] : word(rng, 4 + rng() % 12);
      doc += Sprintf(R"(      <shot id="sh%d" start="%d" duration="1"><action>%s</action>)", k, k, action);
      if (reused && rng() % 2 == 0) doc += Sprintf(R"(<anchor role="first" href="s/%d.jpg"></anchor>)", rng() % 300);
      doc += "</shot>\n";
    }
    doc += "    </scene>\n  </timeline>\n</vsx>\n";
    db::Source src;
    src.VideoID = v.ID;
    src.Status = std::string(db::kSourceDone);
    src.Path = "sources/" + v.ID + ".vsx";
    must(tavik::WriteFile(folder + "/.tavik/" + src.Path, doc));
    must(catalogue->UpsertSource(src));
    videos.push_back(v);
  }
  must(catalogue->Close());
  return videos;
}

}  // namespace

int main() {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("frequent-bench-");
  const std::string folder = scratch.path();
  const std::vector<db::Video> videos = build(folder);

  auto srv = server::Server::New(tavik::config::Config{}, nullptr);
  if (srv->GetFolders().Attach(folder).error) return 1;
  const std::string canonical = srv->GetFolders().List().front();
  auto catalogue = must(db::DB::Open(db::IndexDBPath(canonical)));
  const auto sources = must(catalogue->SourcesByVideo());
  std::vector<server::CandidateShotList> lists;
  std::vector<server::CandidateShotRef> shots;
  for (const db::Video& v : must(catalogue->ListVideos())) {
    auto list = srv->GetSearches().FrequentShotsForVideo(tavik::Context(), canonical, *catalogue, v, &sources.at(v.ID));
    lists.push_back(list);
    shots.insert(shots.end(), list->begin(), list->end());
  }
  if (shots.size() != static_cast<size_t>(kVideos * kShots)) return 1;

  const tavik::Context ctx;
  const ratio frequent = measure(
      kRounds,
      [&] {
        if (!srv->GetSearches().ExecuteFrequentClips(ctx, {})) std::abort();
      },
      [&] {
        std::vector<server::CandidateShotRef> in = shots;
        if (server::ClusterFrequentShots(in, 0.8).empty()) std::abort();
      });
  std::printf("frequent clips / clustering: %.4fs / %.4fs ratio %.2fx, median of %d rounds %.2fx (goal <= 1.5x)\n",
              frequent.a, frequent.b, frequent.a / frequent.b, kRounds, frequent.median);

  server::FindSimilarArgs args;
  args.Folder = canonical;
  args.VideoID = lists.front()->front()->VideoID;
  const ratio similar = measure(
      kRounds,
      [&] {
        if (!srv->GetSearches().ExecuteSimilar(ctx, args)) std::abort();
      },
      [&] {
        int matched = 0;
        const auto& target = *lists.front();
        for (size_t v = 1; v < lists.size(); ++v)
          for (const auto& c : *lists[v])
            for (const auto& t : target) matched += server::CompareShotVisual(*t, *c, 0.8).first;
        if (matched < 0) std::abort();
      });
  std::printf("similar / compare loop: %.4fs / %.4fs ratio %.2fx, median of %d rounds %.2fx (goal <= 1.2x)\n",
              similar.a, similar.b, similar.a / similar.b, kRounds, similar.median);
  srv->Close();
  return 0;
}
