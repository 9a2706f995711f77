/*
 * Checks the filter-bank front end against a numpy reference script and against values that can be
 * worked out by hand. Reference tests write their input to a scratch directory, run the script
 * there, read its output files back and compare them within a tolerance. Frame counts, band edges,
 * the log floor, stacking and refused options need no outside program. Inputs are either synthetic
 * tones, the same on each run, or speech synthesised with command-line tools, and a missing tool
 * fails the test instead of skipping it.
 */
#include "asr/fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "asr/test_support.h"

namespace tavik::asr {
namespace {

namespace ts = testing_support;

constexpr char kPython[] = "/usr/bin/python3";

FbankComputer MakeFbank() {
  auto fb = NewFbank("hamming", true);
  EXPECT_TRUE(fb.has_value()) << fb.error().message();
  return *fb;
}

std::string ReferenceScript() {
  return std::string(TAVIK_SOURCE_DIR) + "/src/asr/testdata/fbank_reference.py";
}

// Sines and a DC offset in [−1, 1), plus a little deterministic noise.
std::vector<float> Tones(int64_t n) {
  // The sum stays inside [−1, 1): 0.05 + 0.4 + 0.2 plus at most 0.0005 of noise is about 0.65 at
  // its peak.
  std::vector<float> out(static_cast<size_t>(n));
  uint32_t lcg = 12345;
  for (int64_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Unsigned arithmetic wraps modulo 2^32 by definition, so each run gets the same sequence.
    lcg = lcg * 1664525u + 1013904223u;
    // The shift keeps the upper 24 bits, so the quotient lies in [0, 1) and the noise in [−0.0005,
    // 0.0005).
    const double noise = (static_cast<double>(lcg >> 8) / (1 << 24) - 0.5) * 1e-3;
    out[static_cast<size_t>(i)] = static_cast<float>(
        0.05 + 0.4 * std::sin(2 * std::numbers::pi * 440 * t) +
        0.2 * std::sin(2 * std::numbers::pi * 3150 * t) + noise);
  }
  return out;
}

// Real speech: espeak-ng, resampled by sox to 16 kHz mono 16-bit.
std::vector<float> Speech(const ts::ScratchDir& dir) {
  // An empty result means the fixture could not be made. The failure is already recorded by then,
  // and callers stop on their own size check.
  for (const char* program : {"espeak-ng", "sox"}) {
    if (!ts::HaveProgram(program)) {
      ADD_FAILURE() << program << " is needed for the speech fixture (apt-get install " << program
                    << ")";
      return {};
    }
  }
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  // The -D switch turns dithering off, which would otherwise add random noise to the samples.
  if (!ts::Run("espeak-ng -v en-us -s 150 -w " + ts::ShellQuote(wav) +
               " 'Seven silver swans swam silently seaward, and the quick brown fox jumped.'") ||
      !ts::Run("sox " + ts::ShellQuote(wav) + " -D -r 16000 -c 1 -b 16 -e signed-integer -t raw " +
               ts::ShellQuote(raw))) {
    ADD_FAILURE() << "making the speech fixture failed";
    return {};
  }
  std::vector<int16_t> pcm = ts::ReadValues<int16_t>(raw);
  std::vector<float> out;
  out.reserve(pcm.size());
  // Maps −32768 to −1.0 and 32767 to just under 1, the sample range that Features expects.
  for (int16_t v : pcm) out.push_back(static_cast<float>(v) / 32768.0f);
  return out;
}

// What the script wrote, read back whole; `features` is filled only when a model description was
// given.
struct Reference {
  std::vector<float> fbank;
  std::vector<double> banks;
  std::vector<double> window;
  std::vector<float> features;
};

// Runs the numpy reference on `samples`; with `meta`, also LFR and CMVN.
Reference RunReference(const ts::ScratchDir& dir, std::span<const float> samples, float scale,
                       const SVMeta* meta = nullptr) {
  if (!ts::HaveProgram(kPython)) {
    ADD_FAILURE() << kPython << " with numpy is needed for the reference features";
    return {};
  }
  // File names are fixed, so a second call with the same directory reuses them. The results are
  // therefore read into memory before returning.
  const std::string in = dir.File("samples.f32");
  ts::WriteValues(in, samples);
  std::string cmd = std::string(kPython) + " " + ts::ShellQuote(ReferenceScript()) + " " +
                    ts::ShellQuote(in) + " " + ts::ShellQuote(dir.File("")) + " " +
                    std::to_string(scale);
  if (meta) {
    // One file holds both vectors, neg_mean first and then inv_std: for m = 7 that is 560 + 560
    // floats. The script has to split it in that order.
    std::vector<float> cmvn = meta->neg_mean;
    cmvn.insert(cmvn.end(), meta->inv_std.begin(), meta->inv_std.end());
    ts::WriteValues(dir.File("cmvn.f32"), std::span<const float>(cmvn));
    cmd += " " + std::to_string(meta->lfr_window_size) + " " +
           std::to_string(meta->lfr_window_shift) + " " + ts::ShellQuote(dir.File("cmvn.f32"));
  }
  if (!ts::Run(cmd)) {
    ADD_FAILURE() << "reference script failed: " << cmd;
    return {};
  }
  Reference ref;
  ref.fbank = ts::ReadValues<float>(dir.File("fbank.f32"));
  ref.banks = ts::ReadValues<double>(dir.File("banks.f64"));
  ref.window = ts::ReadValues<double>(dir.File("window.f64"));
  if (meta) ref.features = ts::ReadValues<float>(dir.File("features.f32"));
  return ref;
}

// Compares element by element and prints only the first five misses, while `bad` goes on counting.
// The size check comes first because the loop indexes both spans, and its failure returns from
// this helper only, not from the calling test.
void ExpectNear(std::span<const float> got, std::span<const float> want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(static_cast<double>(got[i]) - want[i]) > tol && bad++ < 5) {
      ADD_FAILURE() << "value " << i << ": " << got[i] << " vs " << want[i];
    }
  }
  EXPECT_EQ(bad, 0u);
}

