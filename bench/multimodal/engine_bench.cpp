// The multimodal engine's EmbedTexts against bare ONNX Runtime runs of the
// same backbone, with the same thread options, on the same queries already
// tokenised into tensors (with the same empty media tensors), one text per
// run, one calling thread, in one program: the ratio is what the engine adds
// (the prompt, BPE encoding, tensor building, the lock, the cut to the
// dimension and the unit vector). Both synthetic models use the real Gemma 3
// tokenizer: "bench", a backbone of two transformer layers of width 768 (a
// model whose runs cost what a small real one's do, the goal's case), and
// "gemma3", the tests' model, which costs next to nothing, so that its
// figure is the engine's own work alone; the last line sets that work
// against a run of "bench". Goal: at most 10% over the raw runs on "bench".
//
// Usage: bench_multimodal_engine [--quick]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "config/settings.h"
#include "multimodal/gemma_engine.h"
#include "multimodal/gemma_text.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/session.h"
#include "platform/ort/session_options.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/value.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_multimodal_engine: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(Sprintf("%s: %s", what, r.error().message()));
  return std::move(*r);
}

// Search queries of mixed Chinese and English, 4 to 40 words, from a fixed
// seed.
std::vector<std::string> Queries(size_t n) {
  static const char* const kWords[] = {
      "视频", "画面",    "红色的", "汽车", "海边",  "日落", "人物",  "镜头",     "产品",   "价格",   "a",
      "dog",  "running", "on",     "the",  "beach", "new",  "phone", "iPhone15", "2024年", "camera", "很好"};
  std::mt19937 rng(11);
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string q;
    const size_t words = 4 + rng() % 37;
    for (size_t w = 0; w < words; ++w) {
      if (!q.empty() && rng() % 2 == 0) q += " ";
      q += kWords[rng() % std::size(kWords)];
    }
    out.push_back(std::move(q));
  }
  return out;
}

struct RawText {
  ort::Value ids, mask;
};

// Seconds per text of the engine and of the raw runs.
struct PerText {
  double engine = 0;
  double raw = 0;
};

PerText Bench(const std::string& variant, size_t count, int rounds) {
  const std::string script = std::string(TAVIK_SOURCE_DIR) + "/src/multimodal/testdata/gemma_model.py";
  ort::testing::GeneratedModel model =
      Must(ort::testing::MakeModel(script, {variant, TAVIK_GEMMA3_TOKENIZER}), "model");
  config::Config cfg;
  cfg.MultimodalBackend = "gemma";
  cfg.MultimodalModelDir = model.dir + "/" + variant;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  std::unique_ptr<multimodal::GemmaEngine> engine = Must(multimodal::NewGemma(cfg), "engine");
  const ort::Env& env = *Must(onnxrt::Ensure(cfg.EmbedOnnxLib), "runtime");
  ort::SessionOptions options = Must(ort::SessionOptions::Create(env), "options");
  if (Result<void> r =
          options.SetIntraOpThreads(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8));
      !r) {
    Die("threads: " + r.error().message());
  }
  (void)options.SetInterOpThreads(1);
  ort::Session raw =
      Must(ort::Session::Open(env, cfg.MultimodalModelDir + "/model.onnx", &options), "session");

  const std::vector<std::string> queries = Queries(count);
  std::vector<RawText> tensors;
  size_t tokens = 0;
  for (const std::string& q : queries) {
    const std::vector<int32_t> ids32 = engine->tokenizer().Encode(multimodal::FormatQuery(q));
    tokens += ids32.size();
    const std::vector<int64_t> ids(ids32.begin(), ids32.end());
    const std::vector<int64_t> ones(ids.size(), 1);
    const std::vector<int64_t> shape = {1, static_cast<int64_t>(ids.size())};
    tensors.push_back(RawText{Must(ort::Value::Copy(env, std::span<const int64_t>(ids), shape), "ids"),
                              Must(ort::Value::Copy(env, std::span<const int64_t>(ones), shape), "mask")});
  }
  ort::Value image = Must(ort::Value::Allocate(env, ort::ElementType::kFloat, {0, 512}), "empty");
  ort::Value video = Must(ort::Value::Allocate(env, ort::ElementType::kFloat, {0, 512}), "empty");
  ort::Value audio = Must(ort::Value::Allocate(env, ort::ElementType::kFloat, {0, 512}), "empty");

  auto run_raw = [&] {
    for (const RawText& t : tensors) {
      const ort::Input in[] = {{"input_ids", t.ids},
                               {"attention_mask", t.mask},
                               {"image_features", image},
                               {"video_features", video},
                               {"audio_features", audio}};
      const ort::NameRef out[] = {"sentence_embedding"};
      if (Result<std::vector<ort::Value>> r = raw.Run(in, out); !r) Die("raw run: " + r.error().message());
    }
  };
  auto run_engine = [&] { Must(engine->EmbedTexts(queries, {}), "engine run"); };
  run_raw();  // first runs allocate the runtime's arenas
  run_engine();

  // Interleaved in the order raw, engine, engine, raw, best of each: other
  // load on the machine, and whichever session ran just before, touch both
  // alike.
  double best_raw = 1e30, best_engine = 1e30;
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
  }
  const double n = static_cast<double>(queries.size());
  std::printf("multimodal %-6s %zu queries (%.1f tokens each), best of %d\n", variant.c_str(), queries.size(),
              static_cast<double>(tokens) / n, rounds);
  std::printf("  EmbedTexts %9.1f texts/s   raw session %9.1f texts/s   overhead %+.1f%%%s\n",
              n / best_engine, n / best_raw, 100 * (best_engine / best_raw - 1),
              variant == "bench" ? "   (goal <= +10%)" : "");
  std::fflush(stdout);
  return PerText{best_engine / n, best_raw / n};
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const tavik::PerText heavy = tavik::Bench("bench", quick ? 40 : 200, quick ? 2 : 5);
  const tavik::PerText light = tavik::Bench("gemma3", quick ? 200 : 1000, quick ? 2 : 5);
  // On the model that costs next to nothing the difference is the engine's
  // own work alone, a figure that the noise of a loaded machine hardly moves.
  const double own = light.engine - light.raw;
  std::printf("engine's own work %.1f us/text = %+.2f%% of a raw run of \"bench\"\n", 1e6 * own,
              100 * own / heavy.raw);
  return 0;
}
