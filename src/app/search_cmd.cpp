/*
 * Runs the search command, turning a text query or a picture into ranked hits from the indexes of
 * one or more folders. cmdSearch parses the flags, settles the folders and opens their catalogs
 * one at a time. For text, runSearch supplies keyword and meaning lists and visualHits adds
 * picture matches, and the lists gathered over the folders are fused; for a picture,
 * visualImageHits supplies hits that are sorted by score. Engines built on the way are handed to
 * one SearchEngines, which must outlive the raw pointers taken from them.
 */
#include "app/search_cmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "app/command_output.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "clip/local.h"
#include "config/text_case.h"
#include "daemoncfg/config.h"
#include "daemoncfg/paths.h"
#include "db/embeddings.h"
#include "embedding/from_config.h"
#include "embedding/text.h"
#include "platform/json/record.h"
#include "vsearch/fuse.h"
#include "vsearch/topk.h"
#include "vstore/blob.h"
#include "vstore/cached.h"
#include "vstore/engine.h"

namespace tavik::app {

namespace {

constexpr std::string_view kSearchUsage =
    "用法: tavik search [-mode auto|keyword|semantic|hybrid] [-image <图片路径>] [-json] [-n 条数] <关键词> [folder...]";
// Reported when there is nothing to look in: no folder argument, no index in the current directory
// and none from the daemon configuration. kNotIndexed is for folders that are known but of which
// none has an index file.
constexpr std::string_view kNoFolders =
    "未指定搜索目录，且当前目录尚未建索引；请指定 [folder...] 或先运行: tavik index <folder>";
constexpr std::string_view kNotIndexed = "指定的目录尚未建索引，先运行: tavik index <folder>";
constexpr std::string_view kNoEmbedder = "语义搜索未启用（需配置 TAVIK_EMBED_BACKEND=local/http 并重建索引）";

// Videos by ID, so that vector matches can be given a file name without a query for each. A failed
// listing yields an empty map, and the callers then drop every match because its video is not
// found.
std::map<std::string, db::Video> VideoMap(const db::DB& cat) {
  std::map<std::string, db::Video> m;
  if (Result<std::vector<db::Video>> all = cat.ListVideos()) {
    for (db::Video& v : *all) m.emplace(v.ID, std::move(v));
  }
  return m;
}

// Fills what the match and its video know. Start, End and Text are left for the caller, which
// reads them from the shot or segment.
db::Hit HitOf(const vsearch::VectorHit& m, const db::Video& v, const std::string& folder) {
  db::Hit h;
  h.Type = m.Kind;
  h.ID = m.ItemID;
  h.VideoID = m.VideoID;
  h.Folder = folder;
  h.Filename = v.Filename;
  h.Filepath = v.Filepath;
  h.Score = m.Score;
  return h;
}

// The picture engine, kept with the command's other engines; null when it
// is not configured or cannot be built.
const embedding::VisualEmbedder* ClipEngine(const config::Config& cfg, SearchEngines& engines) {
  Result<std::unique_ptr<embedding::VisualEmbedder>> e = clip::FromConfig(cfg);
  if (!e || !*e) return nullptr;
  // The raw pointer is taken before ownership moves to engines; it stays valid because moving a
  // unique_ptr does not move the engine itself.
  const embedding::VisualEmbedder* raw = e->get();
  engines.KeepVisual(std::move(*e));
  return raw;
}

// Grid matches of `query_vec`, as both visual searches build them.
std::vector<db::Hit> GridHits(db::DB& cat, const std::string& folder, const embedding::VisualEmbedder& engine,
                              const std::vector<float>& query_vec, int64_t n, double floor, bool keep_missing) {
  std::unique_ptr<vstore::Store> store = cachedRows(cat, folder);
  // Rows are requested under the engine's own name, since vectors of different models cannot be
  // compared.
  Result<vstore::Rows> rows = store->EmbeddingsForModel(engine.Name(), {std::string(db::kKindGrid)});
  if (!rows) return {};
  std::map<std::string, db::Video> videos = VideoMap(cat);
  std::vector<vsearch::VectorHit> top = vsearch::TopK(**rows, query_vec, n);
  // The floor applies after the cut to n, so fewer than n hits can come back: with n = 20 and 8 of
  // the top 20 below the floor, 12 remain. A floor of 0 or less turns the filter off.
  if (floor > 0) top = vsearch::MinScore(std::move(top), floor);
  std::vector<db::Hit> hits;
  for (const vsearch::VectorHit& m : top) {
    auto v = videos.find(m.VideoID);
    if (v == videos.end()) continue;
    db::Hit h = HitOf(m, v->second, folder);
    h.Type = std::string(db::kKindGrid);
    if (Result<db::Shot> shot = cat.ShotByID(m.ItemID)) {
      h.Start = shot->Start;
      h.End = shot->End;
      h.GridImage = shot->GridImage;
      h.Text = shot->Description;
    } else if (!keep_missing) {
      continue;
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

void SetFolder(std::vector<db::Hit>& hits, const std::string& folder) {
  for (db::Hit& h : hits) h.Folder = folder;
}

// Grid and shot hits are labelled as picture matches, and every other type as transcript.
std::string KindLabel(std::string_view type) { return type == "shot" || type == "grid" ? "画面" : "转写"; }

// One hit as two lines, for example "[1] a.mp4 00:00:05–00:00:09 (画面 得分 0.8123)" and the indented
// text below it. The score is left out when it is zero, negative or NaN; i is the number shown, so
// callers pass the index plus one.
std::string Entry(size_t i, const db::Hit& h, std::string_view kind) {
  std::string line = Sprintf("[%d] %s %s–%s (%s", i, h.Filename, fmtT(h.Start), fmtT(h.End), kind);
  if (h.Score > 0) line += Sprintf(" 得分 %.4f", h.Score);
  line += Sprintf(")\n    %s\n", h.Text);
  return line;
}

}  // namespace

// Closes the engines before their owning pointers are released. Text engines need the cast because
// closing belongs to the separate Closer interface; an engine without it is simply destroyed.
// Close errors are ignored, as a destructor has no one to report them to.
SearchEngines::~SearchEngines() {
  for (auto& v : visual_) (void)v->Close();
  for (auto& t : text_) {
    if (auto* c = dynamic_cast<embedding::Closer*>(t.get())) (void)c->Close();
  }
}

// Drops the fraction rather than rounding: 3725.9 becomes 3725, which is 1 hour, 2 minutes and 5
// seconds, so "01:02:05".
std::string fmtT(double seconds) {
  auto s = static_cast<int64_t>(std::trunc(seconds));
  return Sprintf("%02d:%02d:%02d", s / 3600, (s % 3600) / 60, s % 60);
}

std::string ModeLabel(std::string_view mode) {
  if (mode == "keyword") return "关键词";
  if (mode == "semantic") return "语义";
  if (mode == "hybrid") return "混合";
  // Matches the mode that hybridSearch reports when its semantic half fails. The test is on the
  // prefix, so the text inside the parentheses can change freely, but "keyword(" must stay.
  if (mode.size() >= 8 && mode.starts_with("keyword(")) return "关键词（语义暂不可用，已自动改用关键词）";
  return std::string(mode);
}

// When OpenFor fails, a cached blob store over the same catalog takes its place, so callers always
// get a store and have no error to handle. Both are built on cat; the searches here let the store
// go before cmdSearch closes the catalog.
std::unique_ptr<vstore::Store> cachedRows(db::DB& cat, const std::string& folder) {
  if (Result<std::unique_ptr<vstore::Store>> s = vstore::OpenFor(cat, folder)) return std::move(*s);
  return vstore::NewCached(vstore::NewBlob(cat), vstore::KVVersion(cat));
}

// Embeds the query, ranks the stored vectors against it and then reads the text and times of each
// match from the catalog. Failing to embed or to load the rows is an error, while a single match
// whose video, shot or segment cannot be read is skipped.
Result<std::vector<db::Hit>> semanticSearch(db::DB& cat, const std::string& folder,
                                            const embedding::Embedder& embedder, const std::string& query,
                                            int64_t n, double floor) {
  Result<embedding::Vector> q = embedder.EmbedQuery(query, Context::Background());
  if (!q) return Fail(q.error());
  std::unique_ptr<vstore::Store> store = cachedRows(cat, folder);
  // No kind is named here, unlike in GridHits; matches that are neither shot nor segment fall out
  // at the end of the loop.
  Result<vstore::Rows> rows = store->EmbeddingsForModel(embedder.Name(), {});
  if (!rows) return Fail(rows.error());
  std::map<std::string, db::Video> videos = VideoMap(cat);
  std::vector<vsearch::VectorHit> top = vsearch::TopK(**rows, *q, n);
  if (floor > 0) top = vsearch::MinScore(std::move(top), floor);
  std::vector<db::Hit> hits;
  for (const vsearch::VectorHit& m : top) {
    auto v = videos.find(m.VideoID);
    if (v == videos.end()) continue;
    db::Hit h = HitOf(m, v->second, folder);
    if (m.Kind == db::kKindShot) {
      Result<db::Shot> shot = cat.ShotByID(m.ItemID);
      if (!shot) continue;
      h.Start = shot->Start;
      h.End = shot->End;
      h.Text = shot->Description;
    } else if (m.Kind == db::kKindSegment) {
      Result<db::Segment> seg = cat.SegmentByID(m.ItemID);
      // Segments whose text counts as carrying no meaning are left out even when their vector
      // scored well.
      if (!seg || embedding::IsZeroSemantic(seg->Text)) continue;
      h.Start = seg->Start;
      h.End = seg->End;
      h.Text = seg->Text;
    }
    // Text is set only in the two branches above, so this drops matches of other kinds as well as
    // shots with an empty description.
    if (!h.Text.empty()) hits.push_back(std::move(h));
  }
  return hits;
}

// Gives both lists unfused, so that cmdSearch can gather them over all folders first. A keyword
// failure fails the search, but a semantic failure only downgrades it: the keyword hits are kept
// and the mode says so.
Result<SearchLists> hybridSearch(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                 const embedding::Embedder& embedder, const std::string& query, int64_t n) {
  Result<std::vector<db::Hit>> kw = cat.SearchKeyword(query, n);
  if (!kw) return Fail(kw.error());
  SetFolder(*kw, folder);
  double floor = embedding::EffectiveSemanticMin(&embedder, cfg.SearchSemanticMin);
  Result<std::vector<db::Hit>> sem = semanticSearch(cat, folder, embedder, query, n, floor);
  if (!sem) return SearchLists{.mode = "keyword(语义降级)", .keyword = std::move(*kw), .meaning = {}};
  return SearchLists{.mode = "hybrid", .keyword = std::move(*kw), .meaning = std::move(*sem)};
}

// Chooses the search by mode, ignoring case; an empty mode means auto. Without a usable embedder,
// auto falls back to keywords, whereas semantic and hybrid return an error because the user asked
// for meaning explicitly.
Result<SearchLists> runSearch(const config::Config& cfg, db::DB& cat, const std::string& folder,
                              const std::string& query, const std::string& mode, int64_t n,
                              SearchEngines& engines) {
  const std::string lower = config::ToLower(mode);
  auto keyword_only = [&]() -> Result<SearchLists> {
    Result<std::vector<db::Hit>> kw = cat.SearchKeyword(query, n);
    if (!kw) return Fail(kw.error());
    SetFolder(*kw, folder);
    return SearchLists{.mode = "keyword", .keyword = std::move(*kw), .meaning = {}};
  };
  // Returns before any embedder is built, so keyword search works without one and does not pay for
  // loading it.
  if (lower == "keyword") return keyword_only();
  if (lower != "auto" && !lower.empty() && lower != "semantic" && lower != "hybrid") {
    return Fail(Errorf("未知搜索模式 %q（可选 auto/keyword/semantic/hybrid）", mode));
  }
  Result<std::unique_ptr<embedding::Embedder>> built = embedding::FromConfig(cfg);
  const embedding::Embedder* embedder = nullptr;
  if (built && *built) {
    embedder = built->get();
    // Handing the engine over keeps it alive after this function returns; embedder goes on
    // pointing to it.
    engines.KeepText(std::move(*built));
  }
  if (lower == "auto" || lower.empty()) {
    if (!embedder) return keyword_only();
    return hybridSearch(cfg, cat, folder, *embedder, query, n);
  }
  // Two different failures: building the engine went wrong, or it succeeded without giving an
  // engine because none is configured.
  if (!built) return Fail(built.error());
  if (!embedder) return Fail(std::string(kNoEmbedder));
  if (lower == "hybrid") return hybridSearch(cfg, cat, folder, *embedder, query, n);
  double floor = embedding::EffectiveSemanticMin(embedder, cfg.SearchSemanticMin);
  Result<std::vector<db::Hit>> sem = semanticSearch(cat, folder, *embedder, query, n, floor);
  if (!sem) return Fail(sem.error());
  return SearchLists{.mode = mode, .keyword = {}, .meaning = std::move(*sem)};
}

// Picture matches for a text query, an extra beside the other lists: a missing engine, the setting
// turned off or a failed embedding gives no hits instead of an error, so the text search still
// stands.
std::vector<db::Hit> visualHits(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                const std::string& query, int64_t n, SearchEngines& engines) {
  const embedding::VisualEmbedder* engine = ClipEngine(cfg, engines);
  if (!engine || !cfg.ClipTextQuery) return {};
  std::vector<std::string> texts = {query};
  Result<std::vector<embedding::Vector>> vecs = engine->EmbedTexts(texts, Context::Background());
  if (!vecs || vecs->empty()) return {};
  return GridHits(cat, folder, *engine, vecs->front(), n, cfg.SearchVisualMin, false);
}

std::vector<db::Hit> visualImageHits(const config::Config& cfg, db::DB& cat, const std::string& folder,
                                     const std::string& image, int64_t n, SearchEngines& engines) {
  const embedding::VisualEmbedder* engine = ClipEngine(cfg, engines);
  if (!engine) return {};
  std::vector<std::string> paths = {image};
  Result<std::vector<embedding::Vector>> vecs = engine->EmbedImages(paths, Context::Background());
  if (!vecs || vecs->empty()) return {};
  // Neither the floor nor the shot check applies to a picture query: the nearest n grids are kept
  // however low they score.
  return GridHits(cat, folder, *engine, vecs->front(), n, 0, true);
}

// Best score first, cut to n. Scores {0.2, NaN, 0.9} with n = 2 become {0.9, 0.2}; n below 1
// leaves nothing.
void SortImageHits(std::vector<db::Hit>& hits, int64_t n) {
  // A strict weak order with every NaN after every number.
  std::sort(hits.begin(), hits.end(), [](const db::Hit& a, const db::Hit& b) {
    // A plain comparison is false both ways for NaN, which would make it equivalent to every
    // number and break the ordering that std::sort requires.
    if (std::isnan(a.Score)) return false;
    if (std::isnan(b.Score)) return true;
    return a.Score > b.Score;
  });
  hits.resize(n < 1 ? 0 : std::min(hits.size(), static_cast<size_t>(n)));
}

Result<std::string> HitsJSON(const std::vector<db::Hit>& hits) {
  return json::Marshal(hits, {.indent = true, .escape_html = true, .sort_keys = false});
}

// Usage and search errors are returned to the caller; finding nothing is a success that prints an
// empty result.
Result<void> cmdSearch(const std::vector<std::string>& args) {
  flag::FlagSet fs("search");
  int64_t* n = fs.Int("n", 20, "最多返回条数");
  std::string* mode = fs.String("mode", "auto", "搜索模式：auto（智能）/keyword（关键词）/semantic（语义）/hybrid（混合）");
  std::string* image = fs.String("image", "", "以图搜图：查询图片的本地路径");
  bool* as_json = fs.Bool("json", false, "以 JSON 格式输出搜索结果");
  if (Result<void> r = fs.Parse(args); !r) return r;

  // An image made only of spaces counts as not given, so the command then expects a keyword.
  const bool by_image = !strings::TrimSpace(*image).empty();
  std::vector<std::string> rest = fs.Args();
  if (!by_image && rest.empty()) return Fail(std::string(kSearchUsage));
  std::string query;
  if (!by_image) {
    // For text the first argument is the query and the rest are folders; with an image all
    // arguments are folders. So "cat /a /b" searches /a and /b for "cat".
    query = rest.front();
    rest.erase(rest.begin());
  }
  std::vector<std::string> folders = rest;
  if (folders.empty()) {
    // An index in the current directory wins over the configured folders, which are read only when
    // there is none.
    if (PathExists(db::IndexDBPath("."))) {
      folders = {"."};
    } else if (Result<daemoncfg::Config> file = daemoncfg::Load(daemoncfg::ConfigPath())) {
      for (const daemoncfg::FolderConfig& f : file->Folders) folders.push_back(f.Path);
    }
    if (folders.empty()) return Fail(std::string(kNoFolders));
  }
  config::Config cfg = loadRuntimeConfig();

  // Declared outside the loop so that the engines live through all folders and are closed once,
  // when the command returns.
  SearchEngines engines;
  std::vector<db::Hit> keyword, meaning, visual;
  std::string effective;
  bool indexed = false;
  for (const std::string& folder : folders) {
    const std::string cat_path = db::IndexDBPath(folder);
    if (!PathExists(cat_path)) continue;
    // Set before the catalog is opened: a folder whose index exists but does not open is skipped,
    // and is not reported as unindexed.
    indexed = true;
    Result<std::unique_ptr<db::DB>> cat = db::DB::Open(cat_path);
    if (!cat) continue;
    if (by_image) {
      std::vector<db::Hit> hits = visualImageHits(cfg, **cat, folder, *image, *n, engines);
      (void)(*cat)->Close();
      visual.insert(visual.end(), hits.begin(), hits.end());
      continue;
    }
    Result<SearchLists> lists = runSearch(cfg, **cat, folder, query, *mode, *n, engines);
    // Unlike a catalog that does not open, a failed search ends the whole command, and hits from
    // earlier folders are not printed.
    if (!lists) {
      (void)(*cat)->Close();
      return Fail(lists.error());
    }
    std::vector<db::Hit> vis;
    // Keyword mode stays purely textual; the other modes also try picture matches, even where
    // runSearch fell back to keywords.
    if (config::ToLower(*mode) != "keyword") vis = visualHits(cfg, **cat, folder, query, *n, engines);
    (void)(*cat)->Close();
    // The heading shows the mode of the first folder that was searched.
    if (effective.empty()) effective = lists->mode;
    keyword.insert(keyword.end(), lists->keyword.begin(), lists->keyword.end());
    meaning.insert(meaning.end(), lists->meaning.begin(), lists->meaning.end());
    visual.insert(visual.end(), vis.begin(), vis.end());
  }
  if (!indexed) return Fail(std::string(kNotIndexed));

  if (by_image) {
    // Each folder gave up to n hits of its own, so the joined list is sorted again and cut to n
    // overall.
    SortImageHits(visual, *n);
    if (*as_json) {
      if (visual.empty()) {
        // An empty picture search prints null in JSON, while an empty text search prints [];
        // scripts reading the output see this difference.
        Out("null\n");
        return {};
      }
      Result<std::string> text = HitsJSON(visual);
      if (!text) return Fail(text.error());
      Out(*text + "\n");
      return {};
    }
    if (visual.empty()) {
      Out("无结果\n");
      return {};
    }
    std::string out = Sprintf("（模式：以图搜图，图片: %s）\n", *image);
    for (size_t i = 0; i < visual.size(); ++i) out += Entry(i + 1, visual[i], "画面");
    out += Sprintf("\n共 %d 条命中（跨 %d 个目录）\n", visual.size(), folders.size());
    Out(out);
    return {};
  }
  if (keyword.empty() && meaning.empty() && visual.empty()) {
    Out(*as_json ? "[]\n" : "无结果\n");
    return {};
  }
  // The three lists are ranked in different ways, so they are passed separately and merged only
  // here, once all folders are in.
  std::vector<db::Hit> fused = vsearch::Fuse(*n, keyword, meaning, visual);
  if (*as_json) {
    Result<std::string> text = HitsJSON(fused);
    if (!text) return Fail(text.error());
    Out(*text + "\n");
    return {};
  }
  std::string out = Sprintf("（模式 %s）\n", ModeLabel(effective));
  for (size_t i = 0; i < fused.size(); ++i) out += Entry(i + 1, fused[i], KindLabel(fused[i].Type));
  out += Sprintf("\n共 %d 条命中（跨 %d 个目录）\n", fused.size(), folders.size());
  Out(out);
  return {};
}

}  // namespace tavik::app