// A model description with pseudo-random CMVN vectors of m·80 values.
SVMeta MetaFor(int64_t m, int64_t n, bool normalize) {
  SVMeta meta;
  meta.lfr_window_size = m;
  meta.lfr_window_shift = n;
  meta.vocab_size = 10;
  meta.normalize_samples = normalize;
  // The two patterns repeat every 13 and 7 values, neither of which divides 80. The same band
  // therefore gets different numbers in neighbouring stacked frames: dimension 0 uses steps 0 and
  // 0, dimension 80 uses 2 and 3. A mixed-up dimension would show.
  for (int64_t i = 0; i < m * kMelBands; ++i) {
    meta.neg_mean.push_back(-8.0f - static_cast<float>(i % 13) * 0.37f);
    meta.inv_std.push_back(0.2f + static_cast<float>(i % 7) * 0.031f);
  }
  return meta;
}

TEST(FbankTest, FrameCountSnipsEdges) {
  const FbankComputer fb = MakeFbank();
  struct Case {
    int64_t samples;
    int64_t frames;
  };
  // The pairs sit on either side of a step: 559 gives ⌊159/160⌋ + 1 = 1 and 560 gives 2. 399 needs
  // a check of its own in the code under test, since integer division truncates −1/160 to 0 and
  // the formula alone would yield one frame.
  for (Case c : {Case{0, 0}, Case{399, 0}, Case{400, 1}, Case{559, 1}, Case{560, 2},
                 Case{16000, 98}}) {
    SCOPED_TRACE(c.samples);
    std::vector<float> x(static_cast<size_t>(c.samples), 0.1f);
    FeatureMatrix f = fb.Compute(x);
    EXPECT_EQ(f.rows, c.frames);
    EXPECT_EQ(f.cols, kMelBands);
    EXPECT_EQ(f.values.size(), static_cast<size_t>(c.frames * kMelBands));
  }
}

