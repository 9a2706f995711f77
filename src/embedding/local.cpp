/*
 * Computes vectors in process with an ONNX model, a WordPiece tokenizer and onnxruntime. NewLocal
 * resolves the paths, checks the files and the model's inputs and output, and hands the opened
 * session to a Local. Both public calls take a pass from guard_ and then share embedDocuments,
 * which has the texts cut into batches for embedBlocks; that encodes each chunk, fills three input
 * tensors, runs the session and keeps the normalised vector of each chunk's first token. Close
 * releases the session through the same guard, so a call needs its pass before it touches sess_.
 */
#include "embedding/local.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "config/paths.h"
#include "config/settings.h"
#include "embedding/text.h"
#include "onnxrt/onnxrt.h"
#include "platform/json/record.h"
#include "platform/ort/value.h"

namespace tavik::embedding {
namespace {

// Tokens per row. The input and output tensors are always allocated at this length, however short
// the chunks are.
constexpr int64_t kSeqLen = 512;

struct modelConfig {
  int64_t hidden_size = 0;
};
BOOST_DESCRIBE_STRUCT(modelConfig, (), (hidden_size))

// The model's element type of `input`, when it is one the engine can fill.
Result<ort::ElementType> IntegerOrBoolInput(const ort::Session& sess, std::string_view input) {
  const ort::ValueInfo* info = sess.FindInput(input);
  if (info == nullptr) return Fail(Sprintf("模型缺少输入 %s", input));
  const ort::ElementType t = info->tensor.element_type;
  if (info->type != ort::OnnxType::kTensor ||
      (t != ort::ElementType::kInt64 && t != ort::ElementType::kBool)) {
    return Fail(Sprintf("模型输入 %s 的类型 %s 不受支持", input, ort::ElementTypeName(t)));
  }
  return t;
}

// A [n, 512] tensor of `type` made by the runtime's allocator (so that a
// batch of none is a valid empty tensor, never one over a null buffer),
// filled row by row from `rows`.
Result<ort::Value> RowsTensor(const ort::Env& env, ort::ElementType type,
                              const std::vector<const std::vector<int64_t>*>& rows) {
  const int64_t n = static_cast<int64_t>(rows.size());
  Result<ort::Value> v = ort::Value::Allocate(env, type, {n, kSeqLen});
  if (!v) return Fail(v.error());
  if (type == ort::ElementType::kBool) {
    Result<std::span<bool>> data = v->Data<bool>();
    if (!data) return Fail(data.error());
    // Row r starts at r * 512, so entry 3 of row 1 lands at 515; any non-zero value becomes true.
    for (size_t r = 0; r < rows.size(); ++r) {
      for (int64_t j = 0; j < kSeqLen; ++j) (*data)[r * kSeqLen + j] = (*rows[r])[j] != 0;
    }
  } else {
    Result<std::span<int64_t>> data = v->Data<int64_t>();
    if (!data) return Fail(data.error());
    for (size_t r = 0; r < rows.size(); ++r) {
      // Each row must hold at least kSeqLen values: copy_n does not check, and a shorter one would
      // be read past its end.
      std::copy_n(rows[r]->begin(), kSeqLen, data->begin() + static_cast<ptrdiff_t>(r * kSeqLen));
    }
  }
  return v;
}

// `v` scaled to unit length in double precision; all zeros stay.
void Normalise(std::span<const float> v, Vector& out) {
  // For {3, 4} the sum is 25 and the norm 5, which gives {0.6, 0.8}. A sum of 0 returns before the
  // division, which would turn the zeros into NaN.
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  out.assign(v.begin(), v.end());
  if (sum <= 0) return;
  const double norm = std::sqrt(sum);
  for (float& x : out) x = static_cast<float>(x / norm);
}

}  // namespace

namespace internal {

Result<int> hiddenSize(const std::string& config_path) {
  Result<std::string> text = ReadFile(config_path);
  if (!text) return Fail(Errorf("读 config.json: %w", text.error()));
  Result<modelConfig> cfg = json::Unmarshal<modelConfig>(*text);
  if (!cfg) return Fail(Errorf("解析 config.json: %w", cfg.error()));
  // Tested as 64 bits before the cast, so that a value above INT_MAX is refused and not turned
  // into a wrong dimension. An absent field leaves 0 and is refused too.
  if (cfg->hidden_size <= 0 || cfg->hidden_size > INT_MAX) return Fail("config.json 缺少 hidden_size");
  return static_cast<int>(cfg->hidden_size);
}

}  // namespace internal

Local::Local(std::string model, int dim, const ort::Env& env, ort::Session sess, BertWordPiece tkz,
             std::string lib_path, ort::ElementType mask_type)
    : model_(std::move(model)),
      dim_(dim),
      env_(env),
      tkz_(std::move(tkz)),
      libPath_(std::move(lib_path)),
      mask_type_(mask_type),
      sess_(std::move(sess)) {}

Local::~Local() = default;

// A running call still uses sess_, so the reset is left to guard_ and not done directly.
Result<void> Local::Close() {
  // Without this every settings change would leave a whole session behind.
  guard_.Close([&] { sess_.reset(); });
  return {};
}

Result<DocumentVectors> Local::EmbedDocuments(std::span<const std::string> texts,
                                              const Context& ctx) const {
  Result<CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("embedding: %w", pass.error()));
  return embedDocuments(texts, ctx);
}

