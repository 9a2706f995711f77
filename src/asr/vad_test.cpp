/*
 * Runs real sessions on models of both layouts. The main test takes samples through the
 * probabilities to segments and compares these with the speech times that come with the file; the
 * others cover repeated passes, window counts, cancellation and a model with other tensors.
 * Fixtures return a Result, and one that fails makes the test fail through an ASSERT instead of
 * being skipped.
 */
#include "asr/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "asr/local.h"
#include "asr/speech_fixtures.h"
#include "asr/vad_segments.h"
#include "platform/ort/testing/test_env.h"

namespace tavik::asr {
namespace {

using testing_support::RenamedVad;
using testing_support::ScratchDir;
using testing_support::SpeechFile;
using testing_support::StockVad;
using testing_support::TwoSentences;

// One layout under test: a function that yields the model's path, called when a test opens it, and
// the layout Open must then report.
struct VadLayoutCase {
  const char* name;
  Result<std::string> (*model)();
  SileroVad::Layout want;
};

const VadLayoutCase kLayouts[] = {
    {"stock input/sr/h/c", &StockVad, SileroVad::Layout::kStock},
    {"plain x/h/c", &RenamedVad, SileroVad::Layout::kPlain},
};

// Passes on a failure to provide the model the same way as a failure to open it, so a test needs a
// single check for both.
Result<SileroVad> OpenVad(Result<std::string> (*model)()) {
  Result<std::string> path = model();
  if (!path) return Fail(path.error());
  return SileroVad::Open(ort::testing::EnvForTesting(), *path);
}

TEST(SileroVadTest, SegmentsFollowTheSpeechWithinAWindowOrThree) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  Result<std::vector<float>> samples = ReadPCMFile(speech->path);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  // The expected times belong to a file of this length, so a different count would make the
  // comparisons below meaningless.
  ASSERT_EQ(static_cast<int64_t>(samples->size()), speech->samples);

  // Empty until the first layout has run, then the reference for the next one.
  std::vector<float> first;
  for (const VadLayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    Result<SileroVad> vad = OpenVad(c.model);
    ASSERT_TRUE(vad.has_value()) << vad.error().message();
    EXPECT_EQ(vad->layout(), c.want);

    Result<std::vector<float>> probs = vad->Probabilities(*samples, Context());
    ASSERT_TRUE(probs.has_value()) << probs.error().message();
    EXPECT_EQ(static_cast<int64_t>(probs->size()), (speech->samples + 511) / 512);
    std::vector<Span> spans = SegmentSpeech(*probs, speech->samples, VadConfig{});
    // An ASSERT, because the loop below indexes both lists by the number of spans.
    ASSERT_EQ(spans.size(), speech->speech.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(i);
      // 0.1 s is 1600 samples, a little over three windows, which leaves room for the one-window
      // lead a segment starts with.
      EXPECT_NEAR(static_cast<double>(spans[i].start) / 16000, speech->speech[i].first, 0.1);
      EXPECT_NEAR(static_cast<double>(spans[i].end) / 16000, speech->speech[i].second, 0.1);
    }

    // The two layouts are one model.
    if (first.empty()) {
      first = *probs;
    } else {
      ASSERT_EQ(probs->size(), first.size());
      for (size_t i = 0; i < first.size(); ++i) EXPECT_NEAR((*probs)[i], first[i], 1e-5) << i;
    }
  }
}

TEST(SileroVadTest, EveryPassStartsFromAFreshState) {
  ScratchDir dir;
  Result<SpeechFile> speech = TwoSentences(dir);
  ASSERT_TRUE(speech.has_value()) << speech.error().message();
  Result<std::vector<float>> samples = ReadPCMFile(speech->path);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  // The second sentence alone, before and after the whole file: a state
  // carried over from the whole file would change its first windows.
  std::span<const float> tail = std::span<const float>(*samples).subspan(
      static_cast<size_t>(speech->speech[1].first * 16000));

  Result<SileroVad> vad = OpenVad(&StockVad);
  ASSERT_TRUE(vad.has_value()) << vad.error().message();
  Result<std::vector<float>> fresh = vad->Probabilities(tail, Context());
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(vad->Probabilities(*samples, Context()).has_value());
  Result<std::vector<float>> again = vad->Probabilities(tail, Context());
  ASSERT_TRUE(again.has_value());
  // Compared exactly: the same session gets the same samples and a zeroed state both times, so
  // even a slight leftover of the long pass would show.
  EXPECT_EQ(*again, *fresh);
}

TEST(SileroVadTest, CountsShortAndEmptyInputsInWholeWindows) {
  Result<SileroVad> vad = OpenVad(&StockVad);
  ASSERT_TRUE(vad.has_value()) << vad.error().message();
  struct Case {
    size_t samples;
    size_t windows;
  };
  // No samples means no windows and no run of the model, yet still a success. 1025 samples are two
  // full windows and one sample, hence three.
  for (Case c : {Case{0, 0}, Case{1, 1}, Case{512, 1}, Case{1000, 2}, Case{1025, 3}}) {
    SCOPED_TRACE(c.samples);
    std::vector<float> silence(c.samples, 0.0f);
    Result<std::vector<float>> probs = vad->Probabilities(silence, Context());
    ASSERT_TRUE(probs.has_value()) << probs.error().message();
    EXPECT_EQ(probs->size(), c.windows);
    // Below the default speech threshold, so neither silence nor the zero padding would open a
    // segment.
    for (float p : *probs) EXPECT_LT(p, 0.5f);
  }
}

TEST(SileroVadTest, AnEndedContextStopsThePass) {
  Result<SileroVad> vad = OpenVad(&StockVad);
  ASSERT_TRUE(vad.has_value()) << vad.error().message();
  CancelSource src;
  // Cancelled before the call, so the check ahead of window 0 ends the pass. The 16000 samples
  // make 32 windows, too few to reach the next check at window 256.
  src.Cancel();
  std::vector<float> samples(16000, 0.0f);
  Result<std::vector<float>> probs = vad->Probabilities(samples, src.context());
  ASSERT_FALSE(probs.has_value());
  EXPECT_TRUE(Is(probs.error(), ErrCanceled)) << probs.error().message();
}

// This model has four inputs, as many as the stock layout, so the count alone would let it in; it
// is refused by the names.
TEST(SileroVadTest, RefusesAModelOfAnotherInterface) {
  Result<ort::testing::GeneratedModel> other = testing_support::SenseVoiceModel();
  ASSERT_TRUE(other.has_value()) << other.error().message();
  Result<SileroVad> vad = SileroVad::Open(ort::testing::EnvForTesting(), other->path);
  ASSERT_FALSE(vad.has_value());
  EXPECT_EQ(vad.error().message(),
            "模型输入 [x x_length language text_norm]、输出 [logits] 不是 x/h/c → "
            "prob/new_h/new_c 或 input/sr/h/c → output/hn/cn");
}

}  // namespace
}  // namespace tavik::asr
