// The in-process recogniser: a SenseVoice model and a silero voice-activity
// model run through ONNX Runtime inside the service, no outside program.
//
//   LocalOptions opts{.model = dir + "/model.int8.onnx", .tokens = dir + "/tokens.txt",
//                     .vad_model = models + "/silero_vad.onnx", .onnx_lib = cfg.EmbedOnnxLib};
//   Result<std::shared_ptr<Local>> engine = SharedLocal(opts);   // loaded once per process
//   Result<std::vector<Segment>> segs = TranscribeContext(**engine, wav, ctx);
//
// Per file: the samples are read whole, cut into speech segments by the VAD
// model, and each segment becomes filter-bank features, one model run and a
// greedy CTC decode.
//
// Engines come from a registry keyed by their configuration, so each
// configuration is loaded once and shared. Thread-safe: any number of
// transcriptions may run at once on one engine. Detection passes take the
// engine's VAD lock for a whole file; recognition takes its own lock only
// around each model run, so the segments of different files interleave. The
// feature extractor, metadata and vocabulary are read-only after
// construction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/backend.h"
#include "asr/fbank.h"
#include "asr/sensevoice_meta.h"
#include "asr/tokens.h"
#include "asr/vad.h"
#include "asr/vad_segments.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"

namespace tavik::asr {

// Every detection or recognition on an engine after its Close.
inline const Error ErrLocalClosed = Error::Sentinel("转写后端已关闭");

// One configuration of the in-process engine; also what the registry keys.
struct LocalOptions {
  std::string model;      // SenseVoice ONNX file
  std::string tokens;     // its tokens.txt
  std::string vad_model;  // silero VAD v4 (h/c state), either tensor layout (vad.h)
  std::string onnx_lib;   // ONNX Runtime library; empty: onnxrt::DefaultLib()
  int threads = 0;        // intra-op threads of one model run; 0 or less: 2
  bool use_itn = true;    // ask the model for inverse text normalisation

  bool operator==(const LocalOptions&) const = default;
};

// The registry key: the four paths as given and "<threads> <true|false>",
// joined with "|" ("m|t|v||0 true" for an empty library path and 0 threads).
[[nodiscard]] std::string LocalKey(const LocalOptions& opts);

// Brings up the process's ONNX Runtime environment from a library path
// (onnxrt::Ensure in the service; tests hand in a runtime of their own).
using EnsureRuntime = std::function<Result<const ort::Env*>(std::string_view lib_path)>;

class LocalRegistry;

class Local final : public Backend {
 public:
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;
  ~Local() override;

  // Transcribe with a context that never ends.
  [[nodiscard]] Result<std::vector<Segment>> Transcribe(const std::string& wav_path) const override;

  // The file's speech segments with their text, in time order; segments
  // whose text is empty are left out, so silence gives an empty list (not a
  // failure). Times are sample indices / 16000. The context is checked
  // during detection and before each segment; any failure returns no
  // segments at all. Failures: ReadPCMFile's, the context's, the model
  // runs' (below), and ErrLocalClosed after Close.
  [[nodiscard]] Result<std::vector<Segment>> TranscribeContext(const std::string& wav_path,
                                                               const Context& ctx) const override;

  // Releases both sessions and the VAD tensors and takes the engine out of
  // its registry, so the next request for its configuration builds a new
  // one. Runs already under way finish first. Only the first call has an
  // effect; never fails. Callers of the speech interface never close shared
  // engines: this is for owners that know they are the last user.
  void Close();

  // Speech segments of `samples` (16 kHz, [−1, 1)) from the VAD model and
  // the built-in VadConfig. Holds the VAD lock for the whole pass.
  [[nodiscard]] Result<std::vector<Span>> Detect(std::span<const float> samples,
                                                 const Context& ctx) const;

  // The text of one speech segment: "" without a model run when the segment
  // is shorter than one stacked feature frame. Failures: "SenseVoice 推理: %w",
  // "SenseVoice 输出类型异常", "SenseVoice 输出形状异常 [d0 d1 …]".
  [[nodiscard]] Result<std::string> Recognize(std::span<const float> samples) const;

