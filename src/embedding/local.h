// Local: text embeddings from a BERT-family sentence-embedding model (by
// default bge-small-zh-v1.5) run in process through ONNX Runtime.
//
//   Result<std::unique_ptr<Local>> e = NewLocal(cfg);      // loads the model
//   Result<DocumentVectors> docs = (*e)->EmbedDocuments(texts, ctx);
//   (*e)->Close();                                         // frees the session
//
// The model directory (<EmbedCacheDir or data dir/models/embeddings>/<model
// id>) holds "model_optimized.onnx" (inputs "input_ids", "attention_mask",
// "token_type_ids" of [n, 512], output "last_hidden_state" of [n, 512,
// hidden]), "vocab.txt" and "config.json" with "hidden_size". Documents are
// cut into chunks (text.h), texts without meaning skipped, and the chunks run
// 16 to a batch, each padded to 512 tokens; a chunk's vector is the [CLS]
// position of the output, scaled to unit length (an all-zero one stays as it
// is). The attention mask goes in as the model declares it: int64 or bool.
//
// Thread-safe: calls may run on any number of threads at once, and runs of
// the one session overlap. Close waits for the running calls, then releases
// the session; calls after it fail with ErrEngineClosed. The runtime
// environment is the process's (onnxrt::Ensure) and outlives every engine.
// Destroy an engine only once no call can reach it any more.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embedding/call_guard.h"
#include "embedding/engine.h"
#include "embedding/wordpiece.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"
#include "platform/ort/types.h"

namespace tavik::config {
struct Config;
}

namespace tavik::embedding {

inline constexpr std::string_view kDefaultLocalModel = "fast-bge-small-zh-v1.5";
inline constexpr size_t kLocalBatch = 16;

class Local final : public Embedder, public SemanticMiner, public Closer {
 public:
  ~Local() override;
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  int Dim() const override { return dim_; }
  std::string Name() const override { return model_; }
  double SemanticMin() const override { return kDefaultSemanticMin; }

  // Failures: "embedding: onnxruntime 运行时未就绪: %w"; the context's own
  // error, before a batch or when it ends a run; "embedding: 构造模型输入
  // （input_ids）: %w", "embedding: 构造模型输入（attention_mask）: %w",
  // "embedding: 构造 token_type_ids: %w", "embedding: 构造输出: %w",
  // "embedding: 模型推理失败: %w"; ErrEngineClosed after Close.
  [[nodiscard]] Result<DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                       const Context& ctx) const override;
  // The vector of the query's first 384 characters; Dim() zeros, without a
  // model run, for a query without meaning. Failures as EmbedDocuments.
  [[nodiscard]] Result<Vector> EmbedQuery(std::string_view text,
                                          const Context& ctx) const override;

  // Waits for the running calls, then destroys the session. Never fails.
  Result<void> Close() override;

  // REQUIRES: no Close runs at the same time.
  bool HasSessionForTesting() const { return sess_.has_value(); }

 private:
  friend Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg);

  Local(std::string model, int dim, const ort::Env& env, ort::Session sess, BertWordPiece tkz,
        std::string lib_path, ort::ElementType mask_type);

  Result<DocumentVectors> embedDocuments(std::span<const std::string> texts,
                                         const Context& ctx) const;
  // One batch: the unit [CLS] vector of each chunk, in order.
  Result<std::vector<Vector>> embedBlocks(std::span<const std::string> chunks,
                                          const Context& ctx) const;

  const std::string model_;
  const int dim_;
  const ort::Env& env_;
  const BertWordPiece tkz_;
  const size_t batch_ = kLocalBatch;
  const std::string libPath_;
  const ort::ElementType mask_type_;  // of "attention_mask": kInt64 or kBool
  // Destroyed by Close behind guard_; present while a pass is out.
  std::optional<ort::Session> sess_;
  CallGuard guard_;
};

// The engine of EmbedModel ("fast-bge-small-zh-v1.5" when empty) on the
// library EmbedOnnxLib (onnxrt::DefaultLib() when empty). In this order,
// the first failure ends it: "embedding: 缺少 AI 推理库 onnxruntime（%s）：运行
// tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB" (the library path does not
// exist); "embedding: 初始化推理库 onnxruntime: %w"; "embedding: 模型文件缺失
// （%s）：运行 tavik doctor --fix 或在面板重新下载" (no model file);
// "embedding: %w" with the tokenizer's failure; "embedding: 读 config.json:
// %w", "embedding: 解析 config.json: %w", "embedding: config.json 缺少
// hidden_size"; "embedding: 加载模型 %s: %w" (the session, or a model without
// the inputs and output above).
[[nodiscard]] Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg);

namespace internal {
// The "hidden_size" of a model's "config.json": "读 config.json: %w", "解析
// config.json: %w", "config.json 缺少 hidden_size" (missing, not above 0, or
// beyond what a vector length can hold).
[[nodiscard]] Result<int> hiddenSize(const std::string& config_path);
}  // namespace internal

}  // namespace tavik::embedding
