/*
 * Holds the audio front end to outside references and to hand-built files. Synthesised speech is
 * decoded both by ReadPCMFile and by sox, and its features are compared with those of a numpy
 * script, which leaves its results in a temporary directory. Small builders in the middle assemble
 * RIFF files byte by byte, so that chunk layouts and cut files can be tested together with their
 * exact error messages. The other tests check values that can be worked out by hand: silence, the
 * window, the mel scale, one FFT bin and the clamping of spans.
 */
#include "multimodal/audio_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/eof.h"
#include "base/file.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "tests/support/raw_values.h"

namespace tavik::multimodal {
namespace {

using namespace std::string_literals;

const std::string kAudioReference =
    std::string(TAVIK_SOURCE_DIR) + "/src/multimodal/testdata/audio_reference.py";

// espeak-ng speech made 16 kHz mono 16-bit by sox, `repeat` more times over.
Result<std::string> Speech16k(int repeat = 0) {
  auto speech = testsupport::SpeechWav("Seven silver swans swam silently seaward at dawn.");
  if (!speech) return speech;
  std::vector<std::string> args = {*speech, "-r", "16000", "-c", "1", "-b", "16", "-e",
                                   "signed-integer"};
  std::vector<std::string> effects;
  if (repeat > 0) effects = {"repeat", std::to_string(repeat)};
  return testsupport::SoxFixture(".wav", args, effects);
}

// The samples sox decodes from a WAV file, as signed 16-bit raw.
Result<std::string> SoxRaw(const std::string& wav) {
  return testsupport::SoxFixture(".raw", {wav, "-e", "signed-integer", "-b", "16"});
}

TEST(AudioFeaturesTest, ReadPCMFileGivesTheSamplesSoxDecodes) {
  auto wav = Speech16k();
  ASSERT_TRUE(wav) << wav.error().message();
  auto raw = SoxRaw(*wav);
  ASSERT_TRUE(raw) << raw.error().message();
  std::vector<int16_t> want = testsupport::ReadValues<int16_t>(*raw);
  // More than a second of audio, so the comparison below can't pass on an empty or nearly empty
  // file.
  ASSERT_GT(want.size(), 16000u);
  Result<std::vector<float>> got = ReadPCMFile(*wav);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  // Exact equality is right here: a 16-bit integer divided by a power of two has an exact float
  // value.
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ((*got)[i], static_cast<float>(want[i]) / 32768.0f) << i;
  }
}

// The length is in samples. The rest is what extraction must give for it: frames in all, frames
// with mask 1, and the valid ones among every fourth frame.
struct Counts {
  int64_t length, frames, valid, soft_tokens;
};

// Frame counts, masks and values against the numpy reference, on speech, on
// a clip past the 30 s limit, and on short prefixes around the edges of the
// frame rule.
TEST(AudioFeaturesTest, MatchTheNumpyReference) {
  // The lengths sit on both sides of each step. Up to 160 samples give one invalid frame, 161
  // makes it valid, and 321 is the first length with two. 1000 samples give 6 frames, of which 0
  // and 4 count as soft tokens.
  const Counts prefixes[] = {{0, 1, 0, 0},      {160, 1, 0, 0},  {161, 1, 1, 1},  {320, 1, 1, 1},
                             {321, 2, 2, 1},    {1000, 6, 6, 2}, {16000, 99, 99, 25}};
  // Twelve repeats play the sentence 13 times, which has to come to more than 480000 samples for
  // the limit to be tested; an assertion below checks that.
  const struct {
    const char* name;
    int repeat;
  } sources[] = {{"speech", 0}, {"beyond 30 s", 12}};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    auto wav = Speech16k(source.repeat);
    ASSERT_TRUE(wav) << wav.error().message();
    auto raw = SoxRaw(*wav);
    ASSERT_TRUE(raw) << raw.error().message();
    Result<std::vector<float>> samples = ReadPCMFile(*wav);
    ASSERT_TRUE(samples) << samples.error().message();
    testsupport::TempDir out;
    // The script gets the output directory, the raw samples and then the prefix lengths. Its
    // results are numbered: 0 is the whole clip, i is prefixes[i − 1].
    std::vector<std::string> args = {out.path(), *raw};
    for (const Counts& c : prefixes) args.push_back(std::to_string(c.length));
    ASSERT_TRUE(testsupport::RunPython(kAudioReference, args));

    for (size_t i = 0; i <= std::size(prefixes); ++i) {
      const size_t n = i == 0 ? samples->size() : static_cast<size_t>(prefixes[i - 1].length);
      SCOPED_TRACE(n);
      // first(n) must not go past the end, so the speech has to hold at least the 16000 samples of
      // the longest prefix.
      AudioFeatures got = ExtractAudioFeatures(std::span<const float>(*samples).first(n));
      std::vector<float> want = testsupport::ReadValues<float>(out.Join(std::to_string(i) + ".f32"));
      std::vector<uint8_t> mask = testsupport::ReadValues<uint8_t>(out.Join(std::to_string(i) + ".mask"));
      ASSERT_EQ(got.NumT, static_cast<int64_t>(mask.size()));
      EXPECT_EQ(got.Mask, mask);
      ASSERT_EQ(got.Frames.size(), want.size());
      // Keeps the largest difference alone, so that a mismatch reports one number instead of one
      // failure per value.
      double worst = 0;
      for (size_t k = 0; k < want.size(); ++k) {
        worst = std::max(worst, std::abs(static_cast<double>(got.Frames[k]) - want[k]));
      }
      EXPECT_LE(worst, 1e-4);
      if (i > 0) {
        const Counts& c = prefixes[i - 1];
        EXPECT_EQ(got.NumT, c.frames);
        EXPECT_EQ(std::count(got.Mask.begin(), got.Mask.end(), 1), c.valid);
        EXPECT_EQ(got.SoftTokenCount(), c.soft_tokens);
      } else if (source.repeat > 0) {
        ASSERT_GT(samples->size(), 480000u);
        // The clip is cut to 480000 samples: (480000 + 160 − 320 − 1) / 160 + 1 = 2999 frames, and
        // frames 0, 4, … 2996 make 750 tokens.
        EXPECT_EQ(got.NumT, 2999);
        EXPECT_EQ(got.SoftTokenCount(), 750);
      }
    }
    // The tables are compared directly as well, with far tighter bounds than the features, so an
    // error in them shows up apart from the transform.
    const audioFrontend& fe = sharedAudioFrontend();
    std::vector<double> mel = testsupport::ReadValues<double>(out.Join("mel.f64"));
    std::vector<double> window = testsupport::ReadValues<double>(out.Join("window.f64"));
    ASSERT_EQ(fe.mel.size(), mel.size());
    ASSERT_EQ(fe.window.size(), window.size());
    for (size_t k = 0; k < mel.size(); ++k) ASSERT_NEAR(fe.mel[k], mel[k], 1e-12) << k;
    for (size_t k = 0; k < window.size(); ++k) ASSERT_NEAR(fe.window[k], window[k], 1e-15) << k;
  }
}

