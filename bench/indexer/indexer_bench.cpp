// The indexing pipeline in one run:
//
// 1. A folder of 50 generated 20 s videos indexed end to end, one file at a
//    time, with the real clients of a loopback transcription service and a
//    loopback chat service, the in-process text engine on the synthetic
//    BERT model ("tiny", the tests' model, so that the pipeline's own cost
//    shows; --text-model small for the bge-small shape, whose inference
//    then dominates) and the CLIP engine on a synthetic model.
//    ffmpeg and ffprobe are reached through a tiny timing stand-in on the
//    search path, so the sum of the wall times of every tool run is known;
//    the total wall time is set against it. Goal: our own work (hashing,
//    grid composition, the engines, the catalogue) adds at most 30% on top.
// 2. A rescan of 10,000 indexed, unchanged files of 100 segments and 10
//    shots each against a walk of the folder plus one lstat and one indexed
//    SELECT per file in the same run, on one and on the default two
//    workers. Goal: at most 3x per file.
//
// Usage: bench_indexer [--quick] [--videos N] [--files N] [--segments N] [--shots N]
//                      [--text-model tiny|small]
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "bench/support/library.h"
#include "config/paths.h"
#include "config/settings.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/test_support.h"
#include "obs/metrics.h"
#include "platform/ort/testing/make_model.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"
#include "scan/scan.h"
#include "tests/support/fake_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_indexer: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(Sprintf("%s: %s", what, r.error().message()));
  return std::move(*r);
}
void Must(Result<void> r, const char* what) {
  if (!r) Die(Sprintf("%s: %s", what, r.error().message()));
}

// The directory holding the real `name` on the search path.
std::string RealBinDir(const char* name) {
  auto found = testsupport::RequireProgram(name);
  if (!found) Die(found.error().message());
  return path::Dir(config::ResolvePath(*found));
}

// Sums of the stage histogram, by stage, from the registry's text.
std::map<std::string, double> StageSums() {
  std::map<std::string, double> out;
  for (const std::string& line : strings::Split(obs::defaultRegistry().Text(), "\n")) {
    const std::string prefix = "tavik_index_stage_seconds_sum{stage=\"";
    if (!line.starts_with(prefix)) continue;
    const size_t end = line.find('"', prefix.size());
    out[line.substr(prefix.size(), end - prefix.size())] = std::atof(line.c_str() + line.rfind(' ') + 1);
  }
  return out;
}

void EndToEnd(const std::string& work, int videos, double seconds, const std::string& text_model) {
  std::printf("-- %d videos of %.0f s, indexed one at a time (text model bert-%s)\n", videos, seconds,
              text_model.c_str());
  const std::string wrap = work + "/bin";
  fs::create_directories(wrap);
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    std::error_code ec;
    fs::remove(wrap + "/" + tool, ec);
    fs::create_symlink(TAVIK_BENCH_TIMED_EXEC, wrap + "/" + tool);
  }
  const std::string real = RealBinDir("ffmpeg");
  const std::string log = work + "/children.log";
  std::error_code ec;
  fs::remove(log, ec);

  const std::string folder = work + "/videos";
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  for (int i = 0; i < videos; ++i) {
    // Each its own content: the tone's frequency differs.
    auto v = testsupport::FFmpegFixture(
        ".mp4", {"-f", "lavfi", "-i", Sprintf("testsrc2=size=320x240:rate=25:duration=%v", seconds), "-f",
                 "lavfi", "-i", Sprintf("sine=frequency=%d:sample_rate=48000:duration=%v", 200 + 10 * i, seconds),
                 "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
    if (!v) Die(v.error().message());
    fs::copy_file(*v, Sprintf("%s/v%03d.mp4", folder, i));
  }

  auto bert = Must(ort::testing::MakeModel(std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py", {text_model}),
                   "text model");
  auto clip = Must(ort::testing::MakeModel(std::string(TAVIK_SOURCE_DIR) + "/src/clip/testdata/clip_model.py", {"unified"}),
                   "CLIP model");
  testsupport::FakeService speech(
      [](const testsupport::RecordedRequest&) {
        return testsupport::CannedReply{.body = R"({"text":"x","segments":[
          {"start":0,"end":4,"text":"今天给大家介绍一款新手机"},
          {"start":4,"end":9,"text":"它的屏幕很大，价格也不贵"},
          {"start":9,"end":15,"text":"the video shows a new phone"}]})"};
      },
      false);
  testsupport::FakeService chat(
      [](const testsupport::RecordedRequest&) {
        return testsupport::CannedReply{.body = testsupport::ChatReply("彩色测试图案，中央是计时数字，右侧有色条")};
      },
      false);

  config::Config cfg;
  cfg.ASRBackend = "openai";
  cfg.ASRBaseURL = speech.url() + "/v1";
  cfg.ASRModel = "whisper-1";
  cfg.VLMBaseURL = chat.url() + "/v1";
  cfg.VLMModel = "vl";
  cfg.EmbedBackend = "local";
  cfg.EmbedModel = "bert-" + text_model;
  cfg.EmbedCacheDir = bert.dir;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  cfg.ClipBackend = "local";
  cfg.ClipModel = "unified";
  cfg.ClipCacheDir = clip.dir;
  cfg.IndexConcurrency = 1;

  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (wrap + ":" + old_path).c_str(), 1);
  setenv("TAVIK_BENCH_REAL_BIN", real.c_str(), 1);
  setenv("TAVIK_BENCH_CHILD_LOG", log.c_str(), 1);
  auto ix = Must(indexer::New(folder, cfg), "indexer");
  const auto before = StageSums();
  const auto start = Clock::now();
  indexer::RunResult run = ix->Run(Context::Background());
  const double wall = Seconds(Clock::now() - start);
  Must(ix->Close(), "close");
  setenv("PATH", old_path.c_str(), 1);
  if (!run.report) Die(run.error->message());
  if (run.report->Done != videos) {
    for (const auto& f : run.report->Files) {
      if (f.Status != "done") std::fprintf(stderr, "%s: %s %s\n", f.Path.c_str(), f.Status.c_str(), f.Err.c_str());
    }
    Die("not every video was indexed");
  }

  double children = 0;
  int runs = 0;
  std::ifstream in(log);
  for (long long ns = 0; in >> ns; ++runs) children += static_cast<double>(ns) / 1e9;
  std::printf("wall time            %8.2f s\n", wall);
  std::printf("ffmpeg/ffprobe runs  %8d, their wall time %.2f s\n", runs, children);
  std::printf("our own work         %8.2f s = %+.1f%% on top of the tools (goal <= +30%%)\n", wall - children,
              100 * (wall - children) / children);
  std::printf("stage seconds:");
  for (const auto& [stage, sum] : StageSums()) {
    std::printf(" %s %.2f", stage.c_str(), sum - (before.contains(stage) ? before.at(stage) : 0));
  }
  std::printf("\n");
}

