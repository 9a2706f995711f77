// The silero voice-activity model (version 4, recurrent state in separate h
// and c tensors), run window by window over a file's samples.
//
//   Result<SileroVad> vad = SileroVad::Open(env, "/models/silero_vad.onnx");
//   Result<std::vector<float>> probs = vad->Probabilities(samples, ctx);
//   std::vector<Span> speech = SegmentSpeech(*probs, samples.size(), VadConfig{});
//
// Two tensor layouts of the same model are in use, and Open reads which one a
// file has from its session:
//   kPlain: inputs "x", "h", "c"        -> outputs "prob", "new_h", "new_c"
//   kStock: inputs "input", "sr", "h", "c" -> outputs "output", "hn", "cn"
//           (silero's own export; the sample rate is fed as int64 16000)
// "x"/"input" is [1, 512], the states [2, 1, 64], the probability [1, 1].
//
// A SileroVad owns its session and the tensors bound to it, allocated once;
// the state is reset at the start of every pass. Move-only; one thread at a
// time (the caller's lock). The Env must outlive it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"
#include "platform/ort/value.h"

namespace tavik::asr {

class SileroVad {
 public:
  enum class Layout { kPlain, kStock };

  // One intra-op and one inter-op thread: a window is far too small to share.
  // Errors: the runtime's when the file does not load, or a message naming
  // the model's inputs and outputs when they are neither layout (a silero v5
  // model, whose state is one tensor, is refused here).
  [[nodiscard]] static Result<SileroVad> Open(const ort::Env& env, const std::string& path);

  // The speech probability of every window of 512 samples, ⌈N/512⌉ of them,
  // the last window zero-padded. The context is checked before windows 0,
  // 256, 512, … and its failure returned unchanged; a failed run is
  // "silero VAD 推理: %w". No partial result on failure.
  [[nodiscard]] Result<std::vector<float>> Probabilities(std::span<const float> samples,
                                                         const Context& ctx);

  Layout layout() const { return layout_; }

 private:
  SileroVad(ort::Session session, Layout layout) : session_(std::move(session)), layout_(layout) {}

  [[nodiscard]] Result<void> Allocate(const ort::Env& env);

  ort::Session session_;
  Layout layout_;
  // Bound tensors in the runtime's memory; the spans view their data and stay
  // valid when the Values move.
  ort::Value x_, sr_, h_, c_, prob_, new_h_, new_c_;
  std::span<float> x_data_, h_data_, c_data_, prob_data_, new_h_data_, new_c_data_;
};

}  // namespace tavik::asr
