/*
 * Embeds text, images and audio clips as normalized vectors of one configured dimension, running
 * an ONNX backbone on one token sequence at a time. Text goes straight to the backbone; an image
 * or clip first passes through its own tower, whose feature rows are fed to the backbone beside a
 * run of placeholder tokens, one per row. NewGemma builds a usable engine: the backbone is
 * required, while a tower that cannot be loaded is replaced by a stored reason that later calls
 * return. Embedding calls hold a pass from guard_, and the single mutex mu_ serializes the
 * sessions' runs and their release in Close.
 */
#include "multimodal/gemma_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"
#include "config/settings.h"
#include "embedding/text.h"
#include "multimodal/audio_features.h"
#include "multimodal/gemma_text.h"
#include "multimodal/image_preprocess.h"
#include "onnxrt/onnxrt.h"
#include "platform/log/logger.h"
#include "platform/ort/session_options.h"

namespace tavik::multimodal {
namespace {

// Order is preference: the first name found in the model directory wins, so model_q4.onnx is taken
// even when model.onnx lies beside it.
constexpr std::array<const char*, 3> kBackboneFiles = {"model_q4.onnx", "model_quantized.onnx", "model.onnx"};
// Positions matter here. runTextModel feeds ids and mask by index 0 and 1 and treats everything
// from index 2 on as a media feature input.
constexpr std::array<const char*, 5> kBackboneInputs = {"input_ids", "attention_mask", "image_features",
                                                        "video_features", "audio_features"};
constexpr const char* kBackboneOutput = "sentence_embedding";

// One tower's files and tensor names.
struct TowerSpec {
  const char* medium;  // for messages: "视觉塔", "音频塔"
  std::array<const char*, 2> files;
  std::array<const char*, 2> data;
  // OpenChecked verifies these names at load time, but embedImage and embedClip spell them out
  // again in their Run calls, so a renamed input has to change in both places.
  std::array<const char*, 2> inputs;
  const char* output;
};
constexpr TowerSpec kVision = {"视觉塔",
                               {"vision_encoder_q4.onnx", "vision_encoder.onnx"},
                               {"vision_encoder_q4.onnx_data", "vision_encoder.onnx_data"},
                               {"pixel_values", "pixel_position_ids"},
                               "image_features"};
constexpr TowerSpec kAudio = {"音频塔",
                              {"audio_encoder_q4.onnx", "audio_encoder.onnx"},
                              {"audio_encoder_q4.onnx_data", "audio_encoder.onnx_data"},
                              {"input_features", "input_features_mask"},
                              "audio_features"};

// Requires a size above zero, so an empty file left in the model directory counts as missing. stat
// follows symbolic links, so a link to a regular file passes.
bool NonemptyFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The first candidate in `dir` that exists and is not a directory.
template <size_t N>
std::optional<std::string> FindModelFile(const std::string& dir, const std::array<const char*, N>& names) {
  for (const char* name : names) {
    std::string p = path::Join(dir, name);
    if (ExistsNotDir(p)) return p;
  }
  return std::nullopt;
}

// The value's type for messages: "tensor(int64)", "sequence", …
std::string TypeName(const ort::Value& v) {
  // The result goes into error messages, so a failed lookup becomes a placeholder string here;
  // returning an error would hide the problem being reported.
  if (v.empty()) return "<nil>";
  Result<ort::OnnxType> type = v.Type();
  if (!type) return "<unknown>";
  if (*type != ort::OnnxType::kTensor) {
    switch (*type) {
      case ort::OnnxType::kSequence:
        return "sequence";
      case ort::OnnxType::kMap:
        return "map";
      case ort::OnnxType::kOptional:
        return "optional";
      case ort::OnnxType::kSparseTensor:
        return "sparse_tensor";
      default:
        return "<unknown>";
    }
  }
  Result<ort::TensorInfo> info = v.Info();
  if (!info) return "tensor";
  return Sprintf("tensor(%s)", ort::ElementTypeName(info->element_type));
}

// Opens a session and confirms that it has the tensor names the engine will use. A model exported
// with other names is thus refused at startup, not at the first Run. Inputs the model has beyond
// the listed ones are not looked at.
template <size_t N>
Result<ort::Session> OpenChecked(const ort::Env& env, const std::string& file,
                                 const ort::SessionOptions& options, const std::array<const char*, N>& inputs,
                                 const char* output) {
  Result<ort::Session> sess = ort::Session::Open(env, file, &options);
  if (!sess) return Fail(sess.error());
  for (const char* name : inputs) {
    if (sess->FindInput(name) == nullptr) return Fail(Sprintf("模型缺少输入 %q", name));
  }
  if (sess->FindOutput(output) == nullptr) return Fail(Sprintf("模型缺少输出 %q", output));
  return sess;
}

// The tower's session, or why there is none. A file that exists but does
// not open is logged: the medium then goes unembedded, and nothing else
// would tell the user why.
Result<ort::Session> OpenTower(const ort::Env& env, const ort::SessionOptions& options,
                               const std::string& dir, const TowerSpec& spec) {
  std::optional<std::string> file = FindModelFile(dir, spec.files);
  if (!file) {
    // An absent tower file is reported to the caller without a log line, unlike the failures
    // below. NewGemma keeps the text as the reason that embedding calls for this medium return.
    return Fail(Sprintf("模型目录 %s 中没有%s（%s 或 %s）", dir, spec.medium, spec.files[0], spec.files[1]));
  }
  // Either data file name satisfies this check. Testing before the session is opened gives a
  // message that names the files to look for.
  const bool has_data = std::any_of(spec.data.begin(), spec.data.end(),
                                    [&](const char* d) { return ExistsNotDir(path::Join(dir, d)); });
  if (!has_data) {
    Error why(Sprintf("%s %s 缺外部数据文件（%s 或 %s）", spec.medium, *file, spec.data[0], spec.data[1]));
    log::Warn(Sprintf("multimodal: %s不完整，相应媒体不做向量", spec.medium),
              {{"file", *file}, {"err", why}});
    return Fail(why);
  }
  Result<ort::Session> sess = OpenChecked(env, *file, options, spec.inputs, spec.output);
  if (!sess) {
    Error why = Errorf("%s %s 加载失败: %w", spec.medium, *file, sess.error());
    log::Warn(Sprintf("multimodal: %s加载失败，相应媒体不做向量", spec.medium),
              {{"file", *file}, {"err", why}});
    return Fail(why);
  }
  return sess;
}

// A [1, n] int64 tensor of `ids`, or of ones.
Result<ort::Value> IdsTensor(const ort::Env& env, std::span<const int32_t> ids, bool ones) {
  Result<ort::Value> v =
      ort::Value::Allocate(env, ort::ElementType::kInt64, {1, static_cast<int64_t>(ids.size())});
  if (!v) return Fail(v.error());
  Result<std::span<int64_t>> data = v->Data<int64_t>();
  if (!data) return Fail(data.error());
  // The tokenizer yields int32 while the tensor holds int64, so values are widened one by one.
  // With `ones`, the ids supply only the length: three ids give {1, 1, 1}, an attention mask
  // without padding, since the batch holds a single sequence.
  for (size_t i = 0; i < ids.size(); ++i) (*data)[i] = ones ? 1 : ids[i];
  return v;
}

// The tower output, when it is [expected, 512] floats.
Result<ort::Value> FeaturesFromOutput(ort::Value out, int64_t expected, std::string_view kind) {
  Result<ort::TensorInfo> info = out.Info();
  if (!info || info->element_type != ort::ElementType::kFloat) {
    return Fail(Sprintf("multimodal: %s 塔输出类型异常 %s", kind, TypeName(out)));
  }
  if (info->shape.size() != 2 || info->shape[1] != kFeatureWidth) {
    return Fail(Sprintf("multimodal: %s 塔输出形状异常 %s", kind, ort::FormatShape(info->shape)));
  }
  // embedMediaTokens writes one placeholder token per expected row, so the counts must agree
  // exactly. With 144 expected, an output of [140, 512] is refused here before it can reach the
  // backbone.
  if (info->shape[0] != expected) {
    return Fail(Sprintf("multimodal: %s 塔输出 %d 个 token 与预期 %d 不符（模型与处理器约定不匹配）", kind,
                        info->shape[0], expected));
  }
  return out;
}

// hardware_concurrency may return 0 when the count is unknown, and the lower bound turns that into
// 2. Four cores give 4 threads, sixteen give 8.
int IntraOpThreads() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
}

}  // namespace

