// The folder run: every listed video file through the stages, a bounded
// number at once, each content at most once at a time.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "config/paths.h"
#include "indexer/indexer.h"
#include "indexer/internal/completed_set.h"
#include "scan/scan.h"

namespace tavik::indexer {

namespace {

// Whether `dir` holds ".tavik" and nothing else.
bool OnlyDataDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool data = false, other = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    (name == ".tavik" ? data : other) = true;
  }
  ::closedir(d);
  return data && !other;
}

}  // namespace

void Indexer::RemoveShell() const {
  // A stage's media step makes its output directory as `mkdir -p` does, so
  // one under way when the folder went makes the folder again. Anything
  // besides that, or a catalogue, is somebody's: a folder restored meanwhile.
  struct stat st {};
  if (!OnlyDataDir(folder_) || ::stat(db::IndexDBPath(folder_).c_str(), &st) == 0) return;
  if (RemoveAll(folder_)) Log("  🧹 目录在索引中途被删除，已移除索引阶段留下的目录: %s", folder_);
}

RunResult Indexer::Run(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  if (!RootIsTheSame()) {
    return RunResult{.report = std::nullopt, .error = Error(Sprintf(kMsgFolderMissing, folder_))};
  }
  // The canonical root: the scan neither follows a root that is a link nor
  // resolves one, and stored paths must match those IndexFile stores.
  auto files = scan::Walk(config::ResolvePath(folder_));
  if (!files) return RunResult{.report = std::nullopt, .error = files.error()};

  // Without Force most files of a rescan are unchanged: their skips read
  // one snapshot instead of the catalogue. A snapshot that cannot be read
  // only costs the per-file queries.
  std::optional<RunSnapshot> snapshot;
  if (!opts_.Force) {
    auto paths = d_->PathStates();
    // The tallies read every segment and shot row; only the backfill tests
    // of an engine ask for them.
    const bool engines = e_.embedder || e_.clipper || audioEngine();
    auto totals = !paths    ? Result<db::ContentCountsByVideo>(Fail(paths.error()))
                  : engines ? d_->ContentCounts()
                            : Result<db::ContentCountsByVideo>(db::ContentCountsByVideo{});
    if (paths && totals) {
      snapshot.emplace();
      snapshot->paths = std::move(*paths);
      snapshot->totals = std::move(*totals);
      // Each engine's model once: a unified engine serves under one name.
      std::vector<std::string> models;
      if (e_.embedder) models.push_back(e_.embedder->Name());
      if (e_.clipper) models.push_back(e_.clipper->Name());
      if (audioEngine()) models.push_back(e_.mm->Name());
      for (const std::string& model : models) {
        if (snapshot->vectors.contains(model)) continue;
        if (auto counts = vecs_->EmbeddingCountsByVideo(model)) snapshot->vectors.emplace(model, std::move(*counts));
      }
    }
  }

  Report report;
  report.Total = static_cast<int>(files->size());
  internal::completedSet completed;
  std::mutex report_mu;  // guards report

  // A fixed set of workers takes the files in walk order: the same bound
  // on files in progress as a worker per file, without a thread start for
  // each of the many files a rescan finds unchanged.
  std::atomic<size_t> next{0};
  // Set once the folder's root went or was replaced: no file starts after.
  std::atomic<bool> gone{false};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < files->size(); i = next.fetch_add(1)) {
      if (ctx.Done() || gone) return;
      if (!RootIsTheSame()) {
        gone = true;
        return;
      }
      FileReport r = indexFileWithCompleted(ctx, (*files)[i].Path, &completed,
                                            snapshot ? &*snapshot : nullptr);
      std::lock_guard lock(report_mu);
      if (r.Status == kStatusDone) {
        ++report.Done;
      } else if (r.Status == kStatusSkipped) {
        ++report.Skipped;
      } else {
        ++report.Failed;
      }
      report.Files.push_back(std::move(r));
    }
  };
  {
    const size_t n = std::min(files->size(), static_cast<size_t>(std::max(1, index_concurrency_)));
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
  }  // joins every worker

  std::sort(report.Files.begin(), report.Files.end(),
            [](const FileReport& a, const FileReport& b) { return a.Path < b.Path; });
  report.Elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  // The last files leave no later file to look before.
  if (gone || !RootIsTheSame()) {
    RemoveShell();
    return RunResult{.report = std::move(report), .error = Error(Sprintf(kMsgFolderMissing, folder_))};
  }
  return RunResult{.report = std::move(report), .error = ctx.Err()};
}

}  // namespace tavik::indexer
