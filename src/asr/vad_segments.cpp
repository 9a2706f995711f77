/*
 * Walks the probabilities once, remembering whether a segment is open, where it began and where
 * the current silence began. The silence rule comes first, and only a segment it leaves open is
 * tested against the length limits. Segments ended by silence, by a cut or by the end of the file
 * all pass the same minimum-length filter.
 */
#include "asr/vad_segments.h"

#include <algorithm>
#include <optional>

namespace tavik::asr {

namespace {

constexpr double kSampleRate = 16000;
// The comparisons are made in float, as the probabilities are.
constexpr float kHysteresis = 0.15f;
// Without this floor a configured threshold of 0.1 would put the silence limit at -0.05, which no
// probability is below.
constexpr float kMinSilenceThreshold = 0.01f;
constexpr float kLongSpeechThreshold = 0.9f;

int64_t Samples(double seconds) { return static_cast<int64_t>(seconds * kSampleRate); }

}  // namespace

std::vector<Span> SegmentSpeech(std::span<const float> probs, int64_t total_samples,
                                const VadConfig& cfg) {
  const int64_t min_silence = Samples(cfg.min_silence);
  const int64_t min_speech = Samples(cfg.min_speech);
  const int64_t max_speech = Samples(cfg.max_speech);
  const int64_t hard_max = Samples(cfg.hard_max_speech);
  const int64_t n = total_samples;

  std::vector<Span> out;
  auto emit = [&](int64_t start, int64_t end) {
    if (end - start >= min_speech) out.push_back(Span{start, end});
  };

  bool in_speech = false;
  int64_t start = 0;
  std::optional<int64_t> silence_start;
  float threshold = cfg.threshold;

  for (size_t i = 0; i < probs.size(); ++i) {
    const float p = probs[i];
    const int64_t offset = static_cast<int64_t>(i) * kVadWindow;
    if (p >= threshold) {
      if (!in_speech) {
        start = std::max<int64_t>(0, offset - kVadWindow);
        in_speech = true;
      }
      silence_start.reset();
    } else if (in_speech && p < std::max(threshold - kHysteresis, kMinSilenceThreshold)) {
      if (!silence_start) silence_start = offset;
      // Counts the current window in: at 0.5 s, 8000 samples, 15 windows make 7680 and the 16th
      // makes 8192, which ends the segment.
      if (offset - *silence_start + kVadWindow >= min_silence) {
        emit(start, std::min(n, *silence_start));
        in_speech = false;
        silence_start.reset();
        threshold = cfg.threshold;
        continue;
      }
    }
    if (!in_speech) continue;
    if (offset - start + kVadWindow >= hard_max) {
      const int64_t cut = offset + kVadWindow;
      emit(start, std::min(n, cut));
      // in_speech stays set and the one-window lead is not applied again, so the two pieces meet
      // without overlapping.
      start = cut;
      silence_start.reset();
    } else if (offset - start + kVadWindow >= max_speech) {
      threshold = kLongSpeechThreshold;
    }
  }
  // A cut past the end of the file leaves start beyond n: with 479844 samples and a cut at 480256
  // the length is -412, and the filter drops it.
  if (in_speech) emit(start, n);
  return out;
}

}  // namespace tavik::asr