Result<Vector> Local::EmbedQuery(std::string_view text, const Context& ctx) const {
  Result<CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("embedding: %w", pass.error()));
  // Cut to the size of one chunk, so that the single vector taken below covers all the text that
  // is kept.
  const std::string query[] = {std::string(utf8::TruncateRunes(text, kChunkLimit))};
  Result<DocumentVectors> docs = embedDocuments(query, ctx);
  if (!docs) return Fail(docs.error());
  // A query without meaning yields no chunk. It gets zeros of the model's length and no error, so
  // the result still has dim_ values.
  if ((*docs)[0].empty()) return Vector(static_cast<size_t>(dim_), 0.0f);
  return std::move((*docs)[0][0]);
}

// Takes no pass itself: both callers hold one already, and must do so until it returns.
Result<DocumentVectors> Local::embedDocuments(std::span<const std::string> texts,
                                              const Context& ctx) const {
  if (Result<const ort::Env*> env = onnxrt::Ensure(libPath_); !env) {
    return Fail(Errorf("embedding: onnxruntime 运行时未就绪: %w", env.error()));
  }
  return internal::EmbedInBatches(texts, batch_, ctx, [&](std::span<const std::string> chunks) {
    return embedBlocks(chunks, ctx);
  });
}

Result<std::vector<Vector>> Local::embedBlocks(std::span<const std::string> chunks,
                                               const Context& ctx) const {
  std::vector<Encoding> encoded;
  encoded.reserve(chunks.size());
  for (const std::string& c : chunks) encoded.push_back(tkz_.Encode(c));
  // These will point into encoded, which is complete by now; growing it afterwards could move the
  // encodings and leave the pointers dangling.
  std::vector<const std::vector<int64_t>*> ids, mask, types;
  for (const Encoding& e : encoded) {
    ids.push_back(&e.ids);
    mask.push_back(&e.attention_mask);
    types.push_back(&e.token_types);
  }

  // Every tensor below is released when this returns, on every path.
  Result<ort::Value> ids_t = RowsTensor(env_, ort::ElementType::kInt64, ids);
  if (!ids_t) return Fail(Errorf("embedding: 构造模型输入（input_ids）: %w", ids_t.error()));
  Result<ort::Value> mask_t = RowsTensor(env_, mask_type_, mask);
  if (!mask_t) return Fail(Errorf("embedding: 构造模型输入（attention_mask）: %w", mask_t.error()));
  Result<ort::Value> types_t = RowsTensor(env_, ort::ElementType::kInt64, types);
  if (!types_t) return Fail(Errorf("embedding: 构造 token_type_ids: %w", types_t.error()));
  const int64_t n = static_cast<int64_t>(chunks.size());
  // Two chunks with a dim_ of 4 need 2 * 512 * 4 = 4096 floats; RunInto writes its result into
  // this tensor.
  Result<ort::Value> out_t = ort::Value::Allocate(env_, ort::ElementType::kFloat, {n, kSeqLen, dim_});
  if (!out_t) return Fail(Errorf("embedding: 构造输出: %w", out_t.error()));

  const ort::Input inputs[] = {{"input_ids", *ids_t},
                               {"attention_mask", *mask_t},
                               {"token_type_ids", *types_t}};
  const ort::Output outputs[] = {{"last_hidden_state", *out_t}};
  if (Result<void> r = sess_->RunInto(inputs, outputs, ctx.token()); !r) {
    // A stop that ended the run is the context's own.
    if (ctx.Cancelled()) return Fail(ErrCanceled);
    return Fail(Errorf("embedding: 模型推理失败: %w", r.error()));
  }

  Result<std::span<const float>> hidden = std::as_const(*out_t).Data<float>();
  if (!hidden) return Fail(Errorf("embedding: 模型推理失败: %w", hidden.error()));
  std::vector<Vector> vecs(chunks.size());
  const size_t row = static_cast<size_t>(kSeqLen) * static_cast<size_t>(dim_);
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Only the first of the 512 token positions is kept. With a dim_ of 4, row is 2048, so chunk 1
    // takes floats 2048 to 2051.
    Normalise(hidden->subspan(i * row, static_cast<size_t>(dim_)), vecs[i]);
  }
  return vecs;
}

Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg) {
  const std::string lib = cfg.EmbedOnnxLib.empty() ? onnxrt::DefaultLib() : cfg.EmbedOnnxLib;
  // A missing library gets its own message with the remedy, before Ensure tries to load it. The
  // library has to be ready first, since ort::Session::Open needs its environment.
  if (!PathExists(lib)) {
    return Fail(Sprintf("embedding: 缺少 AI 推理库 onnxruntime（%s）：运行 tavik doctor --fix，或设 "
                        "TAVIK_EMBED_ONNX_LIB",
                        lib));
  }
  Result<const ort::Env*> env = onnxrt::Ensure(lib);
  if (!env) return Fail(Errorf("embedding: 初始化推理库 onnxruntime: %w", env.error()));

  const std::string model = cfg.EmbedModel.empty() ? std::string(kDefaultLocalModel) : cfg.EmbedModel;
  const std::string root = cfg.EmbedCacheDir.empty()
                               ? path::Join({config::DefaultDataDir(), "models", "embeddings"})
                               : cfg.EmbedCacheDir;
  const std::string dir = path::Join(root, model);
  const std::string model_file = path::Join(dir, "model_optimized.onnx");
  if (!PathExists(model_file)) {
    return Fail(
        Sprintf("embedding: 模型文件缺失（%s）：运行 tavik doctor --fix 或在面板重新下载", model_file));
  }
  Result<BertWordPiece> tkz = NewBertWordPiece(dir);
  if (!tkz) return Fail(Errorf("embedding: %w", tkz.error()));
  Result<int> dim = internal::hiddenSize(path::Join(dir, "config.json"));
  if (!dim) return Fail(Errorf("embedding: %w", dim.error()));

  // Gives the failures from here on the same prefix, with the path of the model file.
  auto load_failure = [&](const Error& e) {
    return Fail(Errorf("embedding: 加载模型 %s: %w", model_file, e));
  };
  Result<ort::Session> sess = ort::Session::Open(**env, model_file);
  if (!sess) return load_failure(sess.error());
  Result<ort::ElementType> ids_type = IntegerOrBoolInput(*sess, "input_ids");
  if (!ids_type || *ids_type != ort::ElementType::kInt64) {
    // Either the check failed with its own message, or the type is bool, which only the mask may
    // have.
    return load_failure(ids_type ? Error("模型输入 input_ids 须为 int64") : ids_type.error());
  }
  // Kept in the engine, because RowsTensor must build the mask in the type this model declares:
  // int64 or bool.
  Result<ort::ElementType> mask_type = IntegerOrBoolInput(*sess, "attention_mask");
  if (!mask_type) return load_failure(mask_type.error());
  Result<ort::ElementType> types_type = IntegerOrBoolInput(*sess, "token_type_ids");
  if (!types_type || *types_type != ort::ElementType::kInt64) {
    return load_failure(types_type ? Error("模型输入 token_type_ids 须为 int64") : types_type.error());
  }
  // embedBlocks asks for this output by name; checking now makes a model without it fail here and
  // not at the first text.
  if (sess->FindOutput("last_hidden_state") == nullptr) {
    return load_failure(Error("模型缺少输出 last_hidden_state"));
  }
  return std::unique_ptr<Local>(new Local(model, *dim, **env, std::move(*sess), std::move(*tkz), lib,
                                          *mask_type));
}

}  // namespace tavik::embedding
