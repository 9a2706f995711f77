/*
 * Turns image files and texts into unit vectors by running ONNX models, either one session per
 * side or a single session that takes both sides at once. NewLocal resolves the settings, loads
 * configuration, library and tokenizer, and then lets one of two init steps open the sessions.
 * From then on, whether sess_ is set decides the route of each call. Images pass through decoding
 * and preprocessing, texts through the tokenizer, and both routes end in embeddingFromOutput. A
 * public embed call holds a pass of guard_ until it returns, so the private helpers use the
 * sessions without checking for a concurrent Close.
 */
#include "clip/local.h"

#include <sys/stat.h>

#include <cmath>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "clip/image_preprocess.h"
#include "config/paths.h"
#include "config/settings.h"
#include "onnxrt/onnxrt.h"

namespace tavik::clip {
namespace {

// A session on `file` that has every name the configuration feeds and
// reads, so a misnamed model fails when it is built, not on every call.
Result<ort::Session> OpenChecked(const ort::Env& env, const std::string& file,
                                 std::span<const std::string> inputs, std::span<const std::string> outputs) {
  Result<ort::Session> sess = ort::Session::Open(env, file);
  if (!sess) return Fail(sess.error());
  for (const std::string& name : inputs) {
    // The message is bare because the caller adds the prefix and the file name, giving for
    // example: clip: 装载单图模型 model_quantized.onnx: 模型缺少输入 "position_ids".
    if (sess->FindInput(name) == nullptr) return Fail(Sprintf("模型缺少输入 %q", name));
  }
  for (const std::string& name : outputs) {
    if (sess->FindOutput(name) == nullptr) return Fail(Sprintf("模型缺少输出 %q", name));
  }
  return sess;
}

// Maps an input name to the matching list inside `enc`. The pointer is borrowed, so `enc` must
// outlive its use. Null means that the tokenizer has nothing to feed under that name, and the
// caller must turn that into a failure.
const std::vector<int64_t>* ListFor(const embedding::Encoding& enc, std::string_view name) {
  if (name == "input_ids") return &enc.ids;
  if (name == "attention_mask") return &enc.attention_mask;
  if (name == "token_type_ids") return &enc.token_types;
  return nullptr;
}

}  // namespace

namespace internal {

Result<Vector> embeddingFromOutput(const ort::Value& output, int dim) {
  Result<std::span<const float>> data = output.Data<float>();
  if (!data) return Fail("clip: 模型输出数据类型异常");
  // This must come before the copy below: with fewer than `dim` values, data->end() - dim would
  // point in front of the buffer.
  if (data->size() < static_cast<size_t>(dim)) {
    return Fail(Sprintf("clip: 模型输出维度 %d 小于期望 %d", data->size(), dim));
  }
  Vector v(data->end() - dim, data->end());
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // A zero sum has no direction to keep. Without this test the reciprocal would be infinite, and
  // infinity times zero would fill the vector with NaN.
  if (sum > 0) {
    const float inv = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= inv;
  }
  return v;
}

}  // namespace internal

std::string DefaultCacheDir() {
  return path::Join({config::DefaultDataDir(), "models", "clip"});
}

// dim_ is declared before mc_, so mc.Dim is read before mc is moved from; keep that order in the
// class. env_ is only a reference, so the environment has to outlive the engine.
Local::Local(std::string model, ModelConfig mc, const ort::Env& env, embedding::BertWordPiece tkz)
    : model_(std::move(model)), dim_(mc.Dim), mc_(std::move(mc)), env_(env), tkz_(std::move(tkz)) {}

Local::~Local() = default;

Result<void> Local::Close() {
  // The members of both layouts are cleared without asking which one is in use, since resetting an
  // empty optional does nothing. The clearing belongs inside the callback: done after guard_.Close
  // it would no longer be covered by the guard.
  guard_.Close([&] {
    sess_.reset();
    vision_.reset();
    text_.reset();
    dummyImg_ = ort::Value();
    dummyText_.clear();
  });
  return {};
}

Result<void> Local::initSplit(const std::string& dir) {
  // Both sessions are kept only when both load.
  Result<ort::Session> vision =
      OpenChecked(env_, path::Join(dir, mc_.Vision.File), mc_.Vision.Inputs, mc_.Vision.Outputs);
  if (!vision) return Fail(Errorf("clip: 加载画面编码模型 %s: %w", mc_.Vision.File, vision.error()));
  Result<ort::Session> text =
      OpenChecked(env_, path::Join(dir, mc_.Text.File), mc_.Text.Inputs, mc_.Text.Outputs);
  if (!text) return Fail(Errorf("clip: 加载文本编码模型 %s: %w", mc_.Text.File, text.error()));
  vision_ = std::move(*vision);
  text_ = std::move(*text);
  return {};
}

Result<void> Local::initUnified(const std::string& dir) {
  // The name lists are filled before the session is opened because OpenChecked verifies exactly
  // these names. runUnified later feeds its inputs in this same order.
  inNames_ = mc_.ImageInputs;
  inNames_.insert(inNames_.end(), mc_.TextInputs.begin(), mc_.TextInputs.end());
  outNames_ = {mc_.ImageOutput, mc_.TextOutput};
  Result<ort::Session> sess = OpenChecked(env_, path::Join(dir, mc_.File), inNames_, outNames_);
  if (!sess) return Fail(Errorf("clip: 装载单图模型 %s: %w", mc_.File, sess.error()));
  sess_ = std::move(*sess);

  // The placeholder takes the same preprocessing as a real picture, so its size and normalisation
  // match what the session gets on an image call. The tensor is a copy because `black` ends with
  // this function while dummyImg_ stays with the engine.
  const std::vector<float> black = preprocess(image::Image(), mc_.ImageSize, mc_.Mean, mc_.Std);
  Result<ort::Value> img =
      ort::Value::Copy(env_, std::span<const float>(black), {1, 3, mc_.ImageSize, mc_.ImageSize});
  if (!img) return Fail(Errorf("clip: 构造占位图像: %w", img.error()));
  dummyImg_ = std::move(*img);

  const std::string dummy = mc_.DummyText.empty() ? std::string(kDefaultDummyText) : mc_.DummyText;
  // Besides making the placeholder, this proves that every name in TextInputs has a token list. A
  // name that the model accepts but the tokenizer cannot fill therefore fails the build.
  Result<std::vector<NamedTensor>> text = tokenizeTensorsFresh(dummy, mc_.TextInputs);
  if (!text) return Fail(text.error());
  dummyText_ = std::move(*text);
  return {};
}

Result<std::vector<NamedTensor>> Local::tokenizeTensorsFresh(std::string_view text,
                                                             std::span<const std::string> names) const {
  // The text is encoded once and all names draw on that one encoding, so their tensors agree in
  // length. Each tensor is a copy, since `enc` is gone when the function returns.
  const embedding::Encoding enc = tkz_.Encode(text);
  std::vector<NamedTensor> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::vector<int64_t>* list = ListFor(enc, name);
    if (list == nullptr) return Fail(Sprintf("clip: 不支持的文本输入 %q", name));
    Result<ort::Value> v =
        ort::Value::Copy(env_, std::span<const int64_t>(*list), {1, static_cast<int64_t>(list->size())});
    if (!v) return Fail(Errorf("clip: 构造输入 %s: %w", name, v.error()));
    out.push_back(NamedTensor{name, std::move(*v)});
  }
  return out;
}

