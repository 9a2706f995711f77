// GemmaEngine: texts, images and spans of audio in one vector space, from
// the EmbeddingGemma 2 ONNX export run in process: a text backbone that
// reads token ids and, in place of a medium's soft tokens, the feature rows
// of the vision or the audio tower.
//
//   Result<std::unique_ptr<embedding::MultimodalEmbedder>> e = multimodal::FromConfig(cfg);
//   if (!e) return Fail(e.error());          // configured, but cannot be built
//   if (*e == nullptr) ...                   // switched off
//   std::shared_ptr<embedding::MultimodalEmbedder> mm = std::move(*e);
//   std::shared_ptr<embedding::Embedder> text = mm;        // the same engine serves
//   std::shared_ptr<embedding::VisualEmbedder> visual = mm; // all three roles
//   if (mm->Embeds(embedding::Medium::kImage)) ... mm->EmbedImages(grids, ctx) ...
//
// The model directory (MultimodalModelDir, else DefaultCacheDir()) holds the
// backbone ("model_q4.onnx", "model_quantized.onnx" or "model.onnx", the
// first present, with its "_data" file), "tokenizer.json" (BPE), and
// optionally the towers "vision_encoder[_q4].onnx" and, only when
// MultimodalAudio is on, "audio_encoder[_q4].onnx", each with a "_data"
// file. Texts go in as prompts (FormatQuery, FormatDoc) of at most 4094
// content ids; an image or a clip first runs its tower, whose T feature rows
// replace a run of T soft tokens between the medium's opening and closing
// tokens. Every vector is the first Dim() values of the backbone's 768,
// scaled to unit length.
//
// A medium is embedded only with a working tower: without one (files
// missing, a session that failed to open, audio switched off) its calls
// fail, and Embeds says so up front, so that callers leave that medium out
// rather than store vectors that mean nothing.
//
// Thread-safe: any number of callers share one engine. Tokenising, decoding
// and the audio front end run in parallel; every session run holds the one
// engine lock for the run alone, so runs never overlap. Close waits for the
// running calls, then releases the sessions; calls after it fail with
// "multimodal: " + ErrEngineClosed. The runtime environment is the
// process's (onnxrt::Ensure) and outlives every engine.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embedding/call_guard.h"
#include "embedding/engine.h"
#include "multimodal/bpe_tokenizer.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"
#include "platform/ort/value.h"

namespace tavik::config {
struct Config;
}

namespace tavik::multimodal {

using embedding::Vector;

inline constexpr int kBackboneWidth = 768;  // values of one backbone output row
inline constexpr int kFeatureWidth = 512;   // values of one media feature row
inline constexpr int64_t kMaxTokens = 1 << 20;
inline constexpr double kSemanticMin = 0.75;
inline constexpr size_t kMinClipSamples = 321;  // shorter clips are padded with zeros

class GemmaEngine final : public embedding::MultimodalEmbedder, public embedding::SemanticMiner {
 public:
  ~GemmaEngine() override;
  GemmaEngine(const GemmaEngine&) = delete;
  GemmaEngine& operator=(const GemmaEngine&) = delete;

  int Dim() const override { return dim_; }
  std::string Name() const override { return name_; }
  double SemanticMin() const override { return kSemanticMin; }
  // Text always; images and audio when their tower's session opened. Fixed
  // at construction (Close does not change it).
  bool Embeds(embedding::Medium medium) const override;

  // The vector of FormatQuery(text). Does not consult the context.
  // Failures: "multimodal: 文本 token 序列异常（%d）", "multimodal: 构造空媒体特征:
  // %w", "multimodal: 文本主干推理失败: %w", "multimodal: 文本主干输出类型异常 %s",
  // "multimodal: 文本主干输出形状异常 %v", the runtime's tensor errors, and
  // "multimodal: " + ErrEngineClosed after Close.
  [[nodiscard]] Result<Vector> EmbedQuery(std::string_view text, const Context& ctx) const override;
  // EmbedQuery of each text, in order.
  [[nodiscard]] Result<std::vector<Vector>> EmbedTexts(std::span<const std::string> texts,
                                                       const Context& ctx) const override;
  // One entry per text, each one vector of FormatDoc(text, "") (documents
  // are never chunked), or none when the text has no meaning
  // (embedding::IsZeroSemantic). The context is checked before each text.
  [[nodiscard]] Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                                  const Context& ctx) const override;
  // One vector per image file. Failures, beyond those of the backbone: the
  // medium's unavailability ("multimodal: 无法向量化图片: %s"), those of
  // PreprocessGemmaImage, "multimodal: 图片 %s 有效 patch 不足", "multimodal:
  // 视觉塔推理失败: %w" and the tower output checks ("multimodal: image 塔输出
  // …"). The context is checked before each image.
  [[nodiscard]] Result<std::vector<Vector>> EmbedImages(std::span<const std::string> paths,
                                                        const Context& ctx) const override;
  // One vector per clip of 16 kHz samples (clips of 320 samples or fewer are
  // padded with zeros to 321; past 30 s only the start counts). Failures:
  // "multimodal: 无法向量化音频: %s", "multimodal: 音频切片过短（无有效帧）",
  // "multimodal: 音频塔推理失败: %w", the tower output checks ("multimodal:
  // audio 塔输出 …") and those of the backbone. The context is checked before
  // each clip.
  [[nodiscard]] Result<std::vector<Vector>> EmbedAudios(std::span<const std::vector<float>> clips,
                                                        const Context& ctx) const override;
  // One vector per span of the file (ReadPCMFile, then SlicePCM): a span
  // outside the samples, or ending before it starts, is a clip of silence.
  [[nodiscard]] Result<std::vector<Vector>> EmbedAudioFile(const std::string& wav_path,
                                                           std::span<const embedding::AudioSpan> spans,
                                                           const Context& ctx) const override;

