// The Catmull-Rom resampler in each instruction-set variant the processor
// supports: a camera frame shrunk to CLIP's input side and a grid enlarged.
#include <benchmark/benchmark.h>

#include "platform/image/resample.h"

namespace {

using tavik::image::Image;
namespace internal = tavik::image::internal;

// Channel values wrap at 256: x = 37 gives 37 * 7 = 259, stored as 3. Alpha stays at 255.
Image Pattern(int w, int h) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img.Set(x, y, {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 3),
                     static_cast<uint8_t>(x ^ y), 255});
    }
  }
  return img;
}

// The source is built once, outside the timed loop; each iteration pays for making and freeing its
// own result. Items are destination pixels, so the shrink counts 398 * 224 = 89152 per iteration.
void BM_Resize(benchmark::State& state, internal::Isa isa, int sw, int sh, int dw, int dh) {
  Image src = Pattern(sw, sh);
  for (auto _ : state) {
    Image out = internal::ResizeCatmullRomWith(isa, src, dw, dh);
    benchmark::DoNotOptimize(out.pixels().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(dw) * dh);
}

int Register() {
  for (internal::Isa isa : internal::SupportedIsas()) {
    std::string name = internal::IsaName(isa);
    // 398 keeps the aspect ratio: 1920 * 224 / 1080 is about 398.2.
    benchmark::RegisterBenchmark(("Shrink1920x1080To224/" + name).c_str(), BM_Resize, isa, 1920,
                                 1080, 398, 224);
    benchmark::RegisterBenchmark(("Grow1280x900To1920x1350/" + name).c_str(), BM_Resize, isa,
                                 1280, 900, 1920, 1350);
  }
  return 0;
}
// Initialised before main runs, so the benchmarks are registered by the time BENCHMARK_MAIN looks
// for them.
const int registered = Register();

}  // namespace

BENCHMARK_MAIN();
