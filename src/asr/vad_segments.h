// Speech segmentation: turns the per-window speech probabilities of a
// voice-activity model into speech segments.
//
//   std::vector<float> probs = ...;            // one per 512-sample window
//   for (Span s : SegmentSpeech(probs, n, VadConfig{})) Transcribe(s.start, s.end);
//
// Segments are half-open ranges of sample indices at 16000 samples per second,
// in time order. A pure function: no state survives a call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavik::asr {

// Samples per probability window (32 ms at 16 kHz).
inline constexpr int64_t kVadWindow = 512;

// Segmentation settings; the defaults are the built-in ones.
struct VadConfig {
  float threshold = 0.5f;       // probability at or above which a window is speech
  double min_silence = 0.5;     // seconds of silence that end a segment
  double min_speech = 0.25;     // seconds; shorter segments are dropped
  double max_speech = 20;       // seconds after which ending a segment gets easier
  double hard_max_speech = 30;  // seconds at which a segment is cut
};

// Samples start up to end - 1. Signed, so that differences never wrap.
struct Span {
  int64_t start = 0;
  int64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// `probs` holds one probability per window of kVadWindow samples over a file
// of `total_samples` samples (the last window may be short). A segment begins
// one window before its first speech window, ends at the first window of a
// long enough silence (hysteresis: silence is below threshold - 0.15), and is
// cut at the hard maximum; while a segment is past the soft maximum the speech
// threshold is 0.9. A NaN probability counts as neither speech nor silence.
[[nodiscard]] std::vector<Span> SegmentSpeech(std::span<const float> probs, int64_t total_samples,
                                              const VadConfig& cfg);

}  // namespace tavik::asr
