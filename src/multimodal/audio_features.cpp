/*
 * Decodes 16-bit WAV data to floats, cuts it into clips by time and turns a clip into log-mel
 * frames. Extraction works through shared tables: it windows a frame, transforms it, takes the
 * power per bin, sums that under the mel triangles and takes the log. BuildFrontend computes the
 * tables from DefaultGemma4Audio, while the loops use the compile-time sizes declared below. The
 * two must agree, because the filter bank is laid out by the config and indexed by the constants.
 * File errors come back in a Result; slicing and extraction report none.
 */
#include "multimodal/audio_features.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/format.h"

// Compiled with -ffp-contract=off: features must not depend on whether the
// compiler fused a multiply and an add.

namespace tavik::multimodal {
namespace {

constexpr int kFftLog2 = 9;
constexpr int kFft = 1 << kFftLog2;
constexpr int kBins = kFft / 2 + 1;
constexpr int kBands = 128;
constexpr int kFrame = 320;
constexpr int kHop = 160;
constexpr int64_t kPadMultiple = 128;

audioFrontend BuildFrontend() {
  audioFrontend fe;
  fe.cfg = DefaultGemma4Audio;
  fe.window = hannPeriodic(static_cast<int>(fe.cfg.FrameLength));
  fe.mel = melFilterBankHTK(fe.cfg);
  fe.fftSize = fe.cfg.FFTLength;
  fe.fft = audio::MakeFftTables<kFftLog2>();
  fe.bands.resize(kBands);
  for (int m = 0; m < kBands; ++m) {
    const double* w = fe.mel.data() + static_cast<size_t>(m) * kBins;
    // An all-zero filter runs first up to 257 and gets a length of 256 − 257 + 1 = 0. The lowest
    // filter is one: its corners lie near 0, 13.8 and 27.9 Hz, below bin 1 at 31.25 Hz, and bin 0
    // sits on a corner with weight 0.
    int first = 0;
    while (first < kBins && w[first] == 0) ++first;
    int last = kBins - 1;
    while (last >= first && w[last] == 0) --last;
    // A triangle is one run of bins: weights between its corners are
    // positive, all others 0.
    fe.bands[static_cast<size_t>(m)] = {first, last - first + 1};
  }
  return fe;
}

// Index of time `seconds` in samples, clamped to 0 … n while still a double.
size_t SampleIndex(double seconds, double rate, size_t n) {
  const double x = seconds * rate;
  if (!(x > 0)) return 0;  // also NaN
  // Converting a double beyond the range of size_t is undefined, so infinity and huge times must
  // return before the cast.
  if (x >= static_cast<double>(n)) return n;
  return static_cast<size_t>(x);
}

}  // namespace

// Looks at one frame in four: 99 valid frames give 25, from frames 0, 4, … 96.
int64_t AudioFeatures::SoftTokenCount() const {
  int64_t count = 0;
  for (int64_t i = 0; i < NumT; i += 4) count += Mask[static_cast<size_t>(i)] != 0;
  return count;
}

Result<audio::PCMStream> pcmWAVReader(audio::InputFile& file) {
  return audio::FindPCM16(file, {.not_wave = "需要 RIFF WAVE 格式音频",
                                 .short_fmt = "无效 WAV fmt 块",
                                 .not_pcm16 = "需要 16kHz 单声道 16-bit PCM WAV"});
}

Result<std::vector<float>> ReadPCMFile(const std::string& path) {
  Result<audio::InputFile> file = audio::InputFile::Open(path);
  if (!file) return Fail(Errorf("multimodal: 打开音频文件 %s: %w", path, file.error()));
  Result<audio::PCMStream> pcm = pcmWAVReader(*file);
  if (!pcm) return Fail(Errorf("multimodal: 解析 WAV %s: %w", path, pcm.error()));
  std::vector<float> samples;
  std::vector<char> buf(64 * 1024);  // even, so samples never straddle reads
  while (true) {
    Result<size_t> n = pcm->ReadFull(buf);
    if (!n) return Fail(Errorf("multimodal: 读取音频数据 %s: %w", path, n.error()));
    // Taken for an empty data chunk, or when the data fills the last buffer exactly: 65536 bytes
    // are one full read, then an empty one.
    if (*n == 0) break;
    for (size_t i = 0; i + 1 < *n; i += 2) {
      // Little-endian. Going through uint8_t stops a negative char from extending its sign over
      // the other byte: fe ff becomes 0xfffe, which is −2.
      const auto v = static_cast<int16_t>(static_cast<uint8_t>(buf[i]) |
                                          static_cast<uint8_t>(buf[i + 1]) << 8);
      samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    if (*n < buf.size()) break;  // only the chunk's or the file's end reads short
  }
  return samples;
}

std::vector<std::span<const float>> SlicePCM(std::span<const float> samples,
                                             std::span<const std::pair<double, double>> spans) {
  const auto rate = static_cast<double>(DefaultGemma4Audio.SamplingRate);
  std::vector<std::span<const float>> clips;
  clips.reserve(spans.size());
  for (const auto& [start, end] : spans) {
    const size_t s = SampleIndex(start, rate, samples.size());
    const size_t e = SampleIndex(end, rate, samples.size());
    // Empty spans still add a clip, so clip i belongs to span i. The test comes before the
    // subtraction because e − s would wrap around in size_t.
    clips.push_back(e > s ? samples.subspan(s, e - s) : std::span<const float>());
  }
  return clips;
}

std::vector<double> hannPeriodic(int n) {
  // Without the clamp a negative n would convert to an enormous size; n ≤ 0 gives an empty window.
  std::vector<double> w(static_cast<size_t>(std::max(n, 0)));
  for (int k = 0; k < n; ++k) {
    w[static_cast<size_t>(k)] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / n);
  }
  return w;
}

double hzToMelHTK(double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); }

