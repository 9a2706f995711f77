// The folder watcher at rest and at work, in one run:
//  - CPU time of the whole process while a watcher with the service's
//    timings (5 s quiet period, 15 min rescan) sits on an idle tree of
//    10,000 directories for 60 s, as a share of one core (goal under 1%);
//  - the delay from a file's last write to its "index" action, against the
//    configured quiet period plus stability check (goal at most 1.1x), for
//    the service's timings and for shorter ones, where fixed costs weigh more.
//
//   bench_watcher [idle seconds, default 60]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "bench/support/measure.h"
#include "watcher/watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavik::watcher::Config;
using tavik::watcher::Watcher;

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::unique_ptr<Watcher> MustNew(const std::string& root, Config cfg) {
  auto w = Watcher::New({root}, cfg, [](std::string_view f, std::initializer_list<tavik::FmtArg> args) {
    std::fprintf(stderr, "%s\n", tavik::SprintfArgs(f, args).c_str());
  });
  if (!w) {
    std::fprintf(stderr, "New: %s\n", w.error().what());
    std::exit(1);
  }
  return std::move(*w);
}

bool Idle(int seconds) {
  constexpr int kTop = 100, kSub = 99;  // 100 + 100 x 99 + the root = 10,001 directories
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-watch-idle-");
  const std::string root = scratch.path();
  for (int a = 0; a < kTop; ++a) {
    for (int b = 0; b < kSub; ++b) {
      if (!tavik::MakeDirs(tavik::Sprintf("%s/show-%03d/episode-%03d", root, a, b))) std::abort();
    }
  }
  auto start = Clock::now();
  auto w = MustNew(root, {.Debounce = 5s, .Rescan = 15min});
  double setup = std::chrono::duration<double>(Clock::now() - start).count();
  size_t watches = w->WatchCountForTesting();
  std::jthread loop([&] { w->Run(); });

  double cpu0 = ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double cpu = ProcessCpuSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  w->Close();
  loop.join();
  size_t actions = w->Actions().Size();

  double share = cpu / wall * 100;
  std::printf("idle: %zu directories watched in %.0f ms; over %.0f s the process used %.3f ms of CPU, "
              "%.4f%% of one core (goal < 1%%); %zu actions\n",
              watches, setup * 1e3, wall, cpu * 1e3, share, actions);
  return watches == size_t{kTop} * kSub + kTop + 1 && share < 1.0 && actions == 0;
}

// `files` files, each written in a few pieces, their last writes spread
// over a short while; returns each file's delay from its last write to its
// action divided by Debounce + StabilityCheck, sorted.
std::vector<double> Latencies(Config cfg, int files) {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-watch-latency-");
  const std::string root = scratch.path();
  auto w = MustNew(root, cfg);
  std::jthread loop([&] { w->Run(); });

  std::mutex mu;
  std::map<std::string, Clock::time_point> last_write;  // guarded by mu
  std::vector<double> ratios;                          // guarded by mu
  const double budget = std::chrono::duration<double>(cfg.Debounce + cfg.StabilityCheck).count();
  std::jthread reader([&](std::stop_token stop) {
    while (auto a = w->Actions().Pop(stop)) {
      auto now = Clock::now();
      std::lock_guard lock(mu);
      if (a->Kind != tavik::watcher::kIndex) continue;
      double delay = std::chrono::duration<double>(now - last_write.at(a->Path)).count();
      ratios.push_back(delay / budget);
    }
  });

  const std::string chunk(64 * 1024, 'v');
  for (int i = 0; i < files; ++i) {
    std::string p = tavik::Sprintf("%s/clip-%03d.mp4", root, i);
    for (int piece = 0; piece < 4; ++piece) {
      tavik::OwnedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (!fd.valid() || !tavik::WriteAll(fd.get(), chunk, p)) std::abort();
      fd.reset();
      std::lock_guard lock(mu);
      last_write[p] = Clock::now();
    }
    std::this_thread::sleep_for(20ms);
  }
  auto deadline = Clock::now() + 3 * (cfg.Debounce + cfg.StabilityCheck) + 5s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (static_cast<int>(ratios.size()) == files || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  reader.request_stop();
  reader.join();
  w->Close();
  loop.join();
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

bool Latency(Config cfg, int files) {
  std::vector<double> r = Latencies(cfg, files);
  if (r.empty()) {
    std::printf("latency: no action arrived\n");
    return false;
  }
  double median = r[r.size() / 2], worst = r.back();
  std::printf("latency, quiet period %s + stability check %s, %d files: last write to action "
              "median %.3fx, worst %.3fx of the configured %s (goal <= 1.1x)%s\n",
              tavik::Sprintf("%v", cfg.Debounce).c_str(), tavik::Sprintf("%v", cfg.StabilityCheck).c_str(), files,
              median, worst, tavik::Sprintf("%v", cfg.Debounce + cfg.StabilityCheck).c_str(),
              static_cast<int>(r.size()) == files ? "" : " (some actions missing)");
  return static_cast<int>(r.size()) == files && worst <= 1.1;
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  bool ok = true;
  ok &= Latency({.Debounce = 5s, .StabilityCheck = 750ms}, 10);
  ok &= Latency({.Debounce = 1s, .StabilityCheck = 250ms}, 50);
  ok &= Latency({.Debounce = 200ms, .StabilityCheck = 50ms}, 50);
  ok &= Idle(idle_seconds);
  return ok ? 0 : 1;
}