  // Empty for an engine not taken from a registry.
  const std::string& key() const { return key_; }
  int threads() const { return threads_; }
  bool use_itn() const { return use_itn_; }
  const SVMeta& meta() const { return meta_; }
  SileroVad::Layout vad_layout() const { return vad_layout_; }

 private:
  friend class LocalRegistry;
  friend Result<std::unique_ptr<Local>> NewLocal(const LocalOptions& opts,
                                                 const EnsureRuntime& ensure);

  Local(const ort::Env& env, int threads, bool use_itn, SVMeta meta, TokenList toks,
        FbankComputer fb, ort::Session sv, SileroVad vad);

  const ort::Env& env_;
  const int threads_;
  const bool use_itn_;
  const SVMeta meta_;
  const TokenList toks_;
  const FbankComputer fb_;
  const VadConfig vcfg_;
  const int32_t language_;   // value of the "language" input
  const int32_t text_norm_;  // value of the "text_norm" input
  const SileroVad::Layout vad_layout_;

  // Set once by the registry before the engine is published, then read-only.
  std::string key_;
  LocalRegistry* registry_ = nullptr;

  mutable std::mutex sv_mu_;  // guards sv_
  std::optional<ort::Session> sv_;

  mutable std::mutex vad_mu_;  // guards vad_ (its tensors are written on every run)
  mutable std::optional<SileroVad> vad_;

  std::once_flag close_once_;
};

// A new engine, not shared. In this order: the library must exist ("缺少
// onnxruntime 动态库 <path>（运行 tavik doctor --fix，或设 TAVIK_EMBED_ONNX_LIB）");
// the model, tokens and VAD files must be non-empty regular files ("缺少转写文件
// <path>（运行 tavik doctor --fix）" for the first that is not); the model's
// metadata and tokens.txt are read (their failures unchanged) and must agree
// ("tokens.txt 词表 <n> 与模型 vocab_size <v> 不符"); the runtime is brought up
// ("初始化 onnxruntime: %w"); the sessions open ("加载 SenseVoice 会话: %w",
// "加载 silero VAD 会话（需 h/c 状态的 v4 版）: %w"), each with the interface
// the engine runs it with: the SenseVoice model's inputs exactly "x" float,
// "x_length", "language", "text_norm" int32 and a float output "logits", or
// a message naming what the model has. The first Ensure of the
// process fixes the library: an engine naming another one later uses the
// library already loaded.
[[nodiscard]] Result<std::unique_ptr<Local>> NewLocal(const LocalOptions& opts);
[[nodiscard]] Result<std::unique_ptr<Local>> NewLocal(const LocalOptions& opts,
                                                      const EnsureRuntime& ensure);

// The process registry's engine for `opts`, built on first request.
[[nodiscard]] Result<std::shared_ptr<Local>> SharedLocal(const LocalOptions& opts);

// Engines by configuration. Construction runs outside the registry's lock,
// so a slow model load holds up only the requests for the same
// configuration, which wait for it and then share its engine. A failed
// construction stores nothing: each waiting or later request tries afresh.
// Thread-safe. Must outlive the engines it made (their Close reaches back).
class LocalRegistry {
 public:
  explicit LocalRegistry(EnsureRuntime ensure) : ensure_(std::move(ensure)) {}
  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  // The process's one, over onnxrt::Ensure; it lives until the process ends.
  static LocalRegistry& Process();

  [[nodiscard]] Result<std::shared_ptr<Local>> Get(const LocalOptions& opts);

 private:
  friend class Local;
  // Removes `key` only while it still holds `engine`; gives the entry back so
  // that the caller, not the registry's lock, sees it released.
  std::shared_ptr<Local> Drop(const std::string& key, const Local* engine);

  const EnsureRuntime ensure_;
  std::mutex mu_;  // guards what follows
  std::condition_variable built_;  // a construction finished
  std::map<std::string, std::shared_ptr<Local>> engines_;
  std::set<std::string> building_;  // keys being constructed right now
};

// The samples of a 16 kHz mono 16-bit PCM WAV file as v/32768; a trailing
// odd byte is ignored and a data chunk shorter than declared is read as far
// as it goes. Open and read failures unchanged; header failures as
// "读取 WAV <path>: %w".
[[nodiscard]] Result<std::vector<float>> ReadPCMFile(const std::string& path);

}  // namespace tavik::asr