TEST(AudioFeaturesTest, SilenceGivesTheFloorInValidFrames) {
  // The temporary vector lives until the call has returned, and the features own their data, so no
  // view is left dangling.
  AudioFeatures f = ExtractAudioFeatures(std::vector<float>(16000, 0.0f));
  ASSERT_EQ(f.NumT, 99);
  // Holds exactly, because the power is exactly 0 and the code takes the same log of the same
  // floor. All 99 frames are valid; an invalid one would hold 0 and fail here.
  for (float v : f.Frames) ASSERT_EQ(v, static_cast<float>(std::log(0.001)));
  EXPECT_NEAR(f.Frames[0], -6.9078, 1e-4);
}

TEST(AudioFeaturesTest, BuildingBlocks) {
  const std::vector<double> hann = hannPeriodic(4);
  ASSERT_EQ(hann.size(), 4u);
  EXPECT_EQ(hann[0], 0.0);
  EXPECT_NEAR(hann[1], 0.5, 1e-15);
  EXPECT_EQ(hann[2], 1.0);
  EXPECT_NEAR(hann[3], 0.5, 1e-15);
  EXPECT_DOUBLE_EQ(hzToMelHTK(700), 2595 * std::log10(2.0));
  EXPECT_NEAR(melToHzHTK(hzToMelHTK(1234.5)), 1234.5, 1e-9);
  std::vector<double> re(512, 0.0), im(512, 0.0);
  re[1] = 1;  // e^{-2πik/512} in every bin
  fftRadix2(re, im);
  // Bin 128 is a quarter turn, e^{−iπ/2} = −i. A transform with the opposite sign would give +1 in
  // the imaginary part.
  EXPECT_NEAR(re[128], 0.0, 1e-12);
  EXPECT_NEAR(im[128], -1.0, 1e-12);
}