TEST(FbankTest, TablesMatchReference) {
  ts::ScratchDir dir;
  const FbankComputer fb = MakeFbank();
  // The tables do not depend on the samples; 400 zeros are just the shortest input that makes one
  // frame.
  Reference ref = RunReference(dir, std::vector<float>(400, 0.0f), 1.0f);
  // These must be assertions that stop the test, as the loops below index the reference by the
  // expected sizes.
  ASSERT_EQ(ref.window.size(), static_cast<size_t>(kFrameLength));
  ASSERT_EQ(ref.banks.size(), static_cast<size_t>(kMelBands * kPowerBins));
  for (int64_t i = 0; i < kFrameLength; ++i) EXPECT_NEAR(fb.Window()[i], ref.window[i], 1e-15);
  for (int64_t b = 0; b < kMelBands; ++b) {
    for (int64_t j = 0; j < kPowerBins; ++j) {
      const double want = ref.banks[static_cast<size_t>(b * kPowerBins + j)];
      // Same zero pattern exactly: a bin on the wrong side of an edge would show.
      EXPECT_EQ(fb.Bank(b)[j] == 0, want == 0) << "band " << b << " bin " << j;
      EXPECT_NEAR(fb.Bank(b)[j], want, 1e-12) << "band " << b << " bin " << j;
    }
  }
}

TEST(FbankTest, BandEdges) {
  const FbankComputer fb = MakeFbank();
  auto nonzero = [&](int64_t b) {
    std::vector<int64_t> bins;
    for (int64_t j = 0; j < kPowerBins; ++j) {
      if (fb.Bank(b)[j] != 0) bins.push_back(j);
    }
    return bins;
  };
  // Bins are 16000/512 = 31.25 Hz apart, so bin 0 lies below the 20 Hz lower edge and the first
  // band begins at bin 1.
  EXPECT_EQ(nonzero(0), (std::vector<int64_t>{1, 2}));
  // A band without bins would sum no power and give the log floor for any input.
  for (int64_t b = 0; b < kMelBands; ++b) EXPECT_FALSE(nonzero(b).empty()) << "band " << b;
  EXPECT_EQ(nonzero(kMelBands - 1).back(), kPowerBins - 1);
  // Compared with the subtraction itself, since its rounded result need not equal the literal
  // 0.08.
  EXPECT_EQ(fb.Window()[0], 0.54 - 0.46);
  EXPECT_NEAR(fb.Window()[199], 1.0, 1e-4);  // the peak lies between 199 and 200
}

TEST(FbankTest, SilenceIsTheLogFloor) {
  const FbankComputer fb = MakeFbank();
  // 560 samples are the fewest that make two frames. Zero power has no finite logarithm, so each
  // band has to land on the floor.
  FeatureMatrix f = fb.Compute(std::vector<float>(560, 0.0f));
  ASSERT_EQ(f.rows, 2);
  for (float v : f.values) EXPECT_NEAR(v, -15.942385, 1e-6);
}

TEST(FbankTest, ConstantInIntegerRangeIsRemovedExactly) {
  const FbankComputer fb = MakeFbank();
  // 0.25 · 32768 = 8192: whole numbers, so the DC step leaves exact zeros.
  FeatureMatrix constant = fb.Compute(std::vector<float>(4000, 0.25f), 32768.0f);
  // The frames sum to 400 · 8192 = 3276800, whose mean is exactly 8192, so both inputs are the
  // same after DC removal and the comparison can be exact.
  FeatureMatrix silence = fb.Compute(std::vector<float>(4000, 0.0f), 32768.0f);
  EXPECT_EQ(constant.values, silence.values);
}

