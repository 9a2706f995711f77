// The environment check and fix: row by row, whether every tool, runtime
// and model that indexing and search need is usable under the settings
// (Check), and the installers run in a fixed order (Fix).
//
//   for (const doctor::Status& row : doctor::Check(cfg)) print(row);
//   auto r = doctor::Fix(cfg, [](std::string_view f, auto args) { puts(SprintfArgs(f, args)); }, ctx);
//
// Check installs nothing and never fails; its only network access is the
// probe of a remote text-embedding service. Fix runs on the caller's
// thread; its speech step waits for the process-wide speech-preparation
// slot.
#pragma once

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/clip_checks.h"
#include "doctor/download.h"
#include "doctor/embedding.h"
#include "doctor/speech.h"
#include "doctor/status.h"

namespace tavik::config {
struct Config;
}

namespace tavik::doctor {

inline constexpr std::string_view kFFmpegMissing = "未安装（运行 tavik doctor --fix 自动安装，或在配置面板一键安装）";
inline constexpr std::string_view kVLMUnset = "未配置（跳过画面描述，只做转写+抽帧）";

// The model catalogues the rows and fixes consult.
struct Catalogs {
  EmbedCatalog embed;
  ModelCatalog clip;
  ModelCatalog multimodal;
};
// The program's own catalogues.
[[nodiscard]] Catalogs DefaultCatalogs();

// The rows in their fixed order: ffmpeg, ffprobe, speech, vision, text
// embedding, CLIP, multimodal, vector store.
[[nodiscard]] std::vector<Status> Check(const config::Config& cfg, const Catalogs& catalogs);
[[nodiscard]] std::vector<Status> Check(const config::Config& cfg);

// What Fix installs with.
struct FixDeps {
  const Fetcher* fetcher = nullptr;  // ProcessFetcher() when null
  SpeechInstallers speech;           // DefaultSpeechInstallers(*fetcher) when runtime is unset
  Catalogs catalogs = DefaultCatalogs();
};

// ffmpeg (a failure only logged "⚠️ ffmpeg 自动安装失败: %v"), speech (forced),
// ONNX Runtime when EmbedBackend is "local", CLIP, multimodal. The first
// error of the last four is returned unchanged and ends the sequence.
[[nodiscard]] Result<void> Fix(const config::Config& cfg, const Logf& logf, const Context& ctx, FixDeps deps);
[[nodiscard]] Result<void> Fix(const config::Config& cfg, const Logf& logf, const Context& ctx);

namespace internal {

// The legacy SenseVoice layout's file rows below the engine row: the file
// joined to the model directory, or the voice-activity model when empty.
struct LegacySpeechFile {
  std::string_view component;
  std::string_view file;
};
inline constexpr LegacySpeechFile kLegacySpeechFiles[] = {
    {"转写模型（SenseVoice）", "model.int8.onnx"},
    {"转写词表文件（tokens）", "tokens.txt"},
    {"人声检测模型（VAD）", ""},
};
inline constexpr std::string_view kSherpaRow = "转写引擎（sherpa）";
inline constexpr std::string_view kSpeechRow = "语音转写";
inline constexpr std::string_view kVLMRow = "画面理解（AI 看图）";

[[nodiscard]] std::vector<Status> speechRows(const config::Config& cfg);

}  // namespace internal
}  // namespace tavik::doctor