Result<std::vector<Vector>> Local::EmbedImages(std::span<const std::string> paths, const Context& ctx) const {
  // The pass lives to the end of the function, across all runs of the batch. Taking it per image
  // would let Close release the sessions between two images of one call.
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("clip: %w", pass.error()));
  std::vector<Vector> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<Vector> v = embedImage(p, ctx);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<Vector>> Local::EmbedTexts(std::span<const std::string> texts, const Context& ctx) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("clip: %w", pass.error()));
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<Vector> v = embedText(t, ctx);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<Vector> Local::embedImage(const std::string& path, const Context& ctx) const {
  Result<image::Image> img = decodeImage(path);
  if (!img) return Fail(img.error());
  // The pixel buffer belongs to this frame and outlives the run below, so a tensor wrapped around
  // its span stays valid. The helpers take the span and must not keep it.
  std::vector<float> pixels = preprocess(*img, mc_.ImageSize, mc_.Mean, mc_.Std);
  if (sess_) return embedImageUnified(pixels, ctx);
  return runVision(pixels, ctx);
}

Result<Vector> Local::embedText(const std::string& text, const Context& ctx) const {
  // Each layout has its own list of text inputs, and the names chosen here must belong to the
  // session that runs next.
  Result<std::vector<NamedTensor>> tensors =
      tokenizeTensorsFresh(text, sess_ ? mc_.TextInputs : mc_.Text.Inputs);
  if (!tensors) return Fail(tensors.error());
  if (sess_) return embedTextUnified(*tensors, ctx);
  return embedTextSplit(*tensors, ctx);
}

