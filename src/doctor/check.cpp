/*
 * Collects the status rows and runs the installers in sequence. Check calls one row builder after
 * another and joins their results, while Fix prepares its dependencies and then goes from
 * installer to installer. DefaultCatalogs wraps the model packages in small functions, so both
 * reach the catalogues through values a caller can replace. Settings are only read here; what is
 * usable is worked out afresh on each call.
 */
#include "doctor/check.h"

#include "asr/select.h"
#include "base/format.h"
#include "asr/sherpa.h"
#include "base/path.h"
#include "config/settings.h"
#include "clipmodels/catalog.h"
#include "clipmodels/install.h"
#include "doctor/ffmpeg.h"
#include "doctor/onnxruntime.h"
#include "embedmodels/catalog.h"
#include "embedmodels/install.h"
#include "config/paths.h"
#include "media/media.h"
#include "multimodal/model_catalog.h"
#include "multimodal/model_install.h"

namespace tavik::doctor {
namespace {

Status ToolRow(std::string_view name) {
  std::string found = media::ResolveBin(name);
  if (found.empty()) return {std::string(name), false, std::string(kFFmpegMissing)};
  return {std::string(name), true, found};
}

// The row is always marked good, because picture descriptions are optional and indexing goes on
// without them. Only the text differs: with a base URL but no model name, or with NoVLM set, it
// says "not configured".
Status VisionRow(const config::Config& cfg) {
  if (!cfg.NoVLM && !cfg.VLMBaseURL.empty() && !cfg.VLMModel.empty()) {
    return {std::string(internal::kVLMRow), true, cfg.VLMBaseURL + " / " + cfg.VLMModel};
  }
  return {std::string(internal::kVLMRow), true, std::string(kVLMUnset)};
}

void Append(std::vector<Status>& out, std::vector<Status> rows) {
  out.insert(out.end(), rows.begin(), rows.end());
}

}  // namespace

Catalogs DefaultCatalogs() {
  Catalogs c;
  c.embed.default_cache_dir = [] { return embedmodels::DefaultCacheDir(); };
  c.embed.known = [](std::string_view id) { return embedmodels::Lookup(id).has_value(); };
  c.embed.validate = [](const std::string& dir) { return embedmodels::Validate(dir); };

  c.clip.default_dir = [] { return clipmodels::DefaultCacheDir(); };
  c.clip.known = [](std::string_view id) { return clipmodels::Lookup(id).has_value(); };
  // Looks the id up again instead of relying on an earlier `known` call, since the list of
  // required files comes from the catalogue entry. An unknown id becomes an error before the empty
  // optional could be dereferenced.
  c.clip.validate = [](const std::string& dir, std::string_view id) -> Result<void> {
    std::optional<clipmodels::Model> m = clipmodels::Lookup(id);
    if (!m) return Fail(Errorf("未知的画面匹配模型 %q", id));
    return clipmodels::ValidateFiles(dir, m->RequiredFiles());
  };
  // Just the state is passed on from each progress report. The inner function holds `progress` by
  // reference, so it may be used only while this call is running.
  c.clip.install = [](const std::string& root, std::string_view id, const StateFn& progress,
                      const Context& ctx) -> Result<void> {
    std::optional<clipmodels::Model> m = clipmodels::Lookup(id);
    if (!m) return Fail(Errorf("未知的画面匹配模型 %q", id));
    return clipmodels::Install(
        root, *m, [&](const clipmodels::Progress& p) { progress(p.state); }, ctx);
  };

  // The engine's default directory names the model's own folder.
  c.multimodal.default_dir = [] {
    return path::Join({config::DefaultDataDir(), "models", "multimodal", kDefaultMultimodalModel});
  };
  // An empty id is refused here, before the lookup, so it is unknown whatever the catalogue would
  // answer for it.
  c.multimodal.known = [](std::string_view id) { return !id.empty() && multimodal::Lookup(id).has_value(); };
  c.multimodal.validate = [](const std::string& dir, std::string_view id) -> Result<void> {
    std::optional<multimodal::Model> m = multimodal::Lookup(id);
    if (!m) return Fail(Errorf("未知的统一多模态模型 %q", id));
    return multimodal::ValidateModel(dir, *m);
  };
  c.multimodal.install = [](const std::string& dir, std::string_view id, const StateFn& progress,
                            const Context& ctx) -> Result<void> {
    std::optional<multimodal::Model> m = multimodal::Lookup(id);
    if (!m) return Fail(Errorf("未知的统一多模态模型 %q", id));
    return multimodal::Install(
        dir, *m, [&](const modelinstall::Progress& p) { progress(p.state); }, ctx);
  };
  return c;
}

// Find rows by name, not by position. Speech gives one row or four, so the vision row is at index
// 3 in the first case and 6 in the second.
std::vector<Status> Check(const config::Config& cfg, const Catalogs& catalogs) {
  std::vector<Status> rows;
  rows.push_back(ToolRow("ffmpeg"));
  rows.push_back(ToolRow("ffprobe"));
  Append(rows, internal::speechRows(cfg));
  rows.push_back(VisionRow(cfg));
  Append(rows, CheckEmbedding(cfg, catalogs.embed));
  Append(rows, CheckClip(cfg, catalogs.clip));
  Append(rows, CheckMultimodal(cfg, catalogs.multimodal));
  Append(rows, CheckVector(cfg));
  return rows;
}

std::vector<Status> Check(const config::Config& cfg) { return Check(cfg, DefaultCatalogs()); }

Result<void> Fix(const config::Config& cfg, const Logf& logf_in, const Context& ctx, FixDeps deps) {
  // An unset logger is replaced, so every step below can log without testing it first.
  const Logf logf = logf_in ? logf_in : Discard();
  const Fetcher& fetcher = deps.fetcher ? *deps.fetcher : ProcessFetcher();
  // Only `runtime` is tested: if it is unset, the whole set is replaced, including any other
  // installer the caller filled in. This must follow the choice of fetcher, which the defaults are
  // built on. `deps` is a copy, so the caller's value does not change.
  if (!deps.speech.runtime) deps.speech = DefaultSpeechInstallers(fetcher);

  // Speech and the rest do not need ffmpeg to be installed first.
  if (Result<void> r = FixFFmpeg(fetcher, logf, ctx); !r) logf("⚠️ ffmpeg 自动安装失败: %v", {r.error()});
  auto progress = [&](const asrmodels::Progress& p) { logf("语音转写模型: %s", {installStateCN(p.state)}); };
  // From here on a failure ends the run, and later steps are not attempted: an error in the CLIP
  // step, for instance, leaves multimodal untouched.
  if (Result<void> r = internal::prepareASR(cfg, progress, true, deps.speech, ctx); !r) return r;
  if (Result<void> r = FixEmbedding(fetcher, cfg, logf, ctx); !r) return r;
  if (Result<void> r = FixClip(fetcher, cfg, logf, ctx, deps.catalogs.clip); !r) return r;
  return FixMultimodal(fetcher, cfg, logf, ctx, deps.catalogs.multimodal);
}

Result<void> Fix(const config::Config& cfg, const Logf& logf, const Context& ctx) {
  return Fix(cfg, logf, ctx, FixDeps{});
}

namespace internal {

std::vector<Status> speechRows(const config::Config& cfg) {
  // One summary row serves the newer settings: a named local model, or a backend other than
  // "local". An empty backend counts as "local", so with no local model named both fall through to
  // the file-by-file rows below.
  if (!cfg.ASRLocalModel.empty() || (!cfg.ASRBackend.empty() && cfg.ASRBackend != "local")) {
    // The settings are checked before the backend is looked at, so an OpenAI setup that fails the
    // check shows its error, not a good row.
    if (Result<void> r = asr::CheckConfig(cfg); !r) return {{std::string(kSpeechRow), false, r.error().message()}};
    if (cfg.ASRBackend == "openai") {
      return {{std::string(kSpeechRow), true, "OpenAI / " + cfg.ASRModel + "（不需要本地模型）"}};
    }
    return {{std::string(kSpeechRow), true, cfg.ASRLocalModel}};
  }
  const asr::SherpaPaths p = asr::ResolvePaths(cfg.ASRBin, cfg.ASRModelDir);
  // When no program was found, the row shows the place that was searched, so the user sees where
  // it is expected.
  std::vector<Status> rows{{std::string(kSherpaRow), asr::CheckProgram(p).has_value(), p.bin.empty() ? p.sought : p.bin}};
  // "tokens.txt" is joined to the model directory, while the entry without a file name takes the
  // voice-activity path already resolved. The path is shown whether or not the file is usable.
  for (const LegacySpeechFile& f : kLegacySpeechFiles) {
    const std::string file = f.file.empty() ? p.vad_model : path::Join(p.model_dir, f.file);
    rows.push_back({std::string(f.component), nonemptyFile(file), file});
  }
  return rows;
}

}  // namespace internal
}  // namespace tavik::doctor
