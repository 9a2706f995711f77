/*
 * Turns a WAV file into timed text with two ONNX sessions, one that finds speech and one that
 * recognises it. Samples are read as floats, Detect cuts them into spans, and Recognize turns each
 * span into features, runs the model and decodes its scores. Each session has its own mutex, under
 * which it is used and under which Close releases it; later calls then report a closed engine.
 * LocalRegistry shares one engine per set of options and lets only one caller at a time build a
 * given key.
 */
#include "asr/local.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "asr/ctc_decode.h"
#include "asr/onnx_metadata.h"
#include "asr/pcm_wav.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/session_options.h"
#include "platform/ort/types.h"
#include "platform/ort/value.h"

namespace tavik::asr {
namespace {

constexpr double kSamplesPerSecond = 16000;
constexpr int kDefaultThreads = 2;
// Must stay even: ReadPCMFile pairs bytes within a block and carries none over to the next.
constexpr size_t kReadBlock = 64 * 1024;

// stat follows symbolic links, so a link to a regular file passes. An empty file counts as
// missing.
bool NonEmptyRegular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

struct Port {
  std::string_view name;
  ort::ElementType type;
};

// What Recognize feeds and reads. Checked when the session opens: a model
// with another interface would otherwise load and then fail every single
// transcription with the runtime's "Invalid input name".
constexpr Port kSVInputs[] = {{"x", ort::ElementType::kFloat},
                              {"x_length", ort::ElementType::kInt32},
                              {"language", ort::ElementType::kInt32},
                              {"text_norm", ort::ElementType::kInt32}};
constexpr Port kSVOutput = {"logits", ort::ElementType::kFloat};

// A null `info` stands for a port the model lacks. The tensor check comes before the element type,
// which is only meaningful for tensors; shapes are not compared.
bool IsPort(const ort::ValueInfo* info, const Port& port) {
  return info != nullptr && info->type == ort::OnnxType::kTensor &&
         info->tensor.element_type == port.type;
}

// Formats ports for the error message, as in "[x:float x_length:int32]"; a port that is not a
// tensor shows "?".
std::string Describe(const std::vector<ort::ValueInfo>& infos) {
  std::vector<std::string> parts;
  for (const ort::ValueInfo& i : infos) {
    parts.push_back(i.name + ":" +
                    (i.type == ort::OnnxType::kTensor
                         ? std::string(ort::ElementTypeName(i.tensor.element_type))
                         : std::string("?")));
  }
  return "[" + strings::Join(parts, " ") + "]";
}

// The model's inputs must be exactly those of kSVInputs, and "logits" one of
// its outputs (others are simply not asked for).
Result<void> CheckSVInterface(const ort::Session& sv) {
  // The equal count together with finding each name rules out extra inputs, which Recognize would
  // leave unfed.
  bool ok = sv.inputs().size() == std::size(kSVInputs) && IsPort(sv.FindOutput(kSVOutput.name),
                                                                 kSVOutput);
  for (const Port& p : kSVInputs) ok = ok && IsPort(sv.FindInput(p.name), p);
  if (ok) return {};
  return Fail(Sprintf("模型输入 %s、输出 %s 不是 x:float x_length:int32 language:int32 "
                      "text_norm:int32 → logits:float",
                      Describe(sv.inputs()), Describe(sv.outputs())));
}

}  // namespace

// Identifies an engine in the registry, so an option that changes how an engine is built must be
// part of it; otherwise Get would hand out one built differently. Values are taken as written:
// threads 0 and 2 both run two threads but make two keys.
std::string LocalKey(const LocalOptions& o) {
  return Sprintf("%s|%s|%s|%s|%d %t", o.model, o.tokens, o.vad_model, o.onnx_lib, o.threads,
                 o.use_itn);
}

Result<std::vector<float>> ReadPCMFile(const std::string& path) {
  Result<internal::InputFile> file = internal::InputFile::Open(path);
  if (!file) return Fail(file.error());
  Result<internal::PCMStream> pcm = internal::pcmWAV(*file);
  if (!pcm) return Fail(Errorf("读取 WAV %s: %w", path, pcm.error()));

  std::vector<float> samples;
  std::array<char, kReadBlock> block;
  for (;;) {
    Result<size_t> n = pcm->ReadFull(block);
    if (!n) return Fail(n.error());
    // Blocks are even-sized, so only the very last one can end in half a
    // sample, which is dropped.
    for (size_t i = 0; i + 1 < *n; i += 2) {
      // The casts to unsigned keep a byte of 0x80 or more from being sign-extended into the other
      // half. Bytes 00 80 give 0x8000, that is −32768, and so −1.0.
      const auto lo = static_cast<uint8_t>(block[i]);
      const auto hi = static_cast<uint8_t>(block[i + 1]);
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
      samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    // A short block marks the end of the data. Data that fills its last block exactly takes one
    // more turn of the loop.
    if (*n < block.size()) return samples;
  }
}

// Members are initialised in the order the class declares them, not the order written here.
// language_ and text_norm_ read meta_, so it must be declared before them, and vad_layout_ must
// come before vad_, which moves `vad` away. A model without an "auto" language gets id 0.
Local::Local(const ort::Env& env, int threads, bool use_itn, SVMeta meta, TokenList toks,
             FbankComputer fb, ort::Session sv, SileroVad vad)
    : env_(env),
      threads_(threads),
      use_itn_(use_itn),
      meta_(std::move(meta)),
      toks_(std::move(toks)),
      fb_(std::move(fb)),
      vcfg_(),
      language_(meta_.lang_ids.contains("auto") ? meta_.lang_ids.at("auto") : 0),
      text_norm_(use_itn ? meta_.with_itn : meta_.without_itn),
      vad_layout_(vad.layout()),
      sv_(std::move(sv)),
      vad_(std::move(vad)) {}

Local::~Local() = default;

Result<std::unique_ptr<Local>> NewLocal(const LocalOptions& opts) {
  return NewLocal(opts, [](std::string_view lib) { return onnxrt::Ensure(lib); });
}

// Checks run from cheap to costly: files, metadata and tokens are examined before the runtime is
// brought up and the sessions are opened. A missing or mismatched file is thus reported without
// loading a model. `ensure` supplies the runtime environment, so a caller can substitute its own.
Result<std::unique_ptr<Local>> NewLocal(const LocalOptions& opts, const EnsureRuntime& ensure) {
  const std::string lib = opts.onnx_lib.empty() ? onnxrt::DefaultLib() : opts.onnx_lib;
  if (!PathExists(lib)) {
    return Fail(Sprintf("缺少 onnxruntime 动态库 %s（运行 tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB）",
                        lib));
  }
  for (const std::string* file : {&opts.model, &opts.tokens, &opts.vad_model}) {
    if (!NonEmptyRegular(*file)) {
      return Fail(Sprintf("缺少转写文件 %s（运行 tavik doctor --fix）", *file));
    }
  }

  Result<std::map<std::string, std::string>> props = ReadONNXMetadata(opts.model);
  if (!props) return Fail(props.error());
  Result<SVMeta> meta = ParseSVMeta(*props);
  if (!meta) return Fail(meta.error());
  Result<TokenList> toks = LoadTokens(opts.tokens);
  if (!toks) return Fail(toks.error());
  // Decoded ids are looked up in this list, so a token file made for another model would yield
  // wrong text.
  if (static_cast<int64_t>(toks->size()) != meta->vocab_size) {
    return Fail(Sprintf("tokens.txt 词表 %d 与模型 vocab_size %d 不符", toks->size(),
                        meta->vocab_size));
  }

  Result<const ort::Env*> env = ensure(lib);
  if (!env) return Fail(Errorf("初始化 onnxruntime: %w", env.error()));

  Result<FbankComputer> fb = NewFbank("hamming", true);
  if (!fb) return Fail(fb.error());
  // Zero or a negative count selects the default of 2. The setting reaches only the recognition
  // session; the VAD is opened without it.
  const int threads = opts.threads > 0 ? opts.threads : kDefaultThreads;

  // Both option sets are scoped here: released once the sessions are open,
  // whether they opened or not.
  Result<ort::SessionOptions> sv_options = ort::SessionOptions::Create(**env);
  if (!sv_options) return Fail(sv_options.error());
  if (Result<void> r = sv_options->SetIntraOpThreads(threads); !r) return Fail(r.error());
  if (Result<void> r = sv_options->SetInterOpThreads(1); !r) return Fail(r.error());
  Result<ort::Session> sv = ort::Session::Open(**env, opts.model, &*sv_options);
  if (!sv) return Fail(Errorf("加载 SenseVoice 会话: %w", sv.error()));
  // Done while opening, so that a model with other ports never becomes an engine.
  if (Result<void> r = CheckSVInterface(*sv); !r) {
    return Fail(Errorf("加载 SenseVoice 会话: %w", r.error()));
  }

  Result<SileroVad> vad = SileroVad::Open(**env, opts.vad_model);
  if (!vad) return Fail(Errorf("加载 silero VAD 会话（需 h/c 状态的 v4 版）: %w", vad.error()));

  return std::unique_ptr<Local>(new Local(**env, threads, opts.use_itn, std::move(*meta),
                                          std::move(*toks), std::move(*fb), std::move(*sv),
                                          std::move(*vad)));
}

Result<std::vector<Segment>> Local::Transcribe(const std::string& wav_path) const {
  return TranscribeContext(wav_path, Context::Background());
}

// Returns segments in the order of the detected spans. Any failure or cancellation discards the
// segments gathered so far, while audio without speech gives an empty list and no error.
Result<std::vector<Segment>> Local::TranscribeContext(const std::string& wav_path,
                                                      const Context& ctx) const {
  Result<std::vector<float>> samples = ReadPCMFile(wav_path);
  if (!samples) return Fail(samples.error());
  Result<std::vector<Span>> spans = Detect(*samples, ctx);
  if (!spans) return Fail(spans.error());

  std::vector<Segment> out;
  const std::span<const float> all(*samples);
  for (const Span& s : *spans) {
    // Cancellation is checked between spans only; Recognize does not receive the context, so a
    // span already started runs to its end.
    if (std::optional<Error> err = ctx.Err()) return Fail(*err);
    Result<std::string> text = Recognize(all.subspan(static_cast<size_t>(s.start),
                                                     static_cast<size_t>(s.end - s.start)));
    if (!text) return Fail(text.error());
    // Spans too short for one feature row, and spans that decode to no text, leave no segment.
    if (text->empty()) continue;
    // Positions are sample indices from the start of the file: start 8000 becomes 0.5 s.
    out.push_back(Segment{static_cast<double>(s.start) / kSamplesPerSecond,
                          static_cast<double>(s.end) / kSamplesPerSecond, std::move(*text)});
  }
  return out;
}

// Holds the lock for the whole detection, so parallel transcriptions take turns here and Close
// waits for a running one.
Result<std::vector<Span>> Local::Detect(std::span<const float> samples, const Context& ctx) const {
  std::lock_guard lock(vad_mu_);
  if (!vad_) return Fail(ErrLocalClosed);
  Result<std::vector<float>> probs = vad_->Probabilities(samples, ctx);
  if (!probs) return Fail(probs.error());
  return SegmentSpeech(*probs, static_cast<int64_t>(samples.size()), vcfg_);
}

Result<std::string> Local::Recognize(std::span<const float> samples) const {
  FeatureMatrix x = Features(fb_, meta_, samples);
  if (x.rows == 0) return std::string();

  // Counts stacked rows, not 10 ms frames: with m = 7 and n = 6, one second of audio has 98 frames
  // but a length of 16.
  std::array<int32_t, 1> x_length = {static_cast<int32_t>(x.rows)};
  std::array<int32_t, 1> language = {language_};
  std::array<int32_t, 1> text_norm = {text_norm_};
  Result<ort::Value> x_val = ort::Value::Wrap(env_.cpu(), std::span(x.values), {1, x.rows, x.cols});
  if (!x_val) return Fail(x_val.error());
  Result<ort::Value> len_val = ort::Value::Wrap(env_.cpu(), std::span<int32_t>(x_length), {1});
  if (!len_val) return Fail(len_val.error());
  Result<ort::Value> lang_val = ort::Value::Wrap(env_.cpu(), std::span<int32_t>(language), {1});
  if (!lang_val) return Fail(lang_val.error());
  Result<ort::Value> norm_val = ort::Value::Wrap(env_.cpu(), std::span<int32_t>(text_norm), {1});
  if (!norm_val) return Fail(norm_val.error());

  Result<std::vector<ort::Value>> out;
  {
    // Only the run itself is locked, so features and decoding of parallel calls can overlap. sv_
    // has to be tested under the lock, because Close may empty it at any moment before.
    std::lock_guard lock(sv_mu_);
    if (!sv_) return Fail(ErrLocalClosed);
    out = sv_->Run({{"x", *x_val},
                    {"x_length", *len_val},
                    {"language", *lang_val},
                    {"text_norm", *norm_val}},
                   {"logits"});
  }
  if (!out) return Fail(Errorf("SenseVoice 推理: %w", out.error()));

  // Only "logits" was requested, so the first value is the one wanted.
  const ort::Value& logits = out->front();
  Result<ort::TensorInfo> info = logits.Info();
  if (!info || info->element_type != ort::ElementType::kFloat) {
    return Fail(std::string("SenseVoice 输出类型异常"));
  }
  // The expected shape is batch, time steps, vocabulary. CtcGreedy is told vocab_size as the row
  // width, so another last dimension would make it read scores across row borders.
  if (info->shape.size() != 3 || info->shape[2] != meta_.vocab_size) {
    return Fail(Sprintf("SenseVoice 输出形状异常 %v", ort::FormatShape(info->shape)));
  }
  Result<std::span<const float>> scores = logits.Data<float>();
  if (!scores) return Fail(std::string("SenseVoice 输出类型异常"));
  return TokensToText(CtcGreedy(*scores, info->shape[1], meta_.vocab_size), toks_);
}

// Runs its body once; a caller arriving meanwhile waits in call_once until the first has finished.
// Taking each mutex lets a running inference end before its session is released. The two are
// locked one after the other, never together.
void Local::Close() {
  // Outlives the once-guard, so that dropping the registry's reference never
  // destroys this engine while it is still closing.
  std::shared_ptr<Local> keep;
  std::call_once(close_once_, [&] {
    // Leaves the registry before the sessions go, so that a later Get builds a fresh engine
    // instead of returning this closed one. An engine made directly by NewLocal has no key and
    // skips this.
    if (registry_ != nullptr && !key_.empty()) keep = registry_->Drop(key_, this);
    {
      std::lock_guard lock(sv_mu_);
      sv_.reset();
    }
    {
      std::lock_guard lock(vad_mu_);
      vad_.reset();
    }
  });
}

LocalRegistry& LocalRegistry::Process() {
  // Never destroyed: engines stay loaded until the process ends, and the
  // runtime environment they use is never torn down either.
  static LocalRegistry* const process =
      new LocalRegistry([](std::string_view lib) { return onnxrt::Ensure(lib); });
  return *process;
}

// Returns the engine for these options, building it if needed. The build runs without the lock, so
// a slow model load does not hold up callers with other keys, and the mark in building_ makes
// callers with the same key wait. A failure is not remembered: a waiter then finds neither engine
// nor mark and tries the build itself.
Result<std::shared_ptr<Local>> LocalRegistry::Get(const LocalOptions& opts) {
  std::string key = LocalKey(opts);
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto it = engines_.find(key); it != engines_.end()) return it->second;
      if (!building_.contains(key)) break;
      // One condition variable serves all keys, so a wake-up may concern another engine; the loop
      // looks again each time.
      built_.wait(lock);
    }
    building_.insert(key);
  }

  Result<std::unique_ptr<Local>> made = NewLocal(opts, ensure_);

  std::lock_guard lock(mu_);
  building_.erase(key);
  // Woken callers still need mu_, which is held until this function returns, so they see the
  // engine added below.
  built_.notify_all();
  if (!made) return Fail(made.error());
  std::shared_ptr<Local> engine = std::move(*made);
  // Only a constructed engine learns its key: the clean-up of a failed one
  // never reaches the registry.
  engine->key_ = key;
  engine->registry_ = this;
  // The key can be moved here because key_ already holds its own copy.
  engines_.emplace(std::move(key), engine);
  return engine;
}

// Removes the entry only if it still holds this very engine, so closing an old one cannot evict a
// successor under the same key. The reference is handed back rather than released here, since
// destroying the engine would otherwise happen while mu_ is held.
std::shared_ptr<Local> LocalRegistry::Drop(const std::string& key, const Local* engine) {
  std::lock_guard lock(mu_);
  auto it = engines_.find(key);
  if (it == engines_.end() || it->second.get() != engine) return nullptr;
  std::shared_ptr<Local> entry = std::move(it->second);
  engines_.erase(it);
  return entry;
}

Result<std::shared_ptr<Local>> SharedLocal(const LocalOptions& opts) {
  return LocalRegistry::Process().Get(opts);
}

}  // namespace tavik::asr