// NewGemma uses this folder when MultimodalModelDir is empty. It is built from kDefaultModel, so
// the configured model name has no influence on where the files are sought.
std::string DefaultCacheDir() {
  return path::Join({config::DefaultDataDir(), "models", "multimodal", kDefaultModel});
}

// Leaves the sessions and the missing-tower reasons unset; NewGemma fills them in before handing
// the engine out. Until then Embeds would take an unset visionMissing_ for a working tower.
GemmaEngine::GemmaEngine(std::string name, int dim, std::string model_dir, bool enable_audio,
                         BPETokenizer tkz, const ort::Env& env)
    : name_(std::move(name)),
      dim_(dim),
      modelDir_(std::move(model_dir)),
      enableAudio_(enable_audio),
      tkz_(std::move(tkz)),
      env_(env) {}

GemmaEngine::~GemmaEngine() = default;

// Answers from the stored reasons, not from the sessions, so it needs no lock and Close does not
// change the result.
bool GemmaEngine::Embeds(embedding::Medium medium) const {
  switch (medium) {
    case embedding::Medium::kText:
      return true;
    case embedding::Medium::kImage:
      return !visionMissing_.has_value();
    case embedding::Medium::kAudio:
      return !audioMissing_.has_value();
  }
  // Reached only with a value outside the cases above. Leaving out a default case lets compilers
  // warn when a new medium is added to the enum.
  return false;
}

