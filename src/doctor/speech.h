// Speech runtime provisioning: whatever local transcription still lacks
// (the sherpa-onnx runtime, the catalogue speech model, the silero
// voice-activity model) is installed, one preparation at a time in the
// process.
//
//   Result<void> r = doctor::PrepareASR(cfg, [](const asrmodels::Progress& p) {
//     show(doctor::installStateCN(p.state), p.note);
//   }, ctx);
//
// Every caller that may install (the speech-model manager, the indexer's
// lazily prepared backend, the doctor's Fix) takes one process-wide slot
// and waits for it without a time limit, giving up as soon as its Context
// ends. Callers that only test never wait. The slot covers the downloads,
// so two preparations never install into the same directories at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "asrmodels/catalog.h"
#include "asrmodels/install.h"
#include "base/context.h"
#include "base/error.h"
#include "doctor/download.h"

namespace tavik::config {
struct Config;
}

namespace tavik::doctor {

// The sherpa-onnx release every platform installs.
inline constexpr std::string_view kSherpaVersion = "v1.13.8";
// The catalogue model installed when the settings name none.
inline constexpr std::string_view kDefaultSpeechModel = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";

// Installs the runtime for the running platform; its lines go to the Logf.
using RuntimeInstaller = std::function<Result<void>(const Logf& logf, const Context& ctx)>;
// Installs a catalogue model into a model directory.
using ModelInstaller = std::function<Result<void>(const std::string& model_dir, const asrmodels::ProgressFn& progress,
                                                  const asrmodels::Model& model, const Context& ctx)>;
// Downloads one file to `dest`.
using FileDownloader = std::function<Result<void>(const std::string& url, const std::string& dest,
                                                  const Logf& logf, const Context& ctx)>;

// What a preparation installs with, and where the voice-activity model
// comes from.
struct SpeechInstallers {
  RuntimeInstaller runtime;
  ModelInstaller model;
  FileDownloader file;
  std::string vad_url;
};

// installSherpa, the speech catalogue's Install and downloadFile, with
// the sources and client of `fetcher` (which must outlive the result).
[[nodiscard]] SpeechInstallers DefaultSpeechInstallers(const Fetcher& fetcher = ProcessFetcher());

// The silero voice-activity model: the sherpa-onnx release tagged
// "asr-models", asset "silero_vad.onnx".
[[nodiscard]] std::string SileroVADURL(const ReleaseSources& sources);

// Whether the speech backend can be built from the settings (the speech
// engines' CheckConfig).
[[nodiscard]] Result<void> ASRReady(const config::Config& cfg);

// prepareASR without force, with the default installers.
[[nodiscard]] Result<void> PrepareASR(const config::Config& cfg, const asrmodels::ProgressFn& progress,
                                      const Context& ctx);

// The release archive's name for a platform (Go's names), the tag filled
// in; "暂不支持的平台上自动安装 sherpa-onnx: %s/%s，请手动安装后配置 TAVIK_ASR_BIN" for
// a platform without one.
[[nodiscard]] Result<std::string> SherpaAssetName(std::string_view goos, std::string_view goarch);
// Its download address.
[[nodiscard]] Result<std::string> SherpaURL(const Fetcher& fetcher, std::string_view goos, std::string_view goarch);

// Downloads the runtime for any platform and unpacks the archive's "bin/"
// and "lib/" into a staging directory beside `dest`, which then replaces
// `dest` as a whole (publishDir). A failure leaves `dest` as it was and
// removes the staging directory.
[[nodiscard]] Result<void> FetchSherpaTo(const Fetcher& fetcher, const std::string& dest, std::string_view goos,
                                         std::string_view goarch, const Logf& logf, const Context& ctx);
[[nodiscard]] Result<void> FetchSherpaTo(const std::string& dest, std::string_view goos, std::string_view goarch,
                                         const Logf& logf, const Context& ctx);
// The same from an archive already on disk.
[[nodiscard]] Result<void> ExtractSherpaArchive(const std::string& archive_path, const std::string& dest,
                                                const Logf& logf);

namespace internal {

// The preparation. Nothing is installed, and the result is CheckConfig's,
// for a remote or unknown backend (ASRBackend neither empty nor "local"),
// or when no catalogue model is configured and `force` is not set (force
// prepares the legacy SenseVoice layout with the default model). Otherwise,
// holding the slot: "ready" at once when the backend can already be built;
// else the runtime (unless the settings name a program, which is only
// tested), the model (a custom model directory is only tested: "自定义模型
// 目录校验失败: %w") and, for offline models, the voice-activity model, each
// only when missing, in that order; the first failure ends it. Progress:
// "runtime", "preparing" (one per installer log line, in Note), the model
// installer's own, "vad", then "ready", or "failed" with the error text on
// any failure, also a Context that ends while waiting for the slot.
// `progress` may be empty.
[[nodiscard]] Result<void> prepareASR(const config::Config& cfg, const asrmodels::ProgressFn& progress, bool force,
                                      const SpeechInstallers& installers, const Context& ctx);

// Installs the runtime for the running platform into the tools directory,
// in a directory named after the release archive (less ".tar.bz2").
[[nodiscard]] Result<void> installSherpa(const Fetcher& fetcher, const Logf& logf, const Context& ctx);

}  // namespace internal
}  // namespace tavik::doctor
