#include "asr/vad_segments.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tavik::asr {

// Found by gtest through argument-dependent lookup, so outside the unnamed namespace.
void PrintTo(const Span& s, std::ostream* os) { *os << "[" << s.start << ", " << s.end << ")"; }

namespace {

struct Run {
  int windows;
  float p;
};

std::vector<float> Probs(const std::vector<Run>& runs) {
  std::vector<float> out;
  for (Run r : runs) out.insert(out.end(), static_cast<size_t>(r.windows), r.p);
  return out;
}

constexpr int64_t W(int64_t windows) { return windows * kVadWindow; }
constexpr float kSegNaN = std::numeric_limits<float>::quiet_NaN();

struct SegmentCase {
  std::string name;
  std::vector<Run> runs;
  int64_t samples;  // negative: whole windows
  std::vector<Span> want;
  VadConfig cfg = {};
};

void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegmentSpeechTest : public testing::TestWithParam<SegmentCase> {};

TEST_P(SegmentSpeechTest, Segments) {
  const SegmentCase& c = GetParam();
  const std::vector<float> probs = Probs(c.runs);
  const int64_t n = c.samples >= 0 ? c.samples : W(static_cast<int64_t>(probs.size()));
  EXPECT_EQ(SegmentSpeech(probs, n, c.cfg), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SegmentSpeechTest,
    testing::Values(
        SegmentCase{"Empty", {}, 0, {}},
        SegmentCase{"NeverReachesThreshold", {{100, 0.49f}}, -1, {}},
        SegmentCase{"ThresholdIsInclusive", {{8, 0.5f}, {16, 0.f}}, -1, {{0, W(8)}}},
        // Begins one window early: window 9 is sample 4608.
        SegmentCase{"StartsOneWindowEarly", {{10, 0.f}, {20, 0.9f}, {16, 0.f}}, -1,
                    {{4608, W(30)}}},
        SegmentCase{"FifteenSilentWindowsDoNotEnd",
                    {{10, 0.f}, {20, 0.9f}, {15, 0.f}, {5, 0.9f}, {16, 0.f}}, -1,
                    {{4608, W(50)}}},
        SegmentCase{"FifteenSilentWindowsAtEndOfFile", {{10, 0.f}, {20, 0.9f}, {15, 0.f}}, -1,
                    {{4608, W(45)}}},
        // A window between the thresholds (or NaN) in 16th place neither
        // ends the segment nor restarts the count: the next silent window
        // ends it at the first silent one.
        SegmentCase{"BetweenThresholdsDoesNotEnd",
                    {{10, 0.f}, {20, 0.9f}, {15, 0.f}, {1, 0.4f}, {20, 0.9f}}, -1,
                    {{4608, W(66)}}},
        SegmentCase{"BetweenThresholdsKeepsCount",
                    {{10, 0.f}, {20, 0.9f}, {15, 0.f}, {1, 0.4f}, {1, 0.f}, {20, 0.9f}}, -1,
                    {{4608, W(30)}, {W(46), W(67)}}},
        SegmentCase{"NaNDoesNotEnd", {{10, 0.f}, {20, 0.9f}, {15, 0.f}, {1, kSegNaN}, {20, 0.9f}},
                    -1, {{4608, W(66)}}},
        SegmentCase{"NaNKeepsCount",
                    {{10, 0.f}, {20, 0.9f}, {15, 0.f}, {1, kSegNaN}, {1, 0.f}, {20, 0.9f}}, -1,
                    {{4608, W(30)}, {W(46), W(67)}}},
        SegmentCase{"NaNDoesNotStart", {{20, kSegNaN}}, -1, {}},
        // 0.5f − 0.15f is exactly 0.35f: a window of 0.35f is not silence.
        SegmentCase{"LowerThresholdInFloat", {{10, 0.9f}, {20, 0.35f}}, -1, {{0, W(30)}}},
        SegmentCase{"SevenWindowsDropped", {{7, 0.9f}, {16, 0.f}}, -1, {}},
        SegmentCase{"EightWindowsKept", {{8, 0.9f}, {16, 0.f}}, -1, {{0, W(8)}}},
        SegmentCase{"SpeechToEndOfFile", {{10, 0.f}, {30, 0.9f}}, W(40) - 100,
                    {{4608, W(40) - 100}}},
        SegmentCase{"ShortSpeechAtEndDropped", {{10, 0.f}, {6, 0.9f}}, -1, {}},
        SegmentCase{"ShortFileTwoWindows", {{2, 0.9f}}, 1000, {}},
        // After 625 windows the speech threshold is 0.9 and silence is below
        // 0.75; 0.7 is then silence and 0.85 is between.
        SegmentCase{"SoftMaxRaisesThreshold",
                    {{630, 0.95f}, {10, 0.7f}, {1, 0.85f}, {5, 0.7f}, {15, 0.7f}}, -1,
                    {{0, W(630)}, {W(645), W(661)}}},
        SegmentCase{"ThresholdRaisedAt625Windows", {{620, 0.95f}, {16, 0.7f}, {16, 0.f}}, -1,
                    {{0, W(625)}}},
        SegmentCase{"RaisedThresholdInclusive",
                    {{630, 0.95f}, {10, 0.f}, {1, 0.9f}, {16, 0.f}}, -1, {{0, W(641)}}},
        // Cut after 938 windows (480256 samples); the next segment starts at
        // the next sample and keeps the raised threshold.
        SegmentCase{"HardCut", {{1000, 0.95f}, {16, 0.f}}, -1,
                    {{0, 480256}, {480256, W(1000)}}},
        SegmentCase{"HardCutKeepsRaisedThreshold", {{950, 0.95f}, {16, 0.7f}}, -1,
                    {{0, 480256}, {480256, W(950)}}},
        SegmentCase{"HardCutBeyondEndOfFile", {{938, 0.95f}}, W(937) + 100, {{0, W(937) + 100}}},
        SegmentCase{"SecondHardCut", {{1876, 0.95f}, {16, 0.f}}, -1,
                    {{0, W(938)}, {W(938), W(1876)}}},
        // Durations become samples by truncation: 0.2560375 s is 4096.6, so
        // 4096 samples, and 8 windows are enough.
        SegmentCase{"MinSpeechTruncated", {{8, 0.9f}, {16, 0.f}}, -1, {{0, W(8)}},
                    VadConfig{.min_speech = 0.2560375}},
        SegmentCase{"MinSpeechFromConfig", {{8, 0.9f}, {16, 0.f}}, -1, {},
                    VadConfig{.min_speech = 0.2561}},
        SegmentCase{"MinSilenceFromConfig", {{10, 0.9f}, {4, 0.f}, {10, 0.9f}}, -1,
                    {{0, W(10)}, {W(13), W(24)}},
                    VadConfig{.min_silence = 0.128}}),
    [](const testing::TestParamInfo<SegmentCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::asr
