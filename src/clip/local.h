// Local: images and short texts in one vector space, from a CLIP-style ONNX
// model run in process, so that a text query or a query image finds shot
// grids and frames.
//
//   Result<std::unique_ptr<embedding::VisualEmbedder>> e = clip::FromConfig(cfg);
//   if (!e) return Fail(e.error());          // configured, but cannot be built
//   if (*e == nullptr) ...                   // switched off: skip the visual legs
//   Result<std::vector<embedding::Vector>> v = (*e)->EmbedImages(paths, ctx);
//   (*e)->Close();                           // waits for running calls, frees the sessions
//
// The model directory (<ClipCacheDir or DefaultCacheDir()>/<model id>) holds
// "config.json" (ModelConfig: the "split" or the "unified" layout),
// "tokenizer.json" (WordPiece) and the ONNX files. Every run has a batch of
// one: an image is decoded, scaled and cropped into [1, 3, S, S]; a text is
// encoded once into [1, MaxTextTokens] lists and never split. In the unified
// layout the side a call does not use is fed placeholders built once: an
// all-black image and the tokens of the configured placeholder text. A
// vector is the last Dim() values of the model's output scaled to unit
// length.
//
// Thread-safe without a lock of its own: calls may run on any number of
// threads at once, runs of one session overlap, and the placeholders are
// only read. Close waits for the running calls, then releases the sessions
// and placeholders; calls after it fail with "clip: " + ErrEngineClosed. The
// runtime environment is the process's (onnxrt::Ensure) and outlives every
// engine.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clip/model_config.h"
#include "embedding/call_guard.h"
#include "embedding/engine.h"
#include "embedding/wordpiece.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"
#include "platform/ort/value.h"

namespace tavik::config {
struct Config;
}

namespace tavik::clip {

inline constexpr std::string_view kDefaultModel = "chinese-clip-vit-b-16";
inline constexpr std::string_view kDefaultDummyText = "图片";

using embedding::Vector;

// One tensor of a run under its input name.
struct NamedTensor {
  std::string name;
  ort::Value value;
};

class Local final : public embedding::VisualEmbedder {
 public:
  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  int Dim() const override { return dim_; }
  std::string Name() const override { return model_; }

  // One unit vector per image file, in order; the context is checked before
  // each image. Failures: the context's own error; the decoding errors of
  // decodeImage unchanged; "clip: 构造图像输入: %w"; "clip: 视觉塔推理: %w"
  // (split) or "clip: unified 推理: %w"; those of the output (internal::
  // embeddingFromOutput); "clip: " + ErrEngineClosed after Close. No vectors
  // on any failure.
  [[nodiscard]] Result<std::vector<Vector>> EmbedImages(std::span<const std::string> paths,
                                                        const Context& ctx) const override;
  // One unit vector per text, in order; a text keeps what Encode keeps
  // (MaxTextTokens − 2 pieces). Failures as EmbedImages, with "clip: 不支持的
  // 文本输入 %q", "clip: 构造输入 %s: %w" and "clip: 文本塔推理: %w".
  [[nodiscard]] Result<std::vector<Vector>> EmbedTexts(std::span<const std::string> texts,
                                                       const Context& ctx) const override;

  // Waits for the running calls, then releases sessions and placeholders.
  // Never fails; later calls do nothing.
  Result<void> Close() override;

  const ModelConfig& config() const { return mc_; }

 private:
  friend Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg);

  Local(std::string model, ModelConfig mc, const ort::Env& env, embedding::BertWordPiece tkz);

  [[nodiscard]] Result<void> initSplit(const std::string& dir);
  [[nodiscard]] Result<void> initUnified(const std::string& dir);

  [[nodiscard]] Result<Vector> embedImage(const std::string& path, const Context& ctx) const;
  [[nodiscard]] Result<Vector> embedText(const std::string& text, const Context& ctx) const;
  [[nodiscard]] Result<Vector> runVision(std::span<float> pixels, const Context& ctx) const;
  [[nodiscard]] Result<Vector> embedTextSplit(std::span<const NamedTensor> tensors, const Context& ctx) const;
  [[nodiscard]] Result<Vector> embedImageUnified(std::span<float> pixels, const Context& ctx) const;
  [[nodiscard]] Result<Vector> embedTextUnified(std::span<const NamedTensor> tensors,
                                                const Context& ctx) const;
  // The unified run on `named`, the vector of `output`.
  [[nodiscard]] Result<Vector> runUnified(
      std::span<const std::pair<std::string_view, const ort::Value*>> named, const std::string& output,
      const Context& ctx) const;

  // The text's tensors under `names`, in that order.
  [[nodiscard]] Result<std::vector<NamedTensor>> tokenizeTensorsFresh(
      std::string_view text, std::span<const std::string> names) const;

  const std::string model_;
  const int dim_;
  const ModelConfig mc_;
  const ort::Env& env_;
  const embedding::BertWordPiece tkz_;

  // Set while building, released by Close behind guard_; present and
  // unchanged while a pass is out.
  std::optional<ort::Session> vision_;  // split
  std::optional<ort::Session> text_;    // split
  std::optional<ort::Session> sess_;    // unified
  std::vector<std::string> inNames_;    // unified: ImageInputs then TextInputs
  std::vector<std::string> outNames_;   // unified: ImageOutput, TextOutput
  ort::Value dummyImg_;                 // unified: the normalised all-black image
  std::vector<NamedTensor> dummyText_;  // unified: the placeholder text under TextInputs
  embedding::CallGuard guard_;
};

// DefaultDataDir()/models/clip.
[[nodiscard]] std::string DefaultCacheDir();

// The engine of ClipModel ("chinese-clip-vit-b-16" when empty) under
// ClipCacheDir (DefaultCacheDir() when empty), on the library EmbedOnnxLib
// (onnxrt::DefaultLib() when empty). In this order, the first failure ends
// it and leaves nothing behind: "clip: 模型尚未就绪（%s）: %w（可在面板预下载，或
// 运行 tavik doctor --fix）" (the model directory, loadModelConfig's failure);
// "clip: 缺少 AI 推理库 onnxruntime（%s）：运行 tavik doctor --fix，或设
// TAVIK_EMBED_ONNX_LIB" (no file at the library path); "clip: 初始化推理库
// onnxruntime: %w"; "clip: 加载分词器: %w"; then by layout "clip: 加载画面编码模型
// %s: %w", "clip: 加载文本编码模型 %s: %w", or "clip: 装载单图模型 %s: %w",
// "clip: 构造占位图像: %w" and the failures of the placeholder text's tensors
// (EmbedTexts). A session also fails to load when the model lacks a
// configured input or output name.
[[nodiscard]] Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg);

// By ClipBackend, compared exactly: "" or "off" gives no engine (null) and
// no error; "local" NewLocal's engine or its failure unchanged; anything
// else "clip: 未知后端 %q（可选 off/local）".
[[nodiscard]] Result<std::unique_ptr<embedding::VisualEmbedder>> FromConfig(const config::Config& cfg);

namespace internal {
// The vector of a model output: a float32 tensor ("clip: 模型输出数据类型异常"
// otherwise) of at least `dim` values ("clip: 模型输出维度 %d 小于期望 %d"
// otherwise, with the count and `dim`); its last `dim` values, multiplied by
// the reciprocal of their norm (squares summed in double precision, the
// reciprocal rounded to float once); all zeros stay as they are.
[[nodiscard]] Result<Vector> embeddingFromOutput(const ort::Value& output, int dim);
}  // namespace internal

}  // namespace tavik::clip