void Rescan(const std::string& work, const benchsupport::LibraryShape& shape) {
  const int files = shape.videos;
  std::printf("-- rescan of %d indexed, unchanged files of %d segments and %d shots (one in ten with a filler segment)\n",
              files, shape.segments, shape.shots);
  // Built once and kept: a realistic catalogue takes a while to write.
  const std::string folder = Sprintf("%s/rescan-%dx%dx%d", work, files, shape.segments, shape.shots);
  if (!fs::exists(db::IndexDBPath(folder) + ".built")) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    benchsupport::BuildLibrary(folder, shape);
    Must(WriteFile(db::IndexDBPath(folder) + ".built", ""), "mark");
  }
  auto text = std::make_shared<indexer::testing::FakeEmbedder>(benchsupport::kLibraryTextModel);
  auto pictures = std::make_shared<indexer::testing::FakeVisual>(benchsupport::kLibraryPictureModel);

  // The floor: what any rescan must do per file, in the same run: list the
  // folder, lstat each file and look its path up.
  auto floor = [&] {
    auto conn = Must(sqlite::Connection::Open(db::IndexDBPath(folder)), "raw connection");
    auto st = Must(conn.Prepare("SELECT video_id FROM video_paths WHERE filepath = ?"), "prepare");
    const auto start = Clock::now();
    const std::vector<scan::File> listed = Must(scan::Walk(folder), "walk");
    int found = 0;
    for (const scan::File& f : listed) {
      struct stat s {};
      ::lstat(f.Path.c_str(), &s);
      st.Reset();
      Must(st.Bind(1, std::string_view(f.Path)), "bind");
      auto row = st.Step();
      found += row && *row ? 1 : 0;
    }
    if (found != files) Die("the floor found too few rows");
    return Seconds(Clock::now() - start) / files;
  };

  // Once before the rounds, so that the first round finds the folder and
  // the catalogue in the page cache as the floor does, not on the disk.
  (void)floor();
  for (const int workers : {1, 2}) {
    config::Config cfg = indexer::testing::QuietConfig();
    cfg.IndexConcurrency = workers;
    auto ix = Must(indexer::New(folder, cfg, {},
                                {.ASR = std::make_shared<indexer::testing::FakeASR>(), .Embedder = text,
                                 .Clip = pictures}),
                   "indexer");
    // The first run of a fresh handle reads the catalogue's tallies; the
    // later ones, as a service's rescans, find them kept.
    double first = 0, best = 1e9;
    for (int round = 0; round < 4; ++round) {
      const auto start = Clock::now();
      indexer::RunResult run = ix->Run(Context::Background());
      const double took = Seconds(Clock::now() - start);
      if (!run.report || run.report->Skipped != files) Die("the rescan did not skip every file");
      if (round == 0) {
        first = took / files;
      } else {
        best = std::min(best, took / files);
      }
    }
    Must(ix->Close(), "close");
    double base = 1e9;
    for (int round = 0; round < 3; ++round) base = std::min(base, floor());
    std::printf("%d worker%s: first %6.1f us per file (%.2fx), then %6.1f us; walk + lstat + indexed SELECT %5.1f us; "
                "ratio %.2fx (goal <= 3x)\n",
                workers, workers == 1 ? " " : "s", first * 1e6, first / base, best * 1e6, base * 1e6, best / base);
  }
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  int videos = 50;
  tavik::benchsupport::LibraryShape shape;
  double seconds = 20;
  std::string text_model = "tiny";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      videos = 5;
      shape.videos = 1000;
    } else if (std::strcmp(argv[i], "--videos") == 0 && i + 1 < argc) {
      videos = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
      shape.videos = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--segments") == 0 && i + 1 < argc) {
      shape.segments = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--shots") == 0 && i + 1 < argc) {
      shape.shots = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--text-model") == 0 && i + 1 < argc) {
      text_model = argv[++i];
    }
  }
  const char* cache = getenv("TAVIK_BENCH_CACHE");
  const std::string work =
      cache && *cache ? std::string(cache) + "/indexer" : tavik::SystemTempDir() + "/tavik-bench-indexer";
  std::filesystem::create_directories(work);
  if (videos > 0) tavik::EndToEnd(work, videos, seconds, text_model);
  if (shape.videos > 0) tavik::Rescan(work, shape);
  return 0;
}