double melToHzHTK(double mel) { return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0); }

std::vector<double> melFilterBankHTK(const Gemma4AudioConfig& cfg) {
  const int64_t bands = cfg.FeatureSize;
  const int64_t bins = cfg.FFTLength / 2 + 1;
  // Filter m uses points m, m + 1 and m + 2, so it peaks where its lower neighbour ends and its
  // upper neighbour begins.
  const int64_t points = bands + 2;
  const double lo = hzToMelHTK(cfg.MinFrequency);
  const double hi = hzToMelHTK(cfg.MaxFrequency);
  std::vector<double> f(static_cast<size_t>(points));
  for (int64_t i = 0; i < points; ++i) {
    // Both ends included, the last exactly the top.
    const double mel = i == points - 1 ? hi : lo + (hi - lo) * static_cast<double>(i) /
                                                       static_cast<double>(points - 1);
    f[static_cast<size_t>(i)] = melToHzHTK(mel);
  }
  const double nyquist = static_cast<double>(cfg.SamplingRate / 2);
  std::vector<double> bank(static_cast<size_t>(bands * bins), 0.0);
  for (int64_t m = 0; m < bands; ++m) {
    const double lower = f[static_cast<size_t>(m)];
    const double centre = f[static_cast<size_t>(m + 1)];
    const double upper = f[static_cast<size_t>(m + 2)];
    for (int64_t k = 0; k < bins; ++k) {
      // With the default config bins are 8000 / 256 = 31.25 Hz apart, so bin 4 lies at 125 Hz.
      const double b = static_cast<double>(k) * nyquist / static_cast<double>(bins - 1);
      double w = 0;
      if (lower <= b && b <= centre) {
        w = (b - lower) / (centre - lower);
      } else if (centre < b && b < upper) {
        w = (upper - b) / (upper - centre);
      }
      bank[static_cast<size_t>(m * bins + k)] = w;
    }
  }
  return bank;
}

const audioFrontend& sharedAudioFrontend() {
  // The language runs this initialiser once, and threads that arrive meanwhile wait for it.
  static const audioFrontend fe = BuildFrontend();
  return fe;
}

void fftRadix2(std::span<double> re, std::span<double> im) {
  audio::Fft(re.data(), im.data(), sharedAudioFrontend().fft);
}

AudioFeatures ExtractAudioFeatures(std::span<const float> samples) {
  const audioFrontend& fe = sharedAudioFrontend();
  const auto length = static_cast<int64_t>(std::min<size_t>(
      samples.size(), static_cast<size_t>(fe.cfg.MaxLength)));
  // 160 zeros, the samples, zeros up to a multiple of 128 samples, 320 zeros.
  const int64_t body = (length + kPadMultiple - 1) / kPadMultiple * kPadMultiple;
  // For 1000 samples body is 1024 and the buffer holds 160 + 1024 + 320 = 1504 values. The samples
  // begin at index 160, the middle of frame 0.
  std::vector<double> padded(static_cast<size_t>(kHop + body + kFrame), 0.0);
  for (int64_t i = 0; i < length; ++i) {
    padded[static_cast<size_t>(kHop + i)] = static_cast<double>(samples[static_cast<size_t>(i)]);
  }

  AudioFeatures out;
  // 321 samples give (321 + 160 − 320 − 1) / 160 + 1 = 2 frames, 320 still one. An empty clip
  // computes to 0, which max raises to 1.
  out.NumT = std::max<int64_t>((length + kHop - kFrame - 1) / kHop + 1, 1);
  out.Frames.assign(static_cast<size_t>(out.NumT * kBands), 0.0f);
  out.Mask.assign(static_cast<size_t>(out.NumT), 0);
  double re[kFft];
  double im[kFft];
  double power[kBins];
  for (int64_t t = 0; t < out.NumT; ++t) {
    // Valid when the frame ends before the samples do (in padded terms).
    if (!(kHop * t + kFrame < length + kHop)) continue;
    // Skipped frames keep the zeros assigned above. That happens just for clips of up to 160
    // samples; from 161 on, NumT counts no frame that fails the test.
    out.Mask[static_cast<size_t>(t)] = 1;
    const double* x = padded.data() + kHop * t;
    // Loads the input already in bit-reversed order, as the butterflies need it. Positions 320 to
    // 511 of the transform are zero padding.
    for (int i = 0; i < kFft; ++i) {
      const int j = fe.fft.bit_reversed[static_cast<size_t>(i)];
      re[i] = j < kFrame ? x[j] * fe.window[static_cast<size_t>(j)] : 0.0;
      im[i] = 0;
    }
    audio::FftButterflies(re, im, fe.fft);
    // The input is real, so the bins above 256 mirror these and are left out.
    for (int k = 0; k < kBins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
    float* band_out = out.Frames.data() + t * kBands;
    for (int m = 0; m < kBands; ++m) {
      const audioFrontend::Band& band = fe.bands[static_cast<size_t>(m)];
      const double* w = fe.mel.data() + static_cast<size_t>(m) * kBins + band.first_bin;
      double e = 0;
      for (int k = 0; k < band.bins; ++k) e += power[band.first_bin + k] * w[k];
      // The floor keeps the log finite: a band without energy gives log(0.001), about −6.908.
      band_out[m] = static_cast<float>(std::log(e + fe.cfg.MelFloor));
    }
  }
  return out;
}

}  // namespace tavik::multimodal
