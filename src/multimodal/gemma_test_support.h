// Model directories and numpy references for the multimodal engine's tests
// (testdata/gemma_model.py), and a capture of the process log.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "config/settings.h"
#include "multimodal/audio_features.h"
#include "multimodal/bpe_tokenizer.h"
#include "multimodal/gemma_engine.h"
#include "multimodal/image_preprocess.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::multimodal::testing_support {

inline const std::string kScript = std::string(TAVIK_SOURCE_DIR) + "/src/multimodal/testdata/gemma_model.py";

// The generated directory of `variant`, made once per build. "gemma3" and
// "bench" are built on the real Gemma 3 tokenizer.json.
inline const ort::testing::GeneratedModel& Generated(const std::string& variant) {
  static std::mutex mu;
  static std::map<std::string, ort::testing::GeneratedModel> made;
  std::lock_guard lock(mu);
  auto it = made.find(variant);
  if (it == made.end()) {
    std::vector<std::string> args = {variant};
    if (variant == "gemma3" || variant == "bench") {
      if (!std::filesystem::exists(TAVIK_GEMMA3_TOKENIZER)) {
        ADD_FAILURE() << TAVIK_GEMMA3_TOKENIZER << " is missing: run scripts/setup";
      }
      args.push_back(TAVIK_GEMMA3_TOKENIZER);
    }
    Result<ort::testing::GeneratedModel> m = ort::testing::MakeModel(kScript, args);
    if (!m) {
      ADD_FAILURE() << m.error().message();
      static const ort::testing::GeneratedModel none;
      return none;
    }
    it = made.emplace(variant, std::move(*m)).first;
  }
  return it->second;
}

inline std::string ModelDir(const std::string& variant) {
  return Generated(variant).dir + "/" + variant;
}

inline config::Config ConfigFor(const std::string& variant) {
  config::Config cfg;
  cfg.MultimodalBackend = "gemma";
  cfg.MultimodalModelDir = ModelDir(variant);
  cfg.MultimodalAudio = true;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  return cfg;
}

inline std::unique_ptr<GemmaEngine> EngineFor(const config::Config& cfg) {
  Result<std::unique_ptr<GemmaEngine>> e = NewGemma(cfg);
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}
inline std::unique_ptr<GemmaEngine> EngineFor(const std::string& variant) {
  return EngineFor(ConfigFor(variant));
}

// A copy of a generated model directory, for tests that change one thing.
struct ModelCopy {
  explicit ModelCopy(const std::string& variant) : dir(root.Join(variant)), cfg(ConfigFor(variant)) {
    std::filesystem::copy(ModelDir(variant), dir);
    cfg.MultimodalModelDir = dir;
  }
  void Write(const std::string& name, const std::string& content) const {
    ASSERT_TRUE(WriteFile(dir + "/" + name, content).has_value());
  }
  void Remove(const std::string& name) const { std::filesystem::remove(dir + "/" + name); }
  void Rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(dir + "/" + from, dir + "/" + to);
  }

  testsupport::TempDir root;
  std::string dir;
  config::Config cfg;
};

inline std::string Bytes(const void* data, size_t n) {
  return std::string(static_cast<const char*>(data), n);
}

inline Vector ParseVector(const std::string& line) {
  Vector v;
  for (const std::string& x : strings::Fields(line)) v.push_back(std::stof(x));
  return v;
}

inline Vector Forward(const std::string& variant, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"forward", Generated(variant).dir};
  full.insert(full.end(), args.begin(), args.end());
  Result<std::string> out = ort::testing::RunPython(kScript, full);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return ParseVector(out.value_or(""));
}

// numpy's unit vector of a backbone run on `ids` with no medium.
inline Vector IdsReference(const std::string& variant, std::span<const int32_t> ids, int dim) {
  std::string line;
  for (int32_t id : ids) line += std::to_string(id) + " ";
  testsupport::TempDir tmp;
  EXPECT_TRUE(WriteFile(tmp.Join("ids.txt"), line).has_value());
  return Forward(variant, {"text", tmp.Join("ids.txt"), std::to_string(dim)});
}

// numpy's unit vector of a prompt of the "tiny" directory, tokenised by
// the engine's tokenizer (checked against the reference library by
// bpe_tokenizer_test).
inline Vector PromptReference(const GemmaEngine& e, const std::string& prompt, int dim) {
  return IdsReference("tiny", e.tokenizer().Encode(prompt), dim);
}

// numpy's unit vector of a picture, from the engine's own patch table
// (checked against numpy by image_preprocess_test).
inline Vector ImageReference(const std::string& variant, const std::string& picture, int dim) {
  Result<VisionFeatures> f = PreprocessGemmaImage(picture);
  EXPECT_TRUE(f.has_value());
  testsupport::TempDir tmp;
  EXPECT_TRUE(WriteFile(tmp.Join("pix.f32"), Bytes(f->Pixels.data(), f->Pixels.size() * 4)).has_value());
  EXPECT_TRUE(
      WriteFile(tmp.Join("pos.i64"), Bytes(f->Positions.data(), f->Positions.size() * 8)).has_value());
  return Forward(variant, {"image", tmp.Join("pix.f32"), tmp.Join("pos.i64"), std::to_string(dim)});
}

// numpy's unit vector of a clip, from the engine's own log-mel frames
// (checked against numpy by audio_features_test), padded as the engine pads.
inline Vector AudioReference(const std::string& variant, std::span<const float> clip, int dim) {
  std::vector<float> padded(clip.begin(), clip.end());
  if (padded.size() < kMinClipSamples) padded.resize(kMinClipSamples, 0.0f);
  const AudioFeatures f = ExtractAudioFeatures(padded);
  testsupport::TempDir tmp;
  EXPECT_TRUE(WriteFile(tmp.Join("frames.f32"), Bytes(f.Frames.data(), f.Frames.size() * 4)).has_value());
  EXPECT_TRUE(WriteFile(tmp.Join("mask.u8"), Bytes(f.Mask.data(), f.Mask.size())).has_value());
  return Forward(variant, {"audio", tmp.Join("frames.f32"), tmp.Join("mask.u8"), std::to_string(dim)});
}

inline void ExpectNear(const Vector& got, const Vector& want, double tolerance = 2e-5) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tolerance) << "at " << i;
}

inline double Norm(const Vector& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

// A solid picture of an ffmpeg colour.
inline std::string Picture(const std::string& colour, const std::string& size = "320x240",
                           const std::string& ext = ".png") {
  Result<std::string> p = testsupport::FFmpegFixture(
      ext, {"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size, "-frames:v", "1"});
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or("");
}

// `seconds` of a sine of `hz` at 16 kHz, amplitude 0.5.
inline std::vector<float> Tone(double seconds, double hz) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000));
  }
  return out;
}

using testsupport::CapturedLog;

}  // namespace tavik::multimodal::testing_support