std::string Le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(v & 0xffff) + Le16(static_cast<uint16_t>(v >> 16)); }

// A RIFF chunk with its pad byte after an odd body.
std::string Chunk(std::string_view id, std::string_view body) {
  // The size field counts the body without the pad byte: "abc" is stored with size 3 but takes 4
  // bytes.
  std::string c = std::string(id) + Le32(static_cast<uint32_t>(body.size())) + std::string(body);
  if (body.size() % 2 != 0) c += '\0';
  return c;
}

std::string FmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  // Bytes per sample frame: one 16-bit channel gives 2, and 16000 · 2 = 32000 bytes per second.
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  return Le16(tag) + Le16(channels) + Le32(rate) + Le32(rate * block) + Le16(block) + Le16(bits);
}

// The RIFF size stays 0. The layouts expected to load are built this way too, so reading must not
// depend on that field.
std::string Wave(const std::string& chunks) { return "RIFF" + Le32(0) + "WAVE" + chunks; }

const std::string kGoodFmt = Chunk("fmt ", FmtBody(1, 1, 16000, 16));
// Samples 1, −2, 32767, −32768.
const std::string kData = "\x01\x00\xfe\xff\xff\x7f\x00\x80"s;
const std::vector<float> kSamples = {1 / 32768.0f, -2 / 32768.0f, 32767 / 32768.0f, -1.0f};

// A null refusal means the file must load and give `samples`; otherwise loading must fail with
// this message.
struct LayoutCase {
  const char* name;
  std::string file;
  std::vector<float> samples;  // when read
  const char* refusal;         // else the message after "multimodal: 解析 WAV <path>: "
};