TEST(FbankTest, SixteenBitScaleAddsLogOf32768Squared) {
  const FbankComputer fb = MakeFbank();
  const std::vector<float> x = Tones(8000);
  FeatureMatrix unit = fb.Compute(x);
  FeatureMatrix scaled = fb.Compute(x, 32768.0f);
  ASSERT_EQ(unit.values.size(), scaled.values.size());
  // Scaling the samples by s scales power by s², which the logarithm turns into an added 2 · ln s.
  const double shift = 2 * std::log(32768.0);  // ≈ 20.79
  int checked = 0;
  for (size_t i = 0; i < unit.values.size(); ++i) {
    if (unit.values[i] < -14) continue;  // near the floor the shift is cut off
    EXPECT_NEAR(scaled.values[i] - unit.values[i], shift, 1e-4) << i;
    ++checked;
  }
  // Keeps the skip above from emptying the test: 8000 samples give 48 frames, or 3840 values, and
  // over 1000 must have been compared.
  EXPECT_GT(checked, 1000);
}

TEST(FbankTest, TonesMatchReference) {
  ts::ScratchDir dir;
  const FbankComputer fb = MakeFbank();
  // The extra 123 samples leave a tail: 99 frames end at sample 16080, and the last 43 are
  // dropped.
  const std::vector<float> x = Tones(16000 + 123);
  for (float scale : {1.0f, 32768.0f}) {
    SCOPED_TRACE(scale);
    Reference ref = RunReference(dir, x, scale);
    FeatureMatrix got = fb.Compute(x, scale);
    EXPECT_EQ(got.rows, 99);  // ⌊(16123 − 400)/160⌋ + 1
    ExpectNear(got.values, ref.fbank, 1e-4);
  }
}

TEST(FbankTest, SpeechMatchesReference) {
  ts::ScratchDir dir;
  const FbankComputer fb = MakeFbank();
  const std::vector<float> x = Speech(dir);
  // Stops here when Speech returned nothing, and requires more than a second of audio.
  ASSERT_GT(x.size(), 16000u);
  for (float scale : {1.0f, 32768.0f}) {
    SCOPED_TRACE(scale);
    Reference ref = RunReference(dir, x, scale);
    ExpectNear(fb.Compute(x, scale).values, ref.fbank, 1e-4);
  }
}

TEST(FbankTest, SegmentFeaturesMatchReference) {
  ts::ScratchDir dir;
  const FbankComputer fb = MakeFbank();
  const std::vector<float> x = Speech(dir);
  ASSERT_GT(x.size(), 16000u);
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    const SVMeta meta = MetaFor(7, 6, normalize);
    // The script is given the scale outright, while Features picks it from the model: 32768 when
    // normalize_samples is false, 1 when it is true.
    Reference ref = RunReference(dir, x, normalize ? 1.0f : 32768.0f, &meta);
    FeatureMatrix got = Features(fb, meta, x);
    const int64_t frames = (static_cast<int64_t>(x.size()) - 400) / 160 + 1;
    // Stacking applies the same kind of count to frames: 98 frames would give ⌊91/6⌋ + 1 = 16
    // rows.
    EXPECT_EQ(got.rows, (frames - 7) / 6 + 1);
    EXPECT_EQ(got.cols, 7 * kMelBands);
    ExpectNear(got.values, ref.features, 1e-4);
  }
}

TEST(FbankTest, KernelVariantsAgreeBitForBit) {
  const FbankComputer fb = MakeFbank();
  const std::vector<float> x = Tones(16000);
  const FeatureMatrix base = fb.ComputeWith(FbankKernel::kBaseline, x, 32768.0f);
  // Covers only the variants this machine can run, so a pass says nothing about the others.
  for (FbankKernel k : AvailableFbankKernels()) {
    SCOPED_TRACE(FbankKernelName(k));
    const FeatureMatrix got = fb.ComputeWith(k, x, 32768.0f);
    ASSERT_EQ(got.values.size(), base.values.size());
    // Compares bytes, which is stricter than ==: 0.0 and −0.0 would count as different.
    EXPECT_EQ(
        std::memcmp(got.values.data(), base.values.data(), base.values.size() * sizeof(float)), 0);
  }
}