Result<Vector> Local::runVision(std::span<float> pixels, const Context& ctx) const {
  const int64_t s = mc_.ImageSize;
  Result<ort::Value> input = ort::Value::Wrap(env_.cpu(), pixels, {1, 3, s, s});
  if (!input) return Fail(Errorf("clip: 构造图像输入: %w", input.error()));
  const ort::Input inputs[] = {{mc_.Vision.Inputs[0], *input}};
  std::vector<ort::NameRef> names(mc_.Vision.Outputs.begin(), mc_.Vision.Outputs.end());
  Result<std::vector<ort::Value>> out = vision_->Run(inputs, names, ctx.token());
  // A run stopped through the token also comes back as a failed run. Asking the context first
  // reports it as ErrCanceled, so that a caller does not take a cancellation for a broken model.
  if (!out) {
    if (ctx.Cancelled()) return Fail(ErrCanceled);
    return Fail(Errorf("clip: 视觉塔推理: %w", out.error()));
  }
  // The first name in Vision.Outputs supplies the vector; further outputs are requested but not
  // read.
  return internal::embeddingFromOutput(out->front(), dim_);
}

Result<Vector> Local::embedTextSplit(std::span<const NamedTensor> tensors, const Context& ctx) const {
  std::vector<ort::Input> inputs;
  inputs.reserve(tensors.size());
  for (const NamedTensor& t : tensors) inputs.push_back({t.name, t.value});
  std::vector<ort::NameRef> names(mc_.Text.Outputs.begin(), mc_.Text.Outputs.end());
  Result<std::vector<ort::Value>> out = text_->Run(inputs, names, ctx.token());
  if (!out) {
    if (ctx.Cancelled()) return Fail(ErrCanceled);
    return Fail(Errorf("clip: 文本塔推理: %w", out.error()));
  }
  return internal::embeddingFromOutput(out->front(), dim_);
}

Result<Vector> Local::embedImageUnified(std::span<float> pixels, const Context& ctx) const {
  const int64_t s = mc_.ImageSize;
  Result<ort::Value> input = ort::Value::Wrap(env_.cpu(), pixels, {1, 3, s, s});
  if (!input) return Fail(Errorf("clip: 构造图像输入: %w", input.error()));
  std::vector<std::pair<std::string_view, const ort::Value*>> named;
  // The real image goes under the first image input and the shared placeholders fill the text
  // side. The pointers refer to `input` and dummyText_, which both outlast the run.
  named.emplace_back(mc_.ImageInputs[0], &*input);
  for (const NamedTensor& t : dummyText_) named.emplace_back(t.name, &t.value);
  return runUnified(named, mc_.ImageOutput, ctx);
}

Result<Vector> Local::embedTextUnified(std::span<const NamedTensor> tensors, const Context& ctx) const {
  std::vector<std::pair<std::string_view, const ort::Value*>> named;
  for (const NamedTensor& t : tensors) named.emplace_back(t.name, &t.value);
  named.emplace_back(mc_.ImageInputs[0], &dummyImg_);
  return runUnified(named, mc_.TextOutput, ctx);
}

