// Frames and shot grids of one video against ffmpeg's own decode of it, as a
// ratio from one run. Usage: bench_media_grids <video> [repetitions]
//
// FrameGrids has to decode every frame too (it samples with ffmpeg), so the
// decode is the floor; what is measured is what sampling, scaling, frame
// JPEGs and grid composition add on top of it. The two alternate and the
// fastest of each counts, so load from elsewhere on the machine (which only
// ever slows a run down) disturbs the ratio as little as possible; CPU time
// (ours and our children's) is shown beside it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/file.h"
#include "bench/support/measure.h"
#include "media/media.h"
#include "platform/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u {};
    getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

// Runs `step` once, keeping the smaller wall and CPU times in `t`.
bool Measure(Timing& t, const std::function<bool()>& step) {
  double cpu0 = CpuSeconds();
  auto t0 = Clock::now();
  if (!step()) return false;
  t.wall = std::min(t.wall, std::chrono::duration<double>(Clock::now() - t0).count());
  t.cpu = std::min(t.cpu, CpuSeconds() - cpu0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <video> [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string video = argv[1];
  const int reps = argc == 3 ? std::max(1, std::atoi(argv[2])) : 3;
  // Warm the page cache so neither side pays for the first read.
  if (!ReadFile(video)) {
    std::fprintf(stderr, "cannot read %s\n", video.c_str());
    return 1;
  }
  const TempDir scratch = benchsupport::ScratchDir("tavik-bench-grids-");
  const std::string& out = scratch.path();

  Timing decode, grids;
  size_t grid_count = 0;
  auto run_decode = [&] {
    process::Outcome r = process::Run(
        process::Command{.program = "ffmpeg",
                         .args = {"-nostdin", "-v", "error", "-i", video, "-f", "null", "-"},
                         .output = process::Output::kCombined},
        {});
    if (!r.ok()) std::fprintf(stderr, "ffmpeg decode: %s\n%s", r.error->message().c_str(), r.stdout_text.c_str());
    return r.ok();
  };
  auto run_grids = [&] {
    auto r = media::New().FrameGrids(video, out, 4, 5, 2, {});
    if (!r) {
      std::fprintf(stderr, "FrameGrids: %s\n", r.error().message().c_str());
      return false;
    }
    grid_count = r->size();
    return true;
  };
  for (int i = 0; i < reps; ++i) {
    if (!Measure(decode, run_decode) || !Measure(grids, run_grids)) return 1;
  }

  std::printf("best of %d           wall        cpu\n", reps);
  std::printf("ffmpeg decode      %8.2f s  %8.2f s\n", decode.wall, decode.cpu);
  std::printf("frames + grids     %8.2f s  %8.2f s  (%zu grids)\n", grids.wall, grids.cpu, grid_count);
  std::printf("ratio              %8.2fx  %8.2fx  (goal: wall <= 1.30x)\n", grids.wall / decode.wall,
              grids.cpu / decode.cpu);
  return 0;
}