Result<void> GemmaEngine::Close() {
  guard_.Close([&] {
    // Taking mu_ makes the release wait for a Run in progress. The lock does not span the gap
    // between the tower run and the backbone run of one media call, so embedding calls hold a pass
    // from guard_ as well.
    std::lock_guard lock(mu_);
    textSess_.reset();
    visionSess_.reset();
    audioSess_.reset();
  });
  return {};
}

// The pass is held until return, covering tokenizing and inference. The context is unnamed and not
// consulted: a single prompt runs to its end.
Result<Vector> GemmaEngine::EmbedQuery(std::string_view text, const Context&) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  return embedPrompt(FormatQuery(text));
}

// Returns one vector per text, in input order, wrapped by FormatQuery as in EmbedQuery;
// EmbedDocuments uses FormatDoc instead. The first failure ends the batch and drops the vectors
// already computed.
Result<std::vector<Vector>> GemmaEngine::EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    Result<Vector> v = embedPrompt(FormatQuery(t));
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<embedding::DocumentVectors> GemmaEngine::EmbedDocuments(std::span<const std::string> texts,
                                                               const Context& ctx) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  // One slot per text is created up front, so out[i] belongs to texts[i] even when a text is
  // skipped. If the second of three texts is skipped, the slots hold 1, 0 and 1 vectors.
  embedding::DocumentVectors out(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Cancellation is noticed between texts only; a model run that has started is not interrupted.
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    if (embedding::IsZeroSemantic(texts[i])) continue;
    Result<Vector> v = embedPrompt(FormatDoc(texts[i], ""));
    if (!v) return Fail(v.error());
    out[i].push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<Vector>> GemmaEngine::EmbedImages(std::span<const std::string> paths,
                                                     const Context& ctx) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  // embedImage dereferences visionSess_ without a check of its own and relies on this one. Because
  // the test precedes the loop, an empty path list also fails when the tower is missing.
  if (visionMissing_) return Fail(Errorf("multimodal: 无法向量化图片: %w", *visionMissing_));
  std::vector<Vector> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<Vector> v = embedImage(p);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<Vector>> GemmaEngine::EmbedAudios(std::span<const std::vector<float>> clips,
                                                     const Context& ctx) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  // The views let both audio entry points share embedClips without copying samples. A missing
  // audio tower is detected there.
  std::vector<std::span<const float>> views(clips.begin(), clips.end());
  return embedClips(views, ctx);
}