Result<Vector> Local::runUnified(std::span<const std::pair<std::string_view, const ort::Value*>> named,
                                 const std::string& output, const Context& ctx) const {
  std::vector<ort::Input> inputs;
  inputs.reserve(inNames_.size());
  // Inputs are put into the order of inNames_ whatever the order of `named`, so the image and the
  // text caller may list theirs differently. A name without a value is refused here, before the
  // session runs.
  for (const std::string& name : inNames_) {
    const ort::Value* value = nullptr;
    for (const auto& [n, v] : named) {
      if (n == name) {
        value = v;
        break;
      }
    }
    if (value == nullptr) return Fail(Sprintf("clip: 缺少输入 %q", name));
    inputs.push_back({name, *value});
  }
  // The size serves as "not found", as it is one past the last valid index. With outNames_ =
  // {ImageOutput, TextOutput}, a text call skips index 0 and ends with pick = 1, so its vector is
  // read from the second result.
  size_t pick = outNames_.size();
  for (size_t i = 0; i < outNames_.size(); ++i) {
    if (outNames_[i] == output) {
      pick = i;
      break;
    }
  }
  if (pick == outNames_.size()) return Fail(Sprintf("clip: 输出 %q 不在会话输出列表", output));
  // Both outputs are requested on every run, which keeps pick valid as an index into the results.
  // initUnified sets exactly two names; a third would need a change here.
  const ort::NameRef names[] = {outNames_[0], outNames_[1]};
  Result<std::vector<ort::Value>> out = sess_->Run(inputs, names, ctx.token());
  if (!out) {
    if (ctx.Cancelled()) return Fail(ErrCanceled);
    return Fail(Errorf("clip: unified 推理: %w", out.error()));
  }
  return internal::embeddingFromOutput((*out)[pick], dim_);
}

Result<std::unique_ptr<Local>> NewLocal(const config::Config& cfg) {
  const std::string model = cfg.ClipModel.empty() ? std::string(kDefaultModel) : cfg.ClipModel;
  const std::string root = cfg.ClipCacheDir.empty() ? DefaultCacheDir() : cfg.ClipCacheDir;
  const std::string dir = path::Join(root, model);
  Result<ModelConfig> mc = loadModelConfig(dir);
  if (!mc) {
    return Fail(
        Errorf("clip: 模型尚未就绪（%s）: %w（可在面板预下载，或运行 tavik doctor --fix）", dir, mc.error()));
  }
  const std::string lib = cfg.EmbedOnnxLib.empty() ? onnxrt::DefaultLib() : cfg.EmbedOnnxLib;
  // Checked ahead of onnxrt::Ensure so that an absent library gives a message with the remedy in
  // it, not a loader error.
  if (!PathExists(lib)) {
    return Fail(
        Sprintf("clip: 缺少 AI 推理库 onnxruntime（%s）：运行 tavik doctor --fix，或设 "
                "TAVIK_EMBED_ONNX_LIB",
                lib));
  }
  Result<const ort::Env*> env = onnxrt::Ensure(lib);
  if (!env) return Fail(Errorf("clip: 初始化推理库 onnxruntime: %w", env.error()));
  // The token limit comes from the model's configuration, so loadModelConfig has to succeed before
  // the tokenizer can be built.
  Result<embedding::BertWordPiece> tkz =
      embedding::NewBertWordPieceFromTokenizerJSON(path::Join(dir, "tokenizer.json"), mc->MaxTextTokens);
  if (!tkz) return Fail(Errorf("clip: 加载分词器: %w", tkz.error()));

  // A failed init drops the engine, and with it whatever it had made.
  std::unique_ptr<Local> engine(new Local(model, std::move(*mc), **env, std::move(*tkz)));
  // Any mode other than "unified" takes the split path.
  Result<void> init = engine->mc_.Mode == "unified" ? engine->initUnified(dir) : engine->initSplit(dir);
  if (!init) return Fail(init.error());
  return engine;
}

Result<std::unique_ptr<embedding::VisualEmbedder>> FromConfig(const config::Config& cfg) {
  if (cfg.ClipBackend.empty() || cfg.ClipBackend == "off") {
    return std::unique_ptr<embedding::VisualEmbedder>();
  }
  if (cfg.ClipBackend != "local") {
    return Fail(Sprintf("clip: 未知后端 %q（可选 off/local）", cfg.ClipBackend));
  }
  Result<std::unique_ptr<Local>> e = NewLocal(cfg);
  if (!e) return Fail(e.error());
  return std::unique_ptr<embedding::VisualEmbedder>(std::move(*e));
}

}  // namespace tavik::clip
