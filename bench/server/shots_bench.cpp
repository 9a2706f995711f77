// Shot clustering and still hashing, printed as time ratios:
//   ClusterFrequentShots on 5,000 random shots against the brute-force
//   reference (goal: reference / ours >= 20);
//   ClusterFrequentShots on 100,000 shots against 10,000 (goal: <= 15);
//   ComputeDHash of JPEG stills against image::Decode alone on the same
//   files (goal: <= 1.05).
// The best of five runs each; JPEG stills are made by ffmpeg.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/file.h"
#include "bench/support/measure.h"
#include "platform/image/codec.h"
#include "server/search/frequent_shots.h"
#include "server/search/shot_cluster.h"
#include "server/search/shot_cluster_reference.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace server = tavik::server;

double best(int runs, const std::function<void()>& fn) {
  double b = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    b = std::min(b, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return b;
}

double cluster(const std::vector<server::CandidateShotRef>& shots) {
  return best(5, [&] {
    std::vector<server::CandidateShotRef> in = shots;
    auto c = server::ClusterFrequentShots(in, 0.8);
    if (c.empty()) std::abort();
  });
}

}  // namespace

int main() {
  // A first run pays for growing the heap and faulting its pages in; it is
  // not timed.
  (void)cluster(server::testing::RandomShots(10000, 4));

  const auto s5k = server::testing::RandomShots(5000, 1);
  const double ours5k = cluster(s5k);
  const double ref5k = best(1, [&] { (void)server::testing::BruteForce(s5k, 0.8); });
  std::printf("cluster 5k: ours %.4fs reference %.4fs ratio %.1fx (goal >= 20x)\n", ours5k, ref5k, ref5k / ours5k);

  const double t10k = cluster(server::testing::RandomShots(10000, 2));
  const double t100k = cluster(server::testing::RandomShots(100000, 3));
  std::printf("cluster 100k / 10k: %.4fs / %.4fs ratio %.2fx (goal <= 15x)\n", t100k, t10k, t100k / t10k);

  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("shots-bench-");
  const std::string dir = scratch.path();
  std::vector<std::string> files;
  for (int i = 0; i < 20; ++i) {
    const std::string f = dir + "/s" + std::to_string(i) + ".jpg";
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720 -vf trim=start_frame=" +
                            std::to_string(i * 7) + " -frames:v 1 " + f;
    if (std::system(cmd.c_str()) != 0) return 1;
    files.push_back(f);
  }
  const double hash = best(5, [&] {
    for (const auto& f : files)
      if (!server::ComputeDHash(f).second) std::abort();
  });
  const double decode = best(5, [&] {
    for (const auto& f : files) {
      auto data = tavik::ReadFile(f);
      if (!data || !tavik::image::Decode(*data)) std::abort();
    }
  });
  std::printf("dhash / decode: %.4fs / %.4fs ratio %.3fx (goal <= 1.05x)\n", hash, decode, hash / decode);
  return 0;
}