  // Waits for the running calls, then releases the sessions. Never fails;
  // later calls do nothing.
  Result<void> Close() override;

  const std::string& modelDir() const { return modelDir_; }
  // The tokenizer of every prompt and media run; immutable.
  const BPETokenizer& tokenizer() const { return tkz_; }

 private:
  friend Result<std::unique_ptr<GemmaEngine>> NewGemma(const config::Config& cfg);

  // A medium's tower output of T rows, for the backbone.
  struct Media {
    const char* input;  // "image_features" or "audio_features"
    const ort::Value* features;
  };

  GemmaEngine(std::string name, int dim, std::string model_dir, bool enable_audio, BPETokenizer tkz,
              const ort::Env& env);

  [[nodiscard]] Result<Vector> embedPrompt(const std::string& prompt) const;
  [[nodiscard]] Result<Vector> embedImage(const std::string& path) const;
  [[nodiscard]] Result<Vector> embedClip(std::span<const float> clip) const;
  [[nodiscard]] Result<std::vector<Vector>> embedClips(std::span<const std::span<const float>> clips,
                                                       const Context& ctx) const;
  // The soft-token run of a tower output through the backbone.
  [[nodiscard]] Result<Vector> embedMediaTokens(const ort::Value& features, int64_t count,
                                                std::string_view kind) const;
  // The backbone's N x 768 values for `ids`, with at most one medium.
  [[nodiscard]] Result<std::vector<float>> runTextModel(std::span<const int32_t> ids,
                                                        std::optional<Media> media) const;

  const std::string name_;
  const int dim_;
  const std::string modelDir_;
  const bool enableAudio_;
  const BPETokenizer tkz_;
  const ort::Env& env_;

  // Set while building; released by Close behind guard_, so present and
  // unchanged while a pass is out.
  std::optional<ort::Session> textSess_;
  std::optional<ort::Session> visionSess_;
  std::optional<ort::Session> audioSess_;
  // Why a medium cannot be embedded; set while building when its tower has
  // no session.
  std::optional<Error> visionMissing_;
  std::optional<Error> audioMissing_;

  mutable std::mutex mu_;  // held around every session run, never longer
  embedding::CallGuard guard_;
};

// DefaultDataDir()/models/multimodal/embeddinggemma-2, whatever model is
// configured.
[[nodiscard]] std::string DefaultCacheDir();

// The engine of the settings MultimodalModel, MultimodalDim,
// MultimodalModelDir, MultimodalAudio and EmbedOnnxLib. In this order, the
// first failure ends it and leaves nothing behind: "multimodal: 输出维度 %d
// 超过模型的 768 维（MultimodalDim 取 1 到 768，0 表示 256）"; "multimodal: 模型尚未
// 就绪（%s）: 请在面板下载或运行 tavik doctor --fix" (no backbone file in the
// directory); "multimodal: 模型文件不完整，缺 %s（请在面板重新下载或运行 tavik doctor
// --fix）" (tokenizer.json or the backbone's "_data" missing or empty);
// LoadBPETokenizer's failure; "multimodal: 初始化 onnxruntime 失败: %w"; the
// runtime's failure to set the threads of an operator; "multimodal: 创建文本会话
// 失败 (%s): %w" (also for a backbone without the expected inputs and
// output). A tower that is missing or fails to open is no failure: its
// medium is not embedded, and a tower file that fails to open is logged as
// a warning.
[[nodiscard]] Result<std::unique_ptr<GemmaEngine>> NewGemma(const config::Config& cfg);

// By MultimodalBackend, compared exactly: "" or "off" gives no engine (null)
// and no error; "gemma" NewGemma's engine or its failure unchanged;
// anything else "multimodal: 未知后端 %q（可选 off/gemma）".
[[nodiscard]] Result<std::unique_ptr<embedding::MultimodalEmbedder>> FromConfig(const config::Config& cfg);

}  // namespace tavik::multimodal
