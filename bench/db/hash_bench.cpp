// HashFile throughput; then one 1 GiB file in the page cache hashed by
// HashFile and by sha256sum, and HashFile's speed against OpenSSL's own
// SHA-256 on 256 KiB blocks in memory (`openssl speed`), the hash's speed
// on this machine, all in the same run and printed as speed ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "bench/support/measure.h"
#include "db/file_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string MakeFile(const std::string& dir, const std::string& name, size_t size) {
  std::string p = tavik::path::Join(dir, name);
  std::string block(1 << 20, '\0');
  tavik::RandomBytes(block.data(), block.size());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  for (size_t done = 0; done < size; done += block.size()) {
    std::fwrite(block.data(), 1, std::min(block.size(), size - done), f);
  }
  std::fclose(f);
  return p;
}

void BM_HashFile(benchmark::State& state) {
  static const tavik::TempDir dir = tavik::benchsupport::ScratchDir("tavik-bench-");
  static const std::string p = MakeFile(dir.path(), "64m.bin", 64 << 20);
  for (auto _ : state) {
    auto r = tavik::db::HashFile(tavik::Context(), p);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{64} << 20));
}
// Wall-clock time: the reading thread works beside the timed one.
BENCHMARK(BM_HashFile)->Unit(benchmark::kMillisecond)->UseRealTime();

double SecondsOfSha256sum(const std::string& p) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execlp("sha256sum", "sha256sum", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sha256sum failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// OpenSSL's SHA-256 over 256 KiB blocks in memory, in bytes per second of
// wall-clock time, as HashFile is timed (by default `openssl speed` divides
// by its user CPU time, which on a busy machine is the smaller).
double OpensslSpeed() {
  FILE* p = popen("openssl speed -elapsed -evp sha256 -bytes 262144 -seconds 1 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double kbytes = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::sscanf(line, "sha256 %lfk", &kbytes) == 1) break;
  }
  pclose(p);
  return kbytes * 1000;
}

double SecondsOfHashFile(const std::string& p) {
  auto start = Clock::now();
  auto r = tavik::db::HashFile(tavik::Context(), p);
  if (!r) {
    std::fprintf(stderr, "HashFile: %s\n", r.error().what());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void CompareWithOpenssl(const std::string& p, double bytes) {
  // Taken in turns, the best of each, so that a busy moment of the machine
  // does not fall on one side only.
  double ours = 1e300, openssl = 0;
  for (int i = 0; i < 3; ++i) {
    ours = std::min(ours, SecondsOfHashFile(p));
    openssl = std::max(openssl, OpensslSpeed());
  }
  if (openssl <= 0) {
    std::fprintf(stderr, "openssl speed gave no figure\n");
    std::exit(1);
  }
  std::printf("HashFile 1 GiB: %.2f GB/s, openssl speed -elapsed -evp sha256 (256 KiB blocks): %.2f GB/s, ratio %.2fx "
              "(goal >= 0.9x)\n",
              bytes / ours / 1e9, openssl / 1e9, bytes / ours / openssl);
}

void CompareWithSha256sum() {
  const tavik::TempDir dir = tavik::benchsupport::ScratchDir("tavik-bench-");
  const std::string p = MakeFile(dir.path(), "1g.bin", size_t{1} << 30);
  // Both read from the page cache: one untimed pass warms it.
  (void)SecondsOfSha256sum(p);
  auto start = Clock::now();
  auto r = tavik::db::HashFile(tavik::Context(), p);
  double ours = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "HashFile: %s\n", r.error().what());
    std::exit(1);
  }
  double theirs = SecondsOfSha256sum(p);
  std::printf("HashFile 1 GiB: %.3f s, sha256sum: %.3f s, speed ratio %.2fx (goal >= 0.9x)\n", ours,
              theirs, theirs / ours);
  CompareWithOpenssl(p, static_cast<double>(size_t{1} << 30));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CompareWithSha256sum();
  return 0;
}
