// Text search: the keyword, semantic and visual legs over the requested
// folders, fused by reciprocal rank, and its admin handler.
#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/text_case.h"
#include "httpx/httpx.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/search/searches.h"
#include "vsearch/fuse.h"

namespace tavik::server {
namespace {

// Which legs a search runs.
struct LegPlan {
  std::string mode;  // the effective mode
  bool keyword = false;
  bool semantic = false;
  // An embedding failure skips its leg with a warning instead of failing
  // the search: judged on the mode as requested, not the effective one.
  bool lenient = false;
};

Result<LegPlan> PlanLegs(const std::string& requested, bool has_text) {
  if (requested == "auto") return LegPlan{has_text ? "hybrid" : "keyword", true, has_text, true};
  if (requested == "hybrid") return LegPlan{"hybrid", true, true, false};
  if (requested == "semantic") return LegPlan{"semantic", false, true, false};
  if (requested == "keyword") return LegPlan{"keyword", true, false, false};
  return Fail(Sprintf("未知 mode %q（可选 auto/keyword/semantic/hybrid）", requested));
}

int64_t EffectiveLimit(int64_t limit) {
  if (limit < 1) return kDefaultSearchLimit;
  return std::min(limit, kMaxSearchLimit);
}

}  // namespace

namespace internal {

std::vector<std::string> FolderParams(std::string_view folder, std::string_view folders) {
  std::vector<std::string> out;
  if (!folder.empty()) out.emplace_back(folder);
  if (folders.empty()) return out;
  for (const std::string& item : strings::Split(folders, ",")) {
    std::string_view trimmed = strings::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

int64_t FormLimit(std::string_view text) {
  Result<int64_t> n = strconv::Atoi(text);
  if (!n || *n < 1) return kDefaultSearchLimit;
  return std::min(*n, kMaxGetSearchLimit);
}

}  // namespace internal

Result<SearchOut> Searches::ExecuteSearch(const Context& ctx, std::string_view query_text,
                                        std::string_view mode, int64_t limit,
                                        const std::vector<std::string>& folders,
                                        const std::vector<std::string>& fields) {
  const std::string query(strings::TrimSpace(query_text));
  if (query.empty()) return SearchOut{"", std::string(mode), 0, {}};
  auto sources = ResolveSources(folders);
  if (!sources) return Fail(sources.error());
  if (sources->empty()) return SearchOut{query, std::string(mode), 0, {}};

  // Taken after the folders: the configuration lock is never held with the
  // folder lock.
  const config::Config snap = settings_.Snapshot();
  Result<std::shared_ptr<embedding::Embedder>> text = engines_.Embedder(snap);
  Result<std::shared_ptr<embedding::VisualEmbedder>> clip = engines_.Clipper(snap);
  const std::shared_ptr<embedding::Embedder> text_engine = text ? *text : nullptr;
  const std::shared_ptr<embedding::VisualEmbedder> clip_engine = clip ? *clip : nullptr;

  // Lowered, not trimmed: " auto" is an unknown mode.
  std::string requested = config::ToLower(mode);
  if (requested.empty()) requested = "auto";
  auto plan = PlanLegs(requested, text_engine != nullptr);
  if (!plan) return Fail(plan.error());
  limit = EffectiveLimit(limit);
  if (plan->semantic && text_engine == nullptr) {
    if (!text) return Fail(Sprintf("语义搜索不可用: %v（检查 TAVIK_EMBED_* 配置）", text.error()));
    return Fail("语义搜索未启用（需配置 TAVIK_EMBED_BACKEND=local/http 并重建索引）");
  }
  // The multimodal engine serving as both engines bears one name: its grid
  // vectors are searched by the semantic leg already.
  const bool visual = clip_engine != nullptr && requested != "keyword" && snap.ClipTextQuery &&
                      (text_engine == nullptr || clip_engine->Name() != text_engine->Name());

  std::vector<db::Hit> keyword;
  if (plan->keyword) {
    for (const FolderSource& src : *sources) {
      auto hits = src.db->SearchKeyword(query, limit);
      if (!hits) return Fail(hits.error());
      for (db::Hit& h : *hits) {
        h.Folder = src.folder;
        keyword.push_back(std::move(h));
      }
    }
  }

  std::vector<db::Hit> semantic;
  if (plan->semantic) {
    auto vec = text_engine->EmbedQuery(query, ctx);
    if (!vec && !plan->lenient) return Fail(Errorf("语义搜索失败: %w", vec.error()));
    if (!vec) {
      log_(Sprintf("⚠️  智能搜索的语义部分不可用，本次自动改用关键词: %v", vec.error()));
    } else {
      const std::string model = text_engine->Name();
      const double floor = embedding::EffectiveSemanticMin(text_engine.get(), snap.SearchSemanticMin);
      for (const FolderSource& src : *sources) {
        auto matches = src.vecs->Search(model, *vec, limit, {});
        if (!matches) return Fail(matches.error());
        if (matches->empty()) continue;
        const VideoTable videos = VideoMap(*src.db);
        for (const vsearch::VectorHit& m : *matches) {
          // NaN never reaches a floor.
          if (floor > 0 && !(m.Score >= floor)) continue;
          auto h = BuildSemanticHit(*src.db, src.folder, m.Kind, m.ItemID, m.VideoID, videos, m.Score);
          if (h) semantic.push_back(std::move(*h));
        }
      }
    }
  }

  std::vector<db::Hit> visual_hits;
  if (visual) {
    auto vecs = clip_engine->EmbedTexts(std::vector<std::string>{query}, ctx);
    std::optional<Error> failed;
    if (!vecs) {
      failed = vecs.error();
    } else if (vecs->empty()) {
      failed = Error("画面匹配引擎没有返回查询向量");
    }
    if (failed && !plan->lenient) return Fail(Errorf("画面匹配失败: %w", *failed));
    if (failed) {
      log_(Sprintf("⚠️  智能搜索的画面匹配部分不可用，本次跳过: %v", *failed));
    } else {
      const std::string model = clip_engine->Name();
      const std::vector<float>& query_vec = vecs->front();
      for (const FolderSource& src : *sources) {
        auto matches = src.vecs->Search(model, query_vec, limit, {std::string(db::kKindGrid)});
        if (!matches) return Fail(matches.error());
        if (matches->empty()) continue;
        const VideoTable videos = VideoMap(*src.db);
        for (const vsearch::VectorHit& m : *matches) {
          if (snap.SearchVisualMin > 0 && !(m.Score >= snap.SearchVisualMin)) continue;
          auto h = BuildVisualHit(*src.db, src.folder, m.Kind, m.ItemID, m.VideoID, videos, m.Score);
          if (h) visual_hits.push_back(std::move(*h));
        }
      }
    }
  }

  // Each leg's list is the folders' lists one after another, never re-sorted
  // across folders: a hit's rank is its place in that concatenation.
  std::vector<db::Hit> fused = vsearch::Fuse(limit, keyword, semantic, visual_hits);
  auto shaped = ShapeHits(fused, *sources, fields);
  if (!shaped) return Fail(shaped.error());
  // Hits keep no source state where its read failed, a detach included.
  if (Result<void> open = StillOpen(*sources); !open) return Fail(open.error());
  const auto total = static_cast<int64_t>(shaped->size());
  return SearchOut{query, plan->mode, total, std::move(*shaped)};
}

void Searches::HandleSearch(http::ResponseWriter& w, http::Request& r) {
  SearchArgs args;
  if (r.method() == "GET") {
    auto param = [&r](std::string_view key) { return std::string(strings::TrimSpace(r.Query(key))); };
    args.Query = param("q");
    args.Mode = param("mode");
    args.Folders = internal::FolderParams(param("folder"), param("folders"));
    args.Limit = internal::FormLimit(param("limit"));
  } else if (r.method() == "POST") {
    if (!httpx::ReadJSON(w, r, args)) return;
  } else {
    // HEAD comes here too: the GET route admits it.
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  auto out = ExecuteSearch(r.context(), args.Query, args.Mode, args.Limit, args.Folders, args.Fields);
  if (!out) {
    http::WriteError(w, out.error().message(), 400);
    return;
  }
  httpx::WriteJSON(w, *out);
}

}  // namespace tavik::server
