// The CLIP engine's EmbedImages against bare ONNX Runtime runs of the same
// unified model on the same images already preprocessed into tensors (with
// the same placeholder text), one image per run, one thread, in one
// program: the ratio is what the engine adds (decoding, scaling and
// cropping, normalising, tensor building, the output's unit vector). Two
// synthetic models of the default model's configuration (224 pixels, 52
// tokens, 512 values): "unified-vit", whose vision side is a ViT of twelve
// layers of width 512 (in float32 of the order of what a run of the
// default model's quantised ViT-B/16 and text tower costs: the goal's
// case), and
// "unified", the tests' model, which costs next to nothing, so that its
// figure is the preprocessing alone. The split line shows how much of the
// difference is decoding and preprocessing, which the raw runs were handed
// done. Goal: at most 10% over the raw runs on the ViT.
//
// Usage: bench_clip_engine [--rounds N] IMAGE...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "clip/image_preprocess.h"
#include "clip/local.h"
#include "config/settings.h"
#include "embedding/wordpiece.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/session.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/value.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_clip_engine: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(Sprintf("%s: %s", what, r.error().message()));
  return std::move(*r);
}

void Bench(const std::string& variant, const std::vector<std::string>& paths, int rounds) {
  const std::string script = std::string(TAVIK_SOURCE_DIR) + "/src/clip/testdata/clip_model.py";
  ort::testing::GeneratedModel model = Must(ort::testing::MakeModel(script, {variant}), "model");
  config::Config cfg;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  cfg.ClipCacheDir = model.dir;
  cfg.ClipModel = variant;
  std::unique_ptr<clip::Local> engine = Must(clip::NewLocal(cfg), "engine");
  const clip::ModelConfig& mc = engine->config();
  const ort::Env& env = *Must(onnxrt::Ensure(cfg.EmbedOnnxLib), "runtime");
  const std::string dir = model.dir + "/" + variant;
  ort::Session raw = Must(ort::Session::Open(env, dir + "/" + mc.File), "session");

  // The raw runs get what the engine makes per call ready beforehand.
  const int64_t s = mc.ImageSize;
  std::vector<ort::Value> pixels;
  for (const std::string& p : paths) {
    image::Image img = Must(clip::decodeImage(p), "decode");
    const std::vector<float> v = clip::preprocess(img, mc.ImageSize, mc.Mean, mc.Std);
    pixels.push_back(Must(ort::Value::Copy(env, std::span<const float>(v), {1, 3, s, s}), "pixels"));
  }
  embedding::BertWordPiece tkz = Must(
      embedding::NewBertWordPieceFromTokenizerJSON(dir + "/tokenizer.json", mc.MaxTextTokens), "tokenizer");
  const embedding::Encoding dummy = tkz.Encode(mc.DummyText);
  const int64_t n = mc.MaxTextTokens;
  ort::Value ids = Must(ort::Value::Copy(env, std::span<const int64_t>(dummy.ids), {1, n}), "ids");
  ort::Value mask =
      Must(ort::Value::Copy(env, std::span<const int64_t>(dummy.attention_mask), {1, n}), "mask");

  auto run_raw = [&] {
    for (const ort::Value& px : pixels) {
      const ort::Input in[] = {{"pixel_values", px}, {"input_ids", ids}, {"attention_mask", mask}};
      const ort::NameRef out[] = {"image_embeds", "text_embeds"};
      if (Result<std::vector<ort::Value>> r = raw.Run(in, out); !r) Die("raw run: " + r.error().message());
    }
  };
  auto run_engine = [&] { Must(engine->EmbedImages(paths, {}), "engine run"); };
  auto run_preprocess = [&] {
    for (const std::string& p : paths) {
      image::Image img = Must(clip::decodeImage(p), "decode");
      if (clip::preprocess(img, mc.ImageSize, mc.Mean, mc.Std).empty()) Die("preprocess");
    }
  };
  run_raw();  // first runs allocate the runtime's arenas
  run_engine();

  // Interleaved in the order raw, engine, engine, raw, best of each: other
  // load on the machine, and whichever session ran just before, touch both
  // alike.
  double best_raw = 1e30, best_engine = 1e30, best_pre = 1e30;
  auto timed = [](const auto& fn, double& best) {
    const Clock::time_point t0 = Clock::now();
    fn();
    best = std::min(best, Seconds(Clock::now() - t0));
  };
  for (int r = 0; r < rounds; ++r) {
    timed(run_raw, best_raw);
    timed(run_engine, best_engine);
    timed(run_engine, best_engine);
    timed(run_raw, best_raw);
    timed(run_preprocess, best_pre);
  }
  const double count = static_cast<double>(paths.size());
  std::printf("clip %-11s %zu images, best of %d\n", variant.c_str(), paths.size(), rounds);
  std::printf("  EmbedImages %8.1f images/s   raw session %8.1f images/s   overhead %+.1f%%%s\n",
              count / best_engine, count / best_raw, 100 * (best_engine / best_raw - 1),
              variant == "unified-vit" ? "   (goal <= +10%)" : "");
  std::printf("  of which decoding and preprocessing %.2f ms/image, the rest %+.2f ms/image\n",
              1000 * best_pre / count, 1000 * (best_engine - best_raw - best_pre) / count);
  std::fflush(stdout);
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  int rounds = 3;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: bench_clip_engine [--rounds N] IMAGE...\n");
    return 2;
  }
  tavik::Bench("unified-vit", paths, rounds);
  tavik::Bench("unified", paths, rounds);
  return 0;
}