TEST(FbankTest, RefusesOtherOptions) {
  // Each pair breaks one rule only. The message has to name the window in both cases, even where
  // snip_edges is the option refused.
  for (auto [window, snip] : {std::pair{"povey", true}, std::pair{"hamming", false}}) {
    auto fb = NewFbank(window, snip);
    ASSERT_FALSE(fb.has_value());
    EXPECT_NE(fb.error().message().find(window), std::string::npos) << fb.error().message();
  }
}

// Frames whose values name their position: row r, column c holds 100·r + c.
FeatureMatrix NumberedFrames(int64_t rows, int64_t cols) {
  FeatureMatrix f;
  f.rows = rows;
  f.cols = cols;
  for (int64_t r = 0; r < rows; ++r) {
    // With at most 100 columns no two positions share a value, so a misplaced one can be traced to
    // its source.
    for (int64_t c = 0; c < cols; ++c) f.values.push_back(static_cast<float>(100 * r + c));
  }
  return f;
}

TEST(ApplyLFRTest, CountsWithoutPadding) {
  struct Case {
    int64_t frames, m, n, want;
  };
  // 12 frames still give one row, as a second would need frames 6 to 12. For 6 frames the formula
  // alone would give ⌊−1/6⌋ truncated to 0, plus 1, so the T < m case must be caught first.
  for (Case c : {Case{7, 7, 6, 1}, Case{6, 7, 6, 0}, Case{12, 7, 6, 1}, Case{13, 7, 6, 2},
                 Case{100, 7, 6, 16}, Case{0, 7, 6, 0}, Case{10, 0, 6, 0}, Case{10, 7, 0, 0},
                 Case{10, -1, 1, 0}, Case{10, 1, 1, 10}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, m " << c.m << ", n " << c.n);
    FeatureMatrix lfr = ApplyLFR(NumberedFrames(c.frames, 2), c.m, c.n);
    EXPECT_EQ(lfr.rows, c.want);
    EXPECT_EQ(lfr.values.size(), static_cast<size_t>(c.want * std::max<int64_t>(c.m, 0) * 2));
  }
}

TEST(ApplyLFRTest, StacksConsecutiveFrames) {
  // m = 3, n = 2 over 7 frames: rows 0-2, 2-4, 4-6.
  FeatureMatrix lfr = ApplyLFR(NumberedFrames(7, 2), 3, 2);
  // Since n is smaller than m the rows overlap: frame 2 ends row 0 and also starts row 1.
  ASSERT_EQ(lfr.rows, 3);
  ASSERT_EQ(lfr.cols, 6);
  EXPECT_EQ(std::vector<float>(lfr.Row(0).begin(), lfr.Row(0).end()),
            (std::vector<float>{0, 1, 100, 101, 200, 201}));
  EXPECT_EQ(std::vector<float>(lfr.Row(2).begin(), lfr.Row(2).end()),
            (std::vector<float>{400, 401, 500, 501, 600, 601}));
}

TEST(FeaturesTest, TooShortSegmentGivesNothing) {
  const FbankComputer fb = MakeFbank();
  const SVMeta meta = MetaFor(7, 6, false);
  // m = 7 frames need 400 + 6·160 = 1360 samples.
  FeatureMatrix shortest = Features(fb, meta, Tones(1360));
  EXPECT_EQ(shortest.rows, 1);
  EXPECT_EQ(shortest.values.size(), 560u);
  // One sample less leaves ⌊959/160⌋ + 1 = 6 frames, too few for a single stacked row.
  FeatureMatrix too_short = Features(fb, meta, Tones(1359));
  EXPECT_EQ(too_short.rows, 0);
  EXPECT_TRUE(too_short.values.empty());
}

}  // namespace
}  // namespace tavik::asr