TEST(AudioFeaturesTest, WalksTheChunks) {
  // WAVE_FORMAT_EXTENSIBLE: tag 0xFFFE, cbSize 22, valid bits, channel mask,
  // the PCM sub-format GUID.
  const std::string extensible =
      FmtBody(0xFFFE, 1, 16000, 16) + Le16(22) + Le16(16) + Le32(4) +
      "\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"s;
  // The end-of-file cases differ in what is left where a header should start: nothing gives "EOF",
  // part of a header gives "unexpected EOF". A data size beyond the file is no error: of 1000
  // promised bytes the 8 present are read.
  const LayoutCase cases[] = {
      {"plain", Wave(kGoodFmt + Chunk("data", kData)), kSamples, nullptr},
      {"odd chunk and its pad skipped",
       Wave(Chunk("LIST", "abc") + kGoodFmt + Chunk("data", kData)), kSamples, nullptr},
      {"18-byte fmt",
       Wave(Chunk("fmt ", FmtBody(1, 1, 16000, 16) + Le16(0)) + Chunk("data", kData)), kSamples,
       nullptr},
      {"odd data byte ignored", Wave(kGoodFmt + Chunk("data", kData + "\x05")), kSamples, nullptr},
      {"data longer than the file", Wave(kGoodFmt + "data" + Le32(1000) + kData), kSamples,
       nullptr},
      {"data before fmt", Wave(Chunk("data", kData) + kGoodFmt), {},
       "需要 16kHz 单声道 16-bit PCM WAV"},
      {"extensible", Wave(Chunk("fmt ", extensible) + Chunk("data", kData)), {},
       "需要 16kHz 单声道 16-bit PCM WAV"},
      {"short fmt", Wave(Chunk("fmt ", std::string(14, '\0')) + Chunk("data", kData)), {},
       "无效 WAV fmt 块"},
      {"not RIFF", "RIFX" + Le32(0) + "WAVE" + kGoodFmt, {}, "需要 RIFF WAVE 格式音频"},
      {"not WAVE", "RIFF" + Le32(0) + "AVI " + kGoodFmt, {}, "需要 RIFF WAVE 格式音频"},
      {"empty file", "", {}, "EOF"},
      {"cut in the RIFF header", "RIFF\x10", {}, "unexpected EOF"},
      {"no data chunk", Wave(kGoodFmt), {}, "EOF"},
      {"cut in a chunk header", Wave(kGoodFmt + "dat"), {}, "unexpected EOF"},
      {"skip past the end", Wave(kGoodFmt + "LIST" + Le32(100) + "abcd"), {}, "EOF"},
  };
  testsupport::TempDir dir;
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same file, and the check after the loop relies on what the last
    // one leaves there.
    const std::string path = dir.Join("in.wav");
    ASSERT_TRUE(WriteFile(path, c.file));
    Result<std::vector<float>> got = ReadPCMFile(path);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.samples);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "multimodal: 解析 WAV " + path + ": " + c.refusal);
    }
  }
  // Reads the file of the last case, whose skipped chunk runs past the end. ErrEOF must still be
  // found under the two added message layers. A case appended to the table has to end in EOF too,
  // or this check fails.
  Result<std::vector<float>> cut = ReadPCMFile(dir.Join("in.wav"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(Is(cut.error(), ErrEOF));
  const std::string missing = dir.Join("missing.wav");
  Result<std::vector<float>> none = ReadPCMFile(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "multimodal: 打开音频文件 " + missing + ": open " + missing +
                                        ": no such file or directory");
}

TEST(AudioFeaturesTest, OtherFormatsOfTheSameSpeechAreRefused) {
  auto wav = Speech16k();
  ASSERT_TRUE(wav) << wav.error().message();
  // Each entry is appended to the sox arguments as output options, so the result departs from the
  // accepted format in sample rate, channel count or encoding.
  const std::vector<std::vector<std::string>> variants = {
      {"-c", "2"}, {"-b", "8"}, {"-r", "44100"}, {"-b", "24"},
      {"-e", "floating-point", "-b", "32"}};
  for (const auto& v : variants) {
    SCOPED_TRACE(testing::PrintToString(v));
    std::vector<std::string> args = {*wav};
    args.insert(args.end(), v.begin(), v.end());
    auto other = testsupport::SoxFixture(".wav", args);
    ASSERT_TRUE(other) << other.error().message();
    Result<std::vector<float>> got = ReadPCMFile(*other);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "multimodal: 解析 WAV " + *other + ": 需要 16kHz 单声道 16-bit PCM WAV");
  }
}

TEST(AudioFeaturesTest, SpansAreClampedBeforeTheyBecomeIndices) {
  std::vector<float> samples(32000);  // 2 s
  // Each sample holds its own index, so the first value of a clip tells where the clip starts.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Some traced: 0.00003 s is sample 0.48 and 0.00009 s is 1.44, so indices 0 and 1 leave one
  // sample. A NaN start counts as 0 and gives 16 samples up to 0.001 s; a NaN end is 0 too, which
  // is before 0.1 s and gives an empty clip. Starting at 2.0 s, the very end, also leaves nothing.
  const std::vector<std::pair<double, double>> spans = {
      {0.5, 1.0},   {-3, 0.25},  {1.5, 9.0},  {1.0, 0.5}, {nan, 0.001}, {0.1, nan},
      {-inf, inf},  {1e300, 2e300}, {0.00003, 0.00009}, {2.0, 3.0}};
  const std::vector<std::pair<size_t, size_t>> want = {  // first sample, count
      {8000, 8000}, {0, 4000},   {24000, 8000}, {0, 0},  {0, 16},      {0, 0},
      {0, 32000},   {0, 0},      {0, 1},        {0, 0}};
  std::vector<std::span<const float>> clips = SlicePCM(samples, spans);
  ASSERT_EQ(clips.size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clips[i].size(), want[i].second);
    if (!clips[i].empty()) {
      EXPECT_EQ(clips[i][0], static_cast<float>(want[i].first));
    }
  }
}

}  // namespace
}  // namespace tavik::multimodal