Result<std::vector<Vector>> GemmaEngine::EmbedAudioFile(const std::string& wav_path,
                                                        std::span<const embedding::AudioSpan> spans,
                                                        const Context& ctx) const {
  Result<embedding::CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("multimodal: %w", pass.error()));
  // embedClips repeats this test, but making it here avoids reading and slicing a whole recording
  // that cannot be embedded.
  if (audioMissing_) return Fail(Errorf("multimodal: 无法向量化音频: %w", *audioMissing_));
  Result<std::vector<float>> samples = ReadPCMFile(wav_path);
  if (!samples) return Fail(samples.error());
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(spans.size());
  for (const embedding::AudioSpan& s : spans) pairs.emplace_back(s.start, s.end);
  // The clips are spans and own no samples, so `samples` has to stay alive until embedClips
  // returns.
  const std::vector<std::span<const float>> clips = SlicePCM(*samples, pairs);
  return embedClips(clips, ctx);
}

// Expects the caller to hold a pass from guard_, since it takes none itself. Results follow clip
// order, and a failed clip fails the whole call, so a partial list is never returned.
Result<std::vector<Vector>> GemmaEngine::embedClips(std::span<const std::span<const float>> clips,
                                                    const Context& ctx) const {
  if (audioMissing_) return Fail(Errorf("multimodal: 无法向量化音频: %w", *audioMissing_));
  std::vector<Vector> out;
  out.reserve(clips.size());
  for (std::span<const float> clip : clips) {
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<Vector> v = embedClip(clip);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Passing no medium makes runTextModel feed empty tensors to the three feature inputs. The raw
// backbone output is then cut to dim_ values and normalized, the same last step as for media.
Result<Vector> GemmaEngine::embedPrompt(const std::string& prompt) const {
  const std::vector<int32_t> ids = tkz_.Encode(prompt);
  Result<std::vector<float>> out = runTextModel(ids, std::nullopt);
  if (!out) return Fail(out.error());
  return TruncateAndNormalize(*out, dim_);
}

Result<Vector> GemmaEngine::embedImage(const std::string& path) const {
  Result<VisionFeatures> f = PreprocessGemmaImage(path);
  if (!f) return Fail(f.error());
  // Without soft tokens there would be no placeholders for the backbone to fill, so the image is
  // refused before any tensor is built.
  if (f->SoftTokens <= 0) return Fail(Sprintf("multimodal: 图片 %s 有效 patch 不足", path));
  // The tensors have kPatchRows rows whatever the image is. What varies is SoftTokens, the number
  // of rows expected back from the tower.
  Result<ort::Value> pixels =
      ort::Value::Wrap(env_.cpu(), std::span(f->Pixels), {1, kPatchRows, kPatchValues});
  if (!pixels) return Fail(pixels.error());
  Result<ort::Value> positions = ort::Value::Wrap(env_.cpu(), std::span(f->Positions), {1, kPatchRows, 2});
  if (!positions) return Fail(positions.error());
  Result<std::vector<ort::Value>> out;
  {
    // Only the Run is locked, so image preprocessing in other threads can go on meanwhile. The
    // scope must close before embedMediaTokens, because runTextModel locks mu_ again and a plain
    // mutex would deadlock.
    std::lock_guard lock(mu_);
    out = visionSess_->Run({{"pixel_values", *pixels}, {"pixel_position_ids", *positions}}, {kVision.output});
  }
  if (!out) return Fail(Errorf("multimodal: 视觉塔推理失败: %w", out.error()));
  Result<ort::Value> features = FeaturesFromOutput(std::move(out->front()), f->SoftTokens, "image");
  if (!features) return Fail(features.error());
  return embedMediaTokens(*features, f->SoftTokens, "image");
}

Result<Vector> GemmaEngine::embedClip(std::span<const float> clip) const {
  // Declared outside the branch because `clip` may be pointed at it and is read afterwards by
  // ExtractAudioFeatures.
  std::vector<float> padded;
  if (clip.size() < kMinClipSamples) {
    // A short clip keeps its samples at the front and gets zeros up to kMinClipSamples. An empty
    // clip therefore becomes pure silence and is not rejected at this point.
    padded.assign(kMinClipSamples, 0.0f);
    std::copy(clip.begin(), clip.end(), padded.begin());
    clip = padded;
  }
  AudioFeatures f = ExtractAudioFeatures(clip);
  const int64_t soft = f.SoftTokenCount();
  if (soft == 0) return Fail("multimodal: 音频切片过短（无有效帧）");
  Result<ort::Value> frames = ort::Value::Wrap(env_.cpu(), std::span(f.Frames), {1, f.NumT, 128});
  if (!frames) return Fail(frames.error());
  Result<ort::Value> mask = ort::Value::Allocate(env_, ort::ElementType::kBool, {1, f.NumT});
  if (!mask) return Fail(mask.error());
  Result<std::span<bool>> bits = mask->Data<bool>();
  if (!bits) return Fail(bits.error());
  // The tower takes a bool tensor, so the mask is converted element by element, any nonzero entry
  // becoming true.
  for (int64_t i = 0; i < f.NumT; ++i) (*bits)[i] = f.Mask[i] != 0;
  Result<std::vector<ort::Value>> out;
  {
    // As in embedImage, the lock covers the Run alone and is released before the backbone step
    // takes it again.
    std::lock_guard lock(mu_);
    out = audioSess_->Run({{"input_features", *frames}, {"input_features_mask", *mask}}, {kAudio.output});
  }
  if (!out) return Fail(Errorf("multimodal: 音频塔推理失败: %w", out.error()));
  Result<ort::Value> features = FeaturesFromOutput(std::move(out->front()), soft, "audio");
  if (!features) return Fail(features.error());
  return embedMediaTokens(*features, soft, "audio");
}

// Builds the sequence that stands for one medium: BOS, an opening marker, `count` placeholders, a
// closing marker, EOS. The three markers differ only in where the bars stand: <|image> opens,
// <|image|> is the placeholder, <image|> closes. `count` must equal the rows of `features`, which
// FeaturesFromOutput has already checked for both callers.
Result<Vector> GemmaEngine::embedMediaTokens(const ort::Value& features, int64_t count,
                                             std::string_view kind) const {
  // A kind other than "image" is handled as audio.
  const bool image = kind == "image";
  std::string text = image ? "<|image>" : "<|audio>";
  const std::string_view soft = image ? "<|image|>" : "<|audio|>";
  // The final 8 is the length of the closing marker, so the string does not grow again while it is
  // built. For an image with three soft tokens that is 8 + 9 * 3 + 8 = 43 characters.
  text.reserve(text.size() + soft.size() * static_cast<size_t>(count) + 8);
  for (int64_t i = 0; i < count; ++i) text += soft;
  text += image ? "<image|>" : "<audio|>";
  // BOS and EOS are placed by hand around the output of EncodeNoTemplate. embedPrompt adds neither
  // and leaves its sequence to Encode, so swapping the two calls could double or lose them.
  std::vector<int32_t> ids = {tkz_.BosID()};
  const std::vector<int32_t> run = tkz_.EncodeNoTemplate(text);
  ids.insert(ids.end(), run.begin(), run.end());
  ids.push_back(tkz_.EosID());
  Result<std::vector<float>> out =
      runTextModel(ids, Media{image ? "image_features" : "audio_features", &features});
  if (!out) return Fail(out.error());
  return TruncateAndNormalize(*out, dim_);
}

Result<std::vector<float>> GemmaEngine::runTextModel(std::span<const int32_t> ids,
                                                     std::optional<Media> media) const {
  const int64_t n = static_cast<int64_t>(ids.size());
  // Too long a sequence is refused, not shortened. For media the limit includes BOS, EOS and the
  // markers as well as the placeholders.
  if (n < 1 || n > kMaxTokens) return Fail(Sprintf("multimodal: 文本 token 序列异常（%d）", n));
  Result<ort::Value> input_ids = IdsTensor(env_, ids, false);
  if (!input_ids) return Fail(input_ids.error());
  Result<ort::Value> mask = IdsTensor(env_, ids, true);
  if (!mask) return Fail(mask.error());

  // The medium of the call where it belongs, an empty [0, 512] tensor for
  // the others.
  std::vector<ort::Value> empties;
  // Elements are handed to `inputs` while this vector is still filling, and the reservation keeps
  // their addresses fixed. A text call uses all three places, an image or audio call two. Another
  // media input in kBackboneInputs would need a larger number here.
  empties.reserve(3);
  std::vector<ort::Input> inputs = {{kBackboneInputs[0], *input_ids}, {kBackboneInputs[1], *mask}};
  for (size_t i = 2; i < kBackboneInputs.size(); ++i) {
    // Going through string_view compares the characters; two const char* operands would compare
    // addresses.
    if (media && std::string_view(media->input) == kBackboneInputs[i]) {
      inputs.push_back({kBackboneInputs[i], *media->features});
      continue;
    }
    // Zero rows mean the medium contributes nothing, while the input itself is still supplied to
    // the graph under its name.
    Result<ort::Value> empty = ort::Value::Allocate(env_, ort::ElementType::kFloat, {0, kFeatureWidth});
    if (!empty) return Fail(Errorf("multimodal: 构造空媒体特征: %w", empty.error()));
    empties.push_back(std::move(*empty));
    inputs.push_back({kBackboneInputs[i], empties.back()});
  }
  const ort::NameRef outputs[] = {kBackboneOutput};
  Result<std::vector<ort::Value>> out;
  {
    std::lock_guard lock(mu_);
    out = textSess_->Run(inputs, outputs);
  }
  if (!out) return Fail(Errorf("multimodal: 文本主干推理失败: %w", out.error()));
  const ort::Value& emb = out->front();
  Result<ort::TensorInfo> info = emb.Info();
  if (!info || info->element_type != ort::ElementType::kFloat) {
    return Fail(Sprintf("multimodal: 文本主干输出类型异常 %s", TypeName(emb)));
  }
  Result<std::span<const float>> data = emb.Data<float>();
  // The element count is checked against the shape as well, so the copy below holds whole rows: a
  // [1, 768] output must come with exactly 768 floats.
  if (!data || info->shape.size() != 2 || info->shape[1] != kBackboneWidth ||
      static_cast<int64_t>(data->size()) != info->shape[0] * kBackboneWidth) {
    return Fail(Sprintf("multimodal: 文本主干输出形状异常 %s", ort::FormatShape(info->shape)));
  }
  // Copied because `data` points into `out`, which is released on return.
  return std::vector<float>(data->begin(), data->end());
}

// Configuration and file checks come first, so a bad setting or a missing backbone is reported
// before the runtime library or a model is loaded. Backbone problems fail the call; tower problems
// are only recorded in the engine, which still serves text.
Result<std::unique_ptr<GemmaEngine>> NewGemma(const config::Config& cfg) {
  // Vectors are cut from the backbone's 768 values: a larger dimension would
  // be announced by Dim() while every vector held 768, and the vector
  // store's table of that dimension would refuse every insert.
  if (cfg.MultimodalDim > kBackboneWidth) {
    return Fail(Sprintf("multimodal: 输出维度 %d 超过模型的 768 维（MultimodalDim 取 1 到 768，0 表示 256）",
                        cfg.MultimodalDim));
  }
  // Zero and negative values select the default. The upper bound was enforced above, so the
  // narrowing to int cannot overflow: 512 stays 512, and 1000 never gets here.
  const int dim = cfg.MultimodalDim <= 0 ? kDefaultDim : static_cast<int>(cfg.MultimodalDim);
  const std::string name = ModelName(cfg.MultimodalModel, dim);
  const std::string dir = cfg.MultimodalModelDir.empty() ? DefaultCacheDir() : cfg.MultimodalModelDir;

  std::optional<std::string> backbone = FindModelFile(dir, kBackboneFiles);
  if (!backbone)
    return Fail(Sprintf("multimodal: 模型尚未就绪（%s）: 请在面板下载或运行 tavik doctor --fix", dir));
  const std::string tokenizer = path::Join(dir, "tokenizer.json");
  // The data file must belong to the backbone that was picked: model_q4.onnx needs
  // model_q4.onnx_data, and the data of another variant does not count.
  for (const std::string& required : {tokenizer, *backbone + "_data"}) {
    if (!NonemptyFile(required)) {
      return Fail(Sprintf("multimodal: 模型文件不完整，缺 %s（请在面板重新下载或运行 tavik doctor --fix）",
                          required));
    }
  }
  Result<BPETokenizer> tkz = LoadBPETokenizer(tokenizer);
  if (!tkz) return Fail(tkz.error());

  const std::string lib = cfg.EmbedOnnxLib.empty() ? onnxrt::DefaultLib() : cfg.EmbedOnnxLib;
  Result<const ort::Env*> env = onnxrt::Ensure(lib);
  if (!env) return Fail(Errorf("multimodal: 初始化 onnxruntime 失败: %w", env.error()));

  // One set of options for all three sessions, released when this returns.
  Result<ort::SessionOptions> options = ort::SessionOptions::Create(**env);
  if (!options) return Fail(options.error());
  if (Result<void> r = options->SetIntraOpThreads(IntraOpThreads()); !r) return Fail(r.error());
  (void)options->SetInterOpThreads(1);  // only a hint; the defaults serve as well

  Result<ort::Session> text = OpenChecked(**env, *backbone, *options, kBackboneInputs, kBackboneOutput);
  if (!text) return Fail(Errorf("multimodal: 创建文本会话失败 (%s): %w", *backbone, text.error()));

  std::unique_ptr<GemmaEngine> e(
      new GemmaEngine(name, dim, dir, cfg.MultimodalAudio, std::move(*tkz), **env));
  e->textSess_ = std::move(*text);
  // Exactly one of visionSess_ and visionMissing_ is set from here on. Embeds and EmbedImages rely
  // on that pairing to know whether the session may be used; the audio pair below follows the same
  // rule.
  if (Result<ort::Session> vision = OpenTower(**env, *options, dir, kVision); vision) {
    e->visionSess_ = std::move(*vision);
  } else {
    e->visionMissing_ = vision.error();
  }
  // With audio switched off the tower is not even looked for, so it costs no load time or memory.
  // The stored reason tells callers that a setting is responsible and not a missing file.
  if (!cfg.MultimodalAudio) {
    e->audioMissing_ = Error("音频向量未开启（MultimodalAudio 关闭）");
  } else if (Result<ort::Session> audio = OpenTower(**env, *options, dir, kAudio); audio) {
    e->audioSess_ = std::move(*audio);
  } else {
    e->audioMissing_ = audio.error();
  }
  return e;
}

Result<std::unique_ptr<embedding::MultimodalEmbedder>> FromConfig(const config::Config& cfg) {
  if (cfg.MultimodalBackend.empty() || cfg.MultimodalBackend == "off") {
    // Being switched off is a success that carries a null pointer, so callers have to test the
    // pointer as well as the result.
    return std::unique_ptr<embedding::MultimodalEmbedder>();
  }
  if (cfg.MultimodalBackend != "gemma") {
    // An unrecognized name is an error and is not treated as "off", so a misspelled backend does
    // not silently disable embedding.
    return Fail(Sprintf("multimodal: 未知后端 %q（可选 off/gemma）", cfg.MultimodalBackend));
  }
  Result<std::unique_ptr<GemmaEngine>> e = NewGemma(cfg);
  if (!e) return Fail(e.error());
  return std::unique_ptr<embedding::MultimodalEmbedder>(std::move(*e));
}

}  // namespace tavik::multimodal
