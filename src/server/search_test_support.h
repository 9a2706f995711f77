// Helpers for the search tests: deterministic fake engines whose names come
// from the settings, a folder whose catalogue and vector store a test fills
// before the service attaches it, and a service over loopback HTTP.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "embedding/engine.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "server/core/engine_cache.h"
#include "server/server.h"
#include "server/test_support.h"
#include "tests/support/line_log.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"

namespace tavik::server::testing {

// The three axes of the fakes' space: text queries point along x, CLIP
// queries (texts and pictures alike) along z. A stored vector made by
// TextVec(s) or ClipVec(s) scores exactly s against its engine's query.
inline const std::vector<float> kTextQuery = {1, 0, 0};
inline const std::vector<float> kClipQuery = {0, 0, 1};
inline std::vector<float> TextVec(double s) {
  return {static_cast<float>(s), static_cast<float>(std::sqrt(1 - s * s)), 0};
}
inline std::vector<float> ClipVec(double s) {
  return {0, static_cast<float>(std::sqrt(1 - s * s)), static_cast<float>(s)};
}

// A picture as the CLIP engine found it: its path, and the size and
// permission bits of the file there (size -1 when there was none).
struct ImageSeen {
  std::string path;
  int64_t size = -1;
  mode_t mode = 0;
};

// What the fakes were asked, for every engine the cache built.
struct EngineCalls {
  std::mutex mu;
  int queries = 0;      // EmbedQuery
  int clip_texts = 0;   // EmbedTexts
  int clip_images = 0;  // EmbedImages
  std::vector<ImageSeen> images;  // every picture EmbedImages received
};

// A text engine named by the setting's model: the model "fail" fails every
// query.
class FakeQueryText final : public embedding::Embedder {
 public:
  FakeQueryText(EngineCalls& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  int Dim() const override { return 3; }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context&) const override {
    return embedding::DocumentVectors(texts.size(), {kTextQuery});
  }
  Result<embedding::Vector> EmbedQuery(std::string_view, const Context&) const override {
    {
      std::lock_guard lock(calls_.mu);
      ++calls_.queries;
    }
    if (name_ == "fail") return Fail("embedding: 服务暂不可用");
    return kTextQuery;
  }
  std::string Name() const override { return name_; }

 private:
  EngineCalls& calls_;
  const std::string name_;
};

// A CLIP engine named by the setting's model: "fail" fails every call,
// "empty" answers without vectors.
class FakeClipEngine final : public embedding::VisualEmbedder {
 public:
  FakeClipEngine(EngineCalls& calls, std::string name) : calls_(calls), name_(std::move(name)) {}
  int Dim() const override { return 3; }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context&) const override {
    std::lock_guard lock(calls_.mu);
    ++calls_.clip_images;
    for (const std::string& p : paths) {
      struct stat st {};
      const bool there = ::stat(p.c_str(), &st) == 0;
      calls_.images.push_back({p, there ? static_cast<int64_t>(st.st_size) : -1, there ? st.st_mode & 07777 : 0});
    }
    return AnswerFor(paths.size());
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const override {
    {
      std::lock_guard lock(calls_.mu);
      ++calls_.clip_texts;
    }
    return AnswerFor(texts.size());
  }
  std::string Name() const override { return name_; }
  Result<void> Close() override { return {}; }

 private:
  Result<std::vector<embedding::Vector>> AnswerFor(size_t n) const {
    if (name_ == "fail") return Fail("clip: 推理失败");
    if (name_ == "empty") return std::vector<embedding::Vector>{};
    return std::vector<embedding::Vector>(n, kClipQuery);
  }
  EngineCalls& calls_;
  const std::string name_;
};

// The unified engine: one object serving as text and CLIP engine.
class FakeUnified final : public embedding::MultimodalEmbedder {
 public:
  FakeUnified(EngineCalls& calls, std::string name) : text_(calls, name), clip_(calls, name) {}
  int Dim() const override { return 3; }
  std::string Name() const override { return text_.Name(); }
  bool Embeds(embedding::Medium) const override { return true; }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context& ctx) const override {
    return text_.EmbedDocuments(texts, ctx);
  }
  Result<embedding::Vector> EmbedQuery(std::string_view t, const Context& ctx) const override {
    return text_.EmbedQuery(t, ctx);
  }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context& ctx) const override {
    return clip_.EmbedImages(paths, ctx);
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context& ctx) const override {
    return clip_.EmbedTexts(texts, ctx);
  }
  Result<std::vector<embedding::Vector>> EmbedAudioFile(const std::string&,
                                                        std::span<const embedding::AudioSpan> spans,
                                                        const Context&) const override {
    return std::vector<embedding::Vector>(spans.size(), kTextQuery);
  }
  Result<std::vector<embedding::Vector>> EmbedAudios(std::span<const std::vector<float>> clips,
                                                     const Context&) const override {
    return std::vector<embedding::Vector>(clips.size(), kTextQuery);
  }
  Result<void> Close() override { return {}; }

 private:
  FakeQueryText text_;
  FakeClipEngine clip_;
};

