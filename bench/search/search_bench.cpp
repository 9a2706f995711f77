// ExecuteSearch in hybrid mode over one folder of 100k transcript segments
// with 100k text vectors (the catalogue's own vector store), against the
// raw calls it makes on the same file in the same run: SearchKeyword and
// Store::Search with the same query, vector and limit. Prints the median of
// each and their ratio (ours / raw; goal <= 1.3x).
//
// No floor is set, so every vector match is turned into a hit: the cost of
// the video table, the row reads, the fusion and the shaping is all in.
//
// The catalogue takes a minute to build; it is kept under
// $TAVIK_BENCH_CACHE (default $TMPDIR/tavik-bench-search) between runs.
#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "base/temp_dir.h"
#include "bench/support/measure.h"
#include "db/db.h"
#include "embedding/engine.h"
#include "server/core/engine_cache.h"
#include "server/server.h"
#include "vstore/engine.h"

namespace {

using tavik::benchsupport::Die;
using tavik::benchsupport::Median;

using Clock = std::chrono::steady_clock;
using tavik::Sprintf;

constexpr int kVideos = 200;
constexpr int kSegmentsPerVideo = 500;  // 100k in all, one vector each
constexpr int kDim = 384;
constexpr int64_t kLimit = 20;
constexpr int kRuns = 15;
constexpr std::string_view kModel = "bench-text";
constexpr std::string_view kQuery = "项目进度";

constexpr std::string_view kWords[] = {"我们", "今天", "会议", "讨论", "项目", "进度", "客户", "需求",
                                       "预算", "时间", "安排", "问题", "方案", "设计", "测试", "上线"};

std::vector<float> RandomUnit(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDim);
  double norm = 0;
  for (float& x : v) {
    x = n(rng);
    norm += double(x) * x;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

// The query's vector, the same for every run.
std::vector<float> QueryVector() {
  std::mt19937 rng(7);
  return RandomUnit(rng);
}

// A text engine that answers every query with QueryVector.
class FixedText final : public tavik::embedding::Embedder {
 public:
  int Dim() const override { return kDim; }
  tavik::Result<tavik::embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                                  const tavik::Context&) const override {
    return tavik::embedding::DocumentVectors(texts.size(), {vec_});
  }
  tavik::Result<tavik::embedding::Vector> EmbedQuery(std::string_view, const tavik::Context&) const override {
    return vec_;
  }
  std::string Name() const override { return std::string(kModel); }

 private:
  const std::vector<float> vec_ = QueryVector();
};

std::string Folder() {
  const char* cache = std::getenv("TAVIK_BENCH_CACHE");
  const std::string base = cache && *cache ? cache : tavik::SystemTempDir() + "/tavik-bench-search";
  return tavik::path::Join(base, "hybrid-100k");
}

void EnsureFolder(const std::string& folder) {
  const std::string done = tavik::path::Join(folder, "complete");
  if (tavik::ReadFile(done)) return;
  (void)tavik::RemoveAll(folder);
  std::printf("building %s (100k segments, 100k vectors of %d) ...\n", folder.c_str(), kDim);
  auto db = tavik::db::DB::Open(tavik::db::IndexDBPath(folder));
  if (!db) Die("open", db.error().message());
  auto store = tavik::vstore::OpenFor(**db, folder);
  if (!store) Die("store", store.error().message());
  std::mt19937 rng(20240601);
  for (int v = 0; v < kVideos; ++v) {
    tavik::db::Video video;
    video.ID = Sprintf("%064x", v + 1);
    video.Filepath = Sprintf("%s/v%04d.mp4", folder, v);
    video.Filename = tavik::path::Base(video.Filepath);
    if (auto r = (*db)->UpsertVideo(video); !r) Die("upsert", r.error().message());
    std::vector<tavik::db::Segment> segments(kSegmentsPerVideo);
    for (int i = 0; i < kSegmentsPerVideo; ++i) {
      segments[i].Start = 2.0 * i;
      segments[i].End = 2.0 * i + 2;
      for (int w = 0; w < 8; ++w) segments[i].Text += kWords[rng() % std::size(kWords)];
    }
    if (auto r = (*db)->ReplaceSegments(video.ID, segments); !r) Die("segments", r.error().message());
    std::vector<tavik::db::EmbedItem> items;
    items.reserve(segments.size());
    for (const tavik::db::Segment& s : segments) items.push_back({"segment", s.ID, 0, video.ID, RandomUnit(rng)});
    if (auto r = (*store)->UpsertEmbeddings(kModel, items); !r) Die("vectors", r.error().message());
  }
  (void)(*store)->Close();
  if (auto r = (*db)->Close(); !r) Die("close", r.error().message());
  if (auto r = tavik::WriteFile(done, "1"); !r) Die("mark", r.error().message());
}

}  // namespace

