// CLIP image preprocessing (decode, shorter side to 224, centre crop,
// normalised planes) against PIL + numpy doing the same on the same JPEG
// files, single-threaded, in one run; prints images/s of both and the ratio.
// Usage:
//   bench_clip_compare --pil pil_preprocess.py --rounds N IMAGE...
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/temp_dir.h"
#include "clip/image_preprocess.h"

namespace tavik {
namespace {

// Measures how fast the library decodes and preprocesses a list of images, has a Python script
// process the same list, and compares both the speeds and the resulting values. Run goes through
// the files once untimed, then times its own passes, and only then starts the script, so the two
// never compete for the processor. The script must print its rate on standard output and leave its
// reference values in a temporary file. A failure on either side returns 1 before any figures are
// printed.
constexpr int kSize = 224;

int Run(const std::string& pil, int rounds, const std::vector<std::string>& paths) {
  // Warm the page cache and check every file once.
  std::vector<float> first;
  for (const std::string& p : paths) {
    auto img = clip::decodeImage(p);
    if (!img) return fprintf(stderr, "%s\n", img.error().what()), 1;
    auto v = clip::preprocess(*img, kSize, clip::kCLIPMean, clip::kCLIPStd);
    // Only the first image's values are kept, to be compared with the script's output.
    if (first.empty()) first = std::move(v);
  }
  double ours = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const std::string& p : paths) {
      auto img = clip::decodeImage(p);
      if (!img) return fprintf(stderr, "%s\n", img.error().what()), 1;
      auto v = clip::preprocess(*img, kSize, clip::kCLIPMean, clip::kCLIPStd);
      if (v.empty()) return 1;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the fastest pass: 10 images in 0.5 s count as 20 images/s, and a slower pass does not
    // lower that.
    ours = std::max(ours, static_cast<double>(paths.size()) / s);
  }

  Result<TempFile> out_file = TempFile::Make(SystemTempDir(), "bench-clip-pil-", ".f32");
  if (!out_file) return fprintf(stderr, "%s\n", out_file.error().what()), 1;
  // This refers to a string inside out_file, which must therefore stay alive until the file has
  // been read.
  const std::string& out = out_file->path();
  std::string cmd = Sprintf("/usr/bin/python3 %s %d %s", pil, rounds, out);
  for (const std::string& p : paths) cmd += " " + p;
  FILE* pipe = popen(cmd.c_str(), "r");
  double theirs = 0;
  // The checks run from left to right: one number is read, then pclose waits for the script to
  // exit and requires status 0. The output file is thus read only after the script has finished.
  if (pipe == nullptr || fscanf(pipe, "%lf", &theirs) != 1 || pclose(pipe) != 0) {
    return fprintf(stderr, "PIL run failed: %s\n", cmd.c_str()), 1;
  }
  auto bytes = ReadFile(out);
  // The file must hold bare floats for one image, with no header. The memcpy below relies on this
  // size check, as ref has exactly first.size() elements.
  if (!bytes || bytes->size() != first.size() * sizeof(float)) {
    return fprintf(stderr, "PIL output missing or of the wrong size\n"), 1;
  }
  std::vector<float> ref(first.size());
  std::memcpy(ref.data(), bytes->data(), bytes->size());
  double diff = 0;
  // Values are compared index by index, so both sides must store planes, rows and columns in the
  // same order.
  for (size_t i = 0; i < ref.size(); ++i) diff = std::max(diff, double{std::abs(first[i] - ref[i])});

  printf("CLIP preprocessing of %zu JPEG files (%dx%d input), one thread, best of %d passes:\n",
         paths.size(), kSize, kSize, rounds);
  printf("  tavik        %8.1f images/s\n", ours);
  printf("  PIL + numpy  %8.1f images/s\n", theirs);
  printf("  tavik / PIL  %8.2fx  (goal >= 2)\n", ours / theirs);
  printf("  largest difference of the first image's values: %.4f (PIL's own fixed-point bicubic)\n",
         diff);
  return 0;
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  // The default path is relative, so it resolves only from the directory that contains bench/.
  std::string pil = "bench/clip/pil_preprocess.py";
  int rounds = 5;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--pil" && i + 1 < argc) {
      pil = argv[++i];
    } else if (flag == "--rounds" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number; raising it to 1 guarantees a timed pass,
      // without which our rate would stay 0.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      paths.push_back(flag);
    }
  }
  if (paths.empty()) return fprintf(stderr, "usage: %s [--pil script] [--rounds N] IMAGE...\n", argv[0]), 2;
  return tavik::Run(pil, rounds, paths);
}