// Constructors by backend, as the components decide: "" and "off" build
// nothing, "local" (and "gemma") a fake named after the model, anything else
// fails with the component's wording.
inline EngineFactories SearchFakes(EngineCalls& calls) {
  EngineFactories f;
  f.text = [&calls](const config::Config& c) -> Result<std::unique_ptr<embedding::Embedder>> {
    if (c.EmbedBackend.empty() || c.EmbedBackend == "off") return nullptr;
    if (c.EmbedBackend == "local") return std::make_unique<FakeQueryText>(calls, c.EmbedModel);
    return Fail(Errorf("embedding: 未知后端 %q（可选 off/local/http）", c.EmbedBackend));
  };
  f.clip = [&calls](const config::Config& c) -> Result<std::unique_ptr<embedding::VisualEmbedder>> {
    if (c.ClipBackend.empty() || c.ClipBackend == "off") return nullptr;
    if (c.ClipBackend == "local") return std::make_unique<FakeClipEngine>(calls, c.ClipModel);
    return Fail(Errorf("clip: 未知后端 %q（可选 off/local）", c.ClipBackend));
  };
  f.multimodal = [&calls](const config::Config& c) -> Result<std::unique_ptr<embedding::MultimodalEmbedder>> {
    if (c.MultimodalBackend.empty() || c.MultimodalBackend == "off") return nullptr;
    if (c.MultimodalBackend == "gemma") return std::make_unique<FakeUnified>(calls, c.MultimodalModel);
    return Fail(Errorf("multimodal: 未知后端 %q（可选 off/gemma）", c.MultimodalBackend));
  };
  return f;
}

// Settings with the fake text engine "text-m" and CLIP engine "clip-m",
// CLIP text queries on.
inline config::Config FakeEngineSettings() {
  config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.EmbedModel = "text-m";
  cfg.ClipBackend = "local";
  cfg.ClipModel = "clip-m";
  cfg.ClipTextQuery = true;
  return cfg;
}

inline std::unique_ptr<Server> SearchServer(config::Config cfg, EngineCalls& calls,
                                            testsupport::LineLog* log = nullptr, EngineFactories factories = {}) {
  if (!factories.text) factories = SearchFakes(calls);
  return Server::NewForTesting(std::move(cfg), log ? log->Sink() : LogFunc(), {},
                               EngineCache::ForTesting(std::move(factories), SystemClock()));
}

// A folder under a fresh temporary directory whose catalogue and vector
// store (of `engine`) a test fills, then hands to the service. Writes go
// through a handle of the folder's own, closed by Done.
class SearchFolder {
 public:
  explicit SearchFolder(std::string_view engine = vstore::kEngineBlob) : SearchFolder(engine, "") {}
  // The folder `name` inside the temporary directory, for paths of every
  // kind of byte.
  SearchFolder(std::string_view engine, std::string_view name) {
    std::string dir = dir_.path();
    if (!name.empty()) {
      dir += "/" + std::string(name);
      Must(MakeDirs(dir));
    }
    path_ = config::ResolvePath(dir);
    db_ = Must(db::DB::Open(db::IndexDBPath(path_)));
    Must(vstore::SetStoredEngine(*db_, engine));
    store_ = Must(vstore::OpenFor(*db_, path_));
  }
  ~SearchFolder() { Done(); }
  SearchFolder(const SearchFolder&) = delete;
  SearchFolder& operator=(const SearchFolder&) = delete;

  const std::string& Path() const { return path_; }
  db::DB& Catalogue() { return *db_; }

  // Video number n at "<folder>/<n>.mp4".
  std::string AddVideo(uint64_t n) {
    const std::string id = VideoID(n);
    Must(db_->UpsertVideo(VideoAt(id, Sprintf("%s/%d.mp4", path_, n))));
    return id;
  }
  // Segment or shot row ids, in the order given.
  std::vector<int64_t> AddSegments(const std::string& video, std::vector<db::Segment> segments) {
    Must(db_->ReplaceSegments(video, segments));
    std::vector<int64_t> ids;
    for (const db::Segment& s : segments) ids.push_back(s.ID);
    return ids;
  }
  std::vector<int64_t> AddShots(const std::string& video, std::vector<db::Shot> shots) {
    Must(db_->ReplaceShots(video, shots));
    std::vector<int64_t> ids;
    for (const db::Shot& s : shots) ids.push_back(s.ID);
    return ids;
  }
  void AddVector(std::string_view model, std::string_view kind, int64_t item, const std::string& video,
                 std::vector<float> vec) {
    db::EmbedItem it{std::string(kind), item, 0, video, std::move(vec)};
    Must(store_->UpsertEmbeddings(model, std::span<const db::EmbedItem>(&it, 1)));
  }
  void AddSource(const std::string& video, std::string_view status, std::string_view path) {
    db::Source s;
    s.VideoID = video;
    s.Status = std::string(status);
    s.Path = std::string(path);
    Must(db_->UpsertSource(s));
  }

  // Closes the folder's own handles, so that the service's are the only ones.
  void Done() {
    if (store_) (void)store_->Close();
    store_.reset();
    if (db_) (void)db_->Close();
    db_.reset();
  }

 private:
  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<db::DB> db_;
  std::unique_ptr<vstore::Store> store_;
};

// A loopback HTTP server with the search routes as the admin API mounts
// them.
class SearchHTTP {
 public:
  explicit SearchHTTP(Server& s) {
    router_.Handle("GET /api/search", [&s](http::ResponseWriter& w, http::Request& r) { s.GetSearches().HandleSearch(w, r); });
    router_.Handle("POST /api/search", [&s](http::ResponseWriter& w, http::Request& r) { s.GetSearches().HandleSearch(w, r); });
    router_.Handle("POST /api/search/image",
                   [&s](http::ResponseWriter& w, http::Request& r) { s.GetSearches().HandleSearchImage(w, r); });
    EXPECT_FALSE(router_.error().has_value());
    server_ = Must(http::Server::Start({}, router_.AsHandler()));
  }
  ~SearchHTTP() { server_->Shutdown(std::chrono::seconds(5)); }

  uint16_t Port() const { return server_->port(); }
  std::string URL(std::string_view target) const { return "http://" + server_->addr() + std::string(target); }

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tavik::server::testing