int main() {
  const std::string folder = Folder();
  EnsureFolder(folder);

  tavik::config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.SearchSemanticMin = -1;
  tavik::server::EngineFactories factories;
  factories.text = [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::Embedder>> {
    return std::make_unique<FixedText>();
  };
  factories.clip = [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::VisualEmbedder>> {
    return nullptr;
  };
  factories.multimodal =
      [](const tavik::config::Config&) -> tavik::Result<std::unique_ptr<tavik::embedding::MultimodalEmbedder>> {
    return nullptr;
  };
  auto srv = tavik::server::Server::NewForTesting(
      cfg, nullptr, {}, tavik::server::EngineCache::ForTesting(factories, tavik::SystemClock()));
  auto attached = srv->GetFolders().Attach(folder);
  if (attached.error) Die("attach", attached.error->message());
  auto sources = srv->GetFolders().For({folder});
  if (!sources) Die("resolve", sources.error().message());
  const tavik::server::FolderSource& src = sources->front();
  const std::vector<float> query_vec = QueryVector();

  auto ours = [&] {
    auto out = srv->GetSearches().ExecuteSearch({}, kQuery, "hybrid", kLimit, {folder}, {});
    if (!out) Die("search", out.error().message());
    return out->Total;
  };
  std::vector<double> keyword_ms, vector_ms;
  auto raw = [&] {
    auto t0 = Clock::now();
    auto kw = src.db->SearchKeyword(kQuery, kLimit);
    if (!kw) Die("keyword", kw.error().message());
    auto t1 = Clock::now();
    auto vec = src.vecs->Search(kModel, query_vec, kLimit, {});
    if (!vec) Die("vectors", vec.error().message());
    auto t2 = Clock::now();
    keyword_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    vector_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    return static_cast<int64_t>(kw->size() + vec->size());
  };

  // Both warm: the store's rows cached, the statements prepared.
  const int64_t hits = ours();
  const int64_t raw_rows = raw();
  std::vector<double> ours_ms, raw_ms;
  for (int i = 0; i < kRuns; ++i) {
    // Alternated, so drift of the machine falls on both alike.
    auto t0 = Clock::now();
    ours();
    auto t1 = Clock::now();
    raw();
    auto t2 = Clock::now();
    ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    raw_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double o = Median(ours_ms), r = Median(raw_ms);
  std::printf("hybrid search, 100k segments + 100k vectors (dim %d), limit %lld: %lld hits from %lld raw rows\n",
              kDim, static_cast<long long>(kLimit), static_cast<long long>(hits), static_cast<long long>(raw_rows));
  std::printf("  ExecuteSearch          %8.2f ms\n", o);
  std::printf("  SearchKeyword + Search %8.2f ms (%.2f + %.2f)\n", r, Median(keyword_ms), Median(vector_ms));
  std::printf("  ratio %.2fx (goal <= 1.3x)\n", o / r);
  srv->Close();
  return 0;
}
