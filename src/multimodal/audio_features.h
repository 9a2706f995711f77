// The audio front end of the unified multimodal engine: 16 kHz mono 16-bit
// PCM WAV files into samples, clips of samples into 128-band log-mel frames
// with a validity mask, and the count of audio soft tokens the tower emits.
//
//   Result<std::vector<float>> pcm = ReadPCMFile(wav);                // −1 … 1
//   std::vector<std::span<const float>> clips = SlicePCM(*pcm, spans);
//   AudioFeatures f = ExtractAudioFeatures(clips[0]);
//   // f.Frames [1, f.NumT, 128], f.Mask [1, f.NumT]; f.SoftTokenCount() outputs expected
//
// The front end (window, mel filter bank, FFT tables) is built once per
// process on first use and only read afterwards; feature extraction
// allocates per call. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/audio/fft.h"
#include "platform/audio/wav_reader.h"

namespace tavik::multimodal {

struct Gemma4AudioConfig {
  int64_t FeatureSize = 128;   // mel bands
  int64_t FFTLength = 512;
  int64_t FrameLength = 320;   // samples, 20 ms
  int64_t HopLength = 160;     // samples, 10 ms
  int64_t SamplingRate = 16000;
  double MaxFrequency = 8000.0;
  double MinFrequency = 0.0;
  double MelFloor = 0.001;
  int64_t MaxLength = 480000;  // samples, 30 s; longer clips keep their start
};

inline constexpr Gemma4AudioConfig DefaultGemma4Audio{};

struct AudioFeatures {
  std::vector<float> Frames;  // NumT x 128, frame-major; 0 in invalid frames
  int64_t NumT = 0;
  // One byte per frame, 1 when the frame is valid: the layout of the tower's
  // bool input (std::vector<bool> packs bits).
  std::vector<uint8_t> Mask;

  // The valid frames among 0, 4, 8, …
  [[nodiscard]] int64_t SoftTokenCount() const;
};

// All samples of the file's data chunk, each 16-bit value / 32768, in file
// order; a trailing odd byte is ignored. "multimodal: 打开音频文件 %s: %w",
// "multimodal: 解析 WAV %s: %w" (around "需要 RIFF WAVE 格式音频", "无效 WAV fmt
// 块", "需要 16kHz 单声道 16-bit PCM WAV" or the end-of-file error of a cut
// header), "multimodal: 读取音频数据 %s: %w".
[[nodiscard]] Result<std::vector<float>> ReadPCMFile(const std::string& path);

// The data chunk of a 16 kHz mono 16-bit PCM WAV file, with this front
// end's messages (no prefix; ReadPCMFile adds it).
[[nodiscard]] Result<audio::PCMStream> pcmWAVReader(audio::InputFile& file);

// The clip of each span (start, end) in seconds: samples ⌊start·16000⌋ up to
// ⌊end·16000⌋, each index clamped to 0 … samples.size() before it becomes an
// integer (so a NaN, negative or huge time is harmless); empty when the end
// is not after the start. The clips view `samples`, which must outlive them.
[[nodiscard]] std::vector<std::span<const float>> SlicePCM(
    std::span<const float> samples, std::span<const std::pair<double, double>> spans);

// Log-mel frames of up to 480000 samples (the rest is ignored), computed in
// double precision and stored as float. Never fails: any clip, even an
// empty one, gives at least one frame.
[[nodiscard]] AudioFeatures ExtractAudioFeatures(std::span<const float> samples);

// The per-process front end.
struct audioFrontend {
  Gemma4AudioConfig cfg;
  std::vector<double> mel;     // 128 filters x 257 weights
  std::vector<double> window;  // 320 values
  int64_t fftSize = 512;
  audio::FftTables<9> fft;
  // Each filter's non-zero weights are bins first_bin … first_bin + bins − 1.
  struct Band {
    int first_bin = 0;
    int bins = 0;
  };
  std::vector<Band> bands;
};

[[nodiscard]] const audioFrontend& sharedAudioFrontend();
// w[k] = 0.5 − 0.5·cos(2πk/n), k = 0 … n − 1.
[[nodiscard]] std::vector<double> hannPeriodic(int n);
// 2595·log10(1 + f/700) and its inverse.
[[nodiscard]] double hzToMelHTK(double hz);
[[nodiscard]] double melToHzHTK(double mel);
// FeatureSize triangles over FFTLength/2 + 1 bins at k·(SamplingRate/2)/(FFTLength/2),
// their corners FeatureSize + 2 points equally spaced in mel from
// MinFrequency to MaxFrequency; not area-normalised.
[[nodiscard]] std::vector<double> melFilterBankHTK(const Gemma4AudioConfig& cfg);
// The 512-point forward FFT of re + i·im, in place. REQUIRES: 512 values each.
void fftRadix2(std::span<double> re, std::span<double> im);

}  // namespace tavik::multimodal
