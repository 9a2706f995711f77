// The sherpa-onnx command-line recogniser: runs the outside sherpa-onnx
// programs once per WAV file (streaming models once per 30-second chunk)
// and reads their output. Also answers where the programs and models are
// expected and which release archive fits a platform, for the environment
// check.
//
//   Result<Sherpa> engine = NewConfigured(cfg);
//   if (!engine) return Fail(engine.error());   // says what is missing
//   auto segs = TranscribeContext(*engine, wav, ctx);
//
// Two arrangements: a model of the speech-model catalogue, named by
// ASRLocalModel, run by "sherpa-onnx-vad-with-offline-asr" with the silero
// voice-activity model or, for streaming models, by "sherpa-onnx"; or, with
// ASRLocalModel empty, the older ("legacy") SenseVoice directory holding
// "model.int8.onnx" and "tokens.txt".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "asr/backend.h"
#include "asrmodels/catalog.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::config {
struct Config;
}

namespace tavik::asr {

inline constexpr std::string_view kOfflineProgram = "sherpa-onnx-vad-with-offline-asr";
inline constexpr std::string_view kStreamingProgram = "sherpa-onnx";
// The release the environment check installs. It unpacks the archive into
// D/tools/ under the archive's name without ".tar.bz2", where the
// "sherpa-onnx-*" look-ups below find it.
inline constexpr std::string_view kSherpaRelease = "v1.13.8";

// The engine. Built once, then read-only: immutable after construction and
// thread-safe, since every call starts a process of its own.
struct Sherpa final : Backend {
  std::string Bin;       // the program to run
  std::string ModelDir;  // the model directory
  std::string VADModel;  // the silero voice-activity model file
  int Threads = 2;       // 0 or less also means 2
  bool UseITN = true;    // inverse text normalisation, legacy SenseVoice only
  asrmodels::Model Model;  // the catalogue model; no id in legacy mode

  [[nodiscard]] Result<std::vector<Segment>> Transcribe(const std::string& wav_path) const override;

  // Streaming catalogue models go chunk by chunk through "sherpa-onnx"
  // (streaming.cpp); the rest run the offline program once. An ended
  // context stops the program and is the result (ErrCanceled or
  // ErrDeadlineExceeded); a program that exits with a failure fails with
  // its standard error text; one that cannot start, with the start failure.
  // No output lines is an empty result, not a failure.
  [[nodiscard]] Result<std::vector<Segment>> TranscribeContext(const std::string& wav_path,
                                                               const Context& ctx) const override;

 private:
  // The first arguments of every run: the thread count, then the model's
  // file options in byte order of their names and its extra arguments, or
  // the three legacy SenseVoice options.
  std::vector<std::string> modelArgs() const;
  [[nodiscard]] Result<std::vector<Segment>> transcribeStreaming(const std::string& wav_path,
                                                                 const Context& ctx) const;
};

// Where a program, its model directory and the voice-activity model are.
// Empty texts are places that could not be found.
struct SherpaPaths {
  std::string bin;
  std::string model_dir;
  std::string vad_model;
  // With `bin` empty: the program looked for and where, as a message says
  // it ("在 PATH 和 D/tools/sherpa-onnx-*/bin 中都没有找到 <program>").
  std::string sought;

  bool operator==(const SherpaPaths&) const = default;
};

// The program data directory; "无法定位数据目录" when it is empty.
[[nodiscard]] Result<std::string> DefaultDir();

// The legacy places; never fails. Program: `bin`, else
// "sherpa-onnx-vad-with-offline-asr" on PATH, else the first, in byte order,
// of D/tools/sherpa-onnx-*/bin/<program>. Model directory: `model_dir`, else
// D/models/sense-voice. Voice-activity model: "silero_vad.onnx" beside the
// model directory.
[[nodiscard]] SherpaPaths ResolvePaths(std::string_view bin, std::string_view model_dir);

// The places for the settings: ResolvePaths(ASRBin, ASRModelDir) without a
// catalogue model. With one: "未知的语音转写模型 %q" for an unknown id,
// "模型 %s 不可用: %s" for an unavailable one; model directory ASRModelDir
// or the model's managed directory; voice-activity model always
// D/models/silero_vad.onnx; program ASRBin, else "sherpa-onnx" (streaming)
// or the offline program on PATH, else the LAST match of
// D/tools/sherpa-onnx-*/bin/<program> (the newest release unpacked there).
// An empty program is not an error here; CheckExecutable reports it.
[[nodiscard]] Result<SherpaPaths> ModelPaths(const config::Config& cfg);

// Success for a non-empty regular file (links followed) with an execute bit
// for anyone; else "sherpa-onnx 转写器不可用: <path>（运行 tavik doctor --fix）".
[[nodiscard]] Result<void> CheckExecutable(const std::string& program);
// CheckExecutable of the program; one found nowhere fails with the same
// text naming what was sought and where instead of its (empty) path.
[[nodiscard]] Result<void> CheckProgram(const SherpaPaths& paths);

// The legacy engine: the program must pass CheckExecutable, and
// model.int8.onnx, tokens.txt and the voice-activity model must exist
// ("缺少 <what>: <path>（运行 tavik doctor --fix 自动下载）" for the first
// missing one).
[[nodiscard]] Result<Sherpa> New(const std::string& bin, const std::string& model_dir,
                                 const std::string& vad_model, bool use_itn);

// The engine the settings describe (the backend selection's sherpa-cli
// engine). Catalogue models are checked with asrmodels::Validate (its
// failure unchanged), then the program, then, for offline models, the
// voice-activity file ("缺少人声检测模型（silero VAD）: <path>（运行 tavik
// doctor --fix）"). Streaming models need no voice-activity file.
[[nodiscard]] Result<Sherpa> NewConfigured(const config::Config& cfg);

// The sherpa-onnx release archive for a platform (Go's names: "linux",
// "darwin", "windows"; "amd64", "arm64") and release; "暂不支持的平台上自动安装
// sherpa-onnx: <os>/<arch>，请手动安装后配置 TAVIK_ASR_BIN" for others.
[[nodiscard]] Result<std::string> PlatformAssetFor(std::string_view os, std::string_view arch,
                                                   std::string_view version);
// The same for the platform this program runs on.
[[nodiscard]] Result<std::string> PlatformAsset(std::string_view version);

}  // namespace tavik::asr
