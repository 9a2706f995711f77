// Walk of a tree of 100k video files against `find <root> -type f` in the
// same run, both from a warm page cache, printed as a time ratio (ours /
// theirs). The best of five runs each.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "bench/support/measure.h"
#include "bench_util.h"
#include "scan/scan.h"

namespace {

using tavik::bench::Clock;

constexpr int kTop = 10;
constexpr int kSub = 10;
constexpr int kFilesPerDir = 1000;  // 10 x 10 x 1000 = 100k files

void MakeTree(const std::string& root) {
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kSub; ++b) {
      std::string dir = tavik::Sprintf("%s/season-%02d/disc-%02d", root, a, b);
      if (!tavik::MakeDirs(dir)) std::abort();
      for (int f = 0; f < kFilesPerDir; ++f) {
        std::string p = tavik::Sprintf("%s/clip-%04d.mp4", dir, f);
        const tavik::OwnedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid()) std::abort();
      }
    }
  }
}

}  // namespace

int main() {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-scan-");
  const std::string root = scratch.path();
  MakeTree(root);
  // Warm the directory and inode caches for both.
  (void)tavik::bench::SecondsOf({"find", root, "-type", "f"});
  size_t listed = 0;
  double ours = tavik::bench::Best(5, [&] {
    auto start = Clock::now();
    auto files = tavik::scan::Walk(root);
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (!files) {
      std::fprintf(stderr, "Walk: %s\n", files.error().what());
      std::exit(1);
    }
    listed = files->size();
    return s;
  });
  double theirs =
      tavik::bench::Best(5, [&] { return tavik::bench::SecondsOf({"find", root, "-type", "f"}); });
  std::printf("Walk of %zu files: %.1f ms, find -type f: %.1f ms, time ratio %.2fx (goal <= 1.5x)\n",
              listed, ours * 1e3, theirs * 1e3, ours / theirs);
  return listed == size_t{kTop} * kSub * kFilesPerDir ? 0 : 1;
}
