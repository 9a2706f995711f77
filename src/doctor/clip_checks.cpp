/*
 * Builds the rows, readiness answers and repairs for image search, the vector store and the
 * multimodal model from the settings and a ModelCatalog given by the caller. Small helpers turn
 * the settings into an id and a directory and cover catalogue hooks that are unset. Rows, ready
 * hooks and fixes share these helpers, so a report and a repair look for the same model in the
 * same place. Readiness and repair deal with the library first, then the model id, then the
 * model's files, and return at the first failure.
 */
#include "doctor/clip_checks.h"

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/settings.h"
#include "doctor/onnxruntime.h"

namespace tavik::doctor {
namespace {

// Only the display name uses this; the model's id, directory and validation do not depend on the
// dimension.
constexpr int64_t kDefaultMultimodalDim = 256;

std::string ClipID(const config::Config& cfg) {
  return cfg.ClipModel.empty() ? std::string(kDefaultClipModel) : cfg.ClipModel;
}
// The parent directory of the CLIP models, not the directory of one model. It is empty when
// neither the setting nor the catalogue's hook gives one.
std::string ClipRoot(const config::Config& cfg, const ModelCatalog& c) {
  if (!cfg.ClipCacheDir.empty()) return cfg.ClipCacheDir;
  return c.default_dir ? c.default_dir() : std::string();
}
// Root /cache and id m give /cache/m. Validation takes this path, while installation takes
// ClipRoot.
std::string ClipDir(const config::Config& cfg, const ModelCatalog& c) {
  return path::Join(ClipRoot(cfg, c), ClipID(cfg));
}

std::string MultimodalID(const config::Config& cfg) {
  return cfg.MultimodalModel.empty() ? std::string(kDefaultMultimodalModel) : cfg.MultimodalModel;
}
// The directory of the model itself. No id is appended, so changing MultimodalModel alone leaves
// the path as it was.
std::string MultimodalDir(const config::Config& cfg, const ModelCatalog& c) {
  if (!cfg.MultimodalModelDir.empty()) return cfg.MultimodalModelDir;
  return c.default_dir ? c.default_dir() : std::string();
}

// An unset hook counts as knowing nothing, so the ready hooks and fixes refuse the id before they
// validate or install.
bool Known(const ModelCatalog& c, std::string_view id) { return c.known && c.known(id); }

Result<void> Validate(const ModelCatalog& c, const std::string& dir, std::string_view id) {
  if (!c.validate) return Fail("model catalogue unavailable");
  return c.validate(dir, id);
}

// The meaning of dir depends on the catalogue: the shared root for CLIP, the model's own directory
// for multimodal.
Result<void> Install(const ModelCatalog& c, const std::string& dir, std::string_view id, const Logf& logf,
                     const Context& ctx) {
  if (!c.install) return Fail("model installer unavailable");
  // The callback holds logf by reference, so the installer must not keep it after returning.
  return c.install(dir, id, [&](std::string_view state) { logf("  %s", {installStateCN(state)}); }, ctx);
}

}  // namespace

// An unknown id skips validation. A validation error becomes false and its cause is lost here;
// ClipReady keeps it.
bool ClipModelInstalled(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string id = ClipID(cfg);
  return Known(catalog, id) && Validate(catalog, ClipDir(cfg, catalog), id).has_value();
}

// Gives one row for an unset, off or unknown backend and two for local. The model row passes even
// for an id the catalogue does not know; ClipReady is where such an id is refused.
std::vector<Status> CheckClip(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string& backend = cfg.ClipBackend;
  if (backend.empty() || backend == "off") return {{"以图搜图", true, "未启用（TAVIK_CLIP_BACKEND=local 开启）"}};
  if (backend != "local") return {{"以图搜图", false, Sprintf("未知后端 %q", backend)}};
  const std::string lib = OrtLibPath(cfg);
  const bool have_lib = ExistsNotDir(lib);
  const std::string id = ClipID(cfg);
  // The model downloads on first use, so its absence is no fault.
  return {{"推理库（与语义搜索共用）", have_lib, have_lib ? lib : "未找到（--fix 自动下载）"},
          {"画面匹配模型（CLIP）", true,
           id + (ClipModelInstalled(cfg, catalog) ? "（已就绪）" : "（首次使用自动下载，可在面板预下载）")}};
}

Result<void> ClipReady(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string& backend = cfg.ClipBackend;
  if (backend.empty() || backend == "off") return {};
  if (backend != "local") return Fail(Errorf("以图搜图: 未知后端 %q（可选 off/local）", backend));
  const std::string lib = OrtLibPath(cfg);
  if (!ExistsNotDir(lib)) {
    return Fail(Errorf("缺少 AI 推理库 onnxruntime（%s）：下载模型时自动安装，或运行 tavik doctor --fix", lib));
  }
  const std::string id = ClipID(cfg);
  if (!Known(catalog, id)) return Fail(Errorf("未知的画面匹配模型 %q", id));
  const std::string dir = ClipDir(cfg, catalog);
  // Calls Validate itself and not ClipModelInstalled, because the message needs the cause for %w.
  if (Result<void> r = Validate(catalog, dir, id); !r) {
    return Fail(Errorf("画面匹配模型尚未就绪（%s）: %w", dir, r.error()));
  }
  return {};
}

Result<void> FixClip(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf_in, const Context& ctx,
                     const ModelCatalog& catalog) {
  if (cfg.ClipBackend != "local") return {};
  const Logf logf = logf_in ? logf_in : Discard();
  // For CLIP the file's presence is enough. FixMultimodal calls ensureORTLib without this test,
  // since there an existing library may still be too old.
  if (!ExistsNotDir(OrtLibPath(cfg))) {
    if (Result<void> r = internal::ensureORTLib(fetcher, cfg, logf, ctx); !r) return r;
  }
  const std::string id = ClipID(cfg);
  if (!Known(catalog, id)) return Fail(Errorf("未知的画面匹配模型 %q", id));
  // Returns before the download line is logged, so repeating the repair on an installed model adds
  // no model lines.
  if (ClipModelInstalled(cfg, catalog)) return {};
  logf("==> 下载 CLIP 模型 %s", {id});
  return Install(catalog, ClipRoot(cfg, catalog), id, logf, ctx);
}

// Judges the setting alone and opens no store; a name other than blob, sqlitevec or the empty
// default fails the row.
std::vector<Status> CheckVector(const config::Config& cfg) {
  const std::string& engine = cfg.VectorEngine;
  if (engine.empty() || engine == "blob") {
    return {{"向量存储", true, "标准存储（向量存进索引库 index.db，适合个人库）"}};
  }
  if (engine == "sqlitevec") {
    return {{"向量存储", true,
             "大规模存储（独立向量库 sqlite-vec，适合大库）；各目录所用存储与迁移状态见配置面板「智能搜索」"}};
  }
  return {{"向量存储", false, Sprintf("未知存储 %q（blob/sqlitevec）", engine)}};
}

// The default id gives embeddinggemma-2-256d for a setting of -1 and embeddinggemma-2-768d for
// 768.
std::string MultimodalDisplayName(const config::Config& cfg) {
  const int64_t dim = cfg.MultimodalDim > 0 ? cfg.MultimodalDim : kDefaultMultimodalDim;
  return Sprintf("%s-%dd", MultimodalID(cfg), dim);
}

bool MultimodalModelInstalled(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string id = MultimodalID(cfg);
  return Known(catalog, id) && Validate(catalog, MultimodalDir(cfg, catalog), id).has_value();
}

// Unlike the CLIP row, the model row fails while the model is missing, and its text points to
// --fix.
std::vector<Status> CheckMultimodal(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string& backend = cfg.MultimodalBackend;
  if (backend.empty() || backend == "off") {
    return {{"多模态向量引擎", true, "未启用（TAVIK_MULTIMODAL_BACKEND=gemma 开启）"}};
  }
  if (backend != "gemma") return {{"多模态向量引擎", false, Sprintf("未知后端 %q", backend)}};
  // One flag covers a missing library and an old one, which is why the text below names both.
  const bool outdated = ORTOutdated(cfg);
  const bool installed = MultimodalModelInstalled(cfg, catalog);
  const std::string name = MultimodalDisplayName(cfg);
  return {{"推理库（多模态共用）", !outdated,
           outdated ? Sprintf("缺失或版本过旧（需 onnxruntime ≥%s，--fix 自动升级）", kOrtVersion) : OrtLibPath(cfg)},
          {"统一多模态模型（EmbeddingGemma 2）", installed,
           name + (installed ? "（已就绪）" : "（未就绪，--fix 自动下载）")}};
}

Result<void> MultimodalReady(const config::Config& cfg, const ModelCatalog& catalog) {
  const std::string& backend = cfg.MultimodalBackend;
  if (backend.empty() || backend == "off") return {};
  if (backend != "gemma") return Fail(Errorf("多模态向量引擎: 未知后端 %q（可选 off/gemma）", backend));
  if (ORTOutdated(cfg)) {
    return Fail(Errorf("AI 推理库 onnxruntime 缺失或版本过旧（需 ≥%s）：运行 tavik doctor --fix 自动升级", kOrtVersion));
  }
  const std::string id = MultimodalID(cfg);
  if (!Known(catalog, id)) return Fail(Errorf("未知的统一多模态模型 %q", id));
  // The cause of a failed validation is dropped here; the message names the directory and the
  // remedy instead.
  if (MultimodalModelInstalled(cfg, catalog)) return {};
  return Fail(Errorf("统一多模态模型尚未就绪（%s）: 请在面板下载或运行 tavik doctor --fix", MultimodalDir(cfg, catalog)));
}

Result<void> FixMultimodal(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf_in,
                           const Context& ctx, const ModelCatalog& catalog) {
  if (cfg.MultimodalBackend != "gemma") return {};
  const Logf logf = logf_in ? logf_in : Discard();
  if (Result<void> r = internal::ensureORTLib(fetcher, cfg, logf, ctx); !r) return r;
  const std::string id = MultimodalID(cfg);
  if (!Known(catalog, id)) return Fail(Errorf("未知的统一多模态模型 %q", id));
  if (MultimodalModelInstalled(cfg, catalog)) return {};
  logf("==> 下载统一多模态模型 %s（EmbeddingGemma 2）", {id});
  return Install(catalog, MultimodalDir(cfg, catalog), id, logf, ctx);
}

}  // namespace tavik::doctor
