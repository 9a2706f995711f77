// The indexing pipeline of one watched folder: every video file becomes a
// catalogue row keyed by its content hash, with its transcript, shot grids
// and their descriptions, and the text, picture and sound vectors of the
// folder's vector store.
//
//   auto ix = indexer::New(folder, cfg, {.NoVLM = true, .Logf = logf}, {.Embedder = cached});
//   if (!ix) return Fail(ix.error());
//   indexer::RunResult run = (*ix)->Run(ctx);             // a whole folder
//   auto one = (*ix)->IndexFile("/videos/new.mp4", ctx);  // or one file
//   auto pruned = (*ix)->PruneDetails(ctx);               // after a rescan
//   (void)(*ix)->Close();
//
// An Indexer is built for one piece of work and closed after it. It owns
// the folder's catalogue handle and vector store, and the engines that New
// built itself from the settings; engines lent in Deps stay the caller's
// and must outlive the Indexer. A unified multimodal engine, lent or built,
// serves as the text and the picture engine as well.
//
// Every stage leaves its result in the catalogue or the vector store, so a
// file is resumed where an earlier pass stopped (resume_rules.h gives the
// rules), and a complete, unchanged file is skipped before it is read.
//
// Thread-safe: Run, IndexFile and PruneDetails may run on several threads
// at once; Close must come after all of them have returned.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "asr/backend.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "db/db.h"
#include "embedding/engine.h"
#include "indexer/internal/leftovers.h"
#include "media/media.h"
#include "vstore/store.h"

namespace tavik::config {
struct Config;
}

namespace tavik::indexer {

// The indexer's line printer.
using LogFn = FormatLogSink;
// Called with the video id and the file's base name once a video is "done".
using VideoDoneFn = std::function<void(const std::string& video_id, const std::string& file_name)>;
// Makes the local speech runtime and model ready before the first local
// transcription (downloading what is missing); shared with the doctor.
using PrepareASRFn = std::function<Result<void>(const config::Config& cfg, const Context& ctx)>;

inline constexpr std::string_view kStatusDone = "done";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr std::string_view kLevelFrame = "frame";
inline constexpr std::string_view kLevelGrid = "grid";

// What a run reports of a folder whose root went, or is another directory
// than the one it started in (the service's own text for a missing folder).
inline constexpr std::string_view kMsgFolderMissing = "目录不存在: %s";

// A directory's identity: another directory at the same path (the folder
// deleted and made again, its disk unmounted or mounted again) has another.
struct RootID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const RootID&) const = default;
};

struct Options {
  double Interval = 0;      // seconds between sampled frames; not above 0: 2
  int GridCols = 0;         // not above 0: 4
  int GridRows = 0;         // not above 0: 5
  std::string VisualLevel{};  // exactly "frame": per-frame picture vectors; anything else "grid"
  bool Force = false;       // rebuild transcript and shots of every content once per run
  bool NoVLM = false;       // no grid describer: shots keep empty descriptions
  bool MultimodalAudio = false;  // shot audio vectors; OR-ed with the setting
  // Both are called from the file workers, several at once: they must be
  // thread-safe.
  LogFn Logf{};               // absent: lines are dropped
  VideoDoneFn OnVideoDone{};  // may stay absent
  // Open the folder's catalogue only when it is already there, for the
  // rescans and prunes of a folder that may be unmounted: New then fails
  // (not-exist) instead of leaving an empty catalogue on a bare mount point.
  bool ExistingCatalogue = false;
  // The folder's root as the caller knows it (the directory its catalogue
  // belongs to): New fails with kMsgFolderMissing, making nothing, when
  // another directory stands at the path, as it does when none does.
  std::optional<RootID> Root{};
};

// The grid describer: the vision-language client, or a stand-in.
class Describer {
 public:
  virtual ~Describer() = default;
  // The description of the grid image at `grid_path`, covering `start` to
  // `end` seconds of the video. Thread-safe.
  [[nodiscard]] virtual Result<std::string> DescribeGrid(const std::string& grid_path, double start,
                                                         double end, const Context& ctx) const = 0;
  // False when nothing is configured; the describe stage is then skipped.
  virtual bool Enabled() const = 0;
};

// Engines lent by the caller (the service's engine cache), never closed by
// the Indexer. Any may be absent.
struct Deps {
  std::shared_ptr<asr::Backend> ASR{};
  std::shared_ptr<Describer> VLM{};
  std::shared_ptr<embedding::Embedder> Embedder{};
  std::shared_ptr<embedding::VisualEmbedder> Clip{};
  std::shared_ptr<embedding::MultimodalEmbedder> Multimodal{};
};

struct FileReport {
  std::string Path{};    // as listed (Run) or resolved (IndexFile)
  std::string Status{};  // kStatusDone, kStatusSkipped or kStatusFailed
  std::string Err{};     // empty unless failed
  bool operator==(const FileReport&) const = default;
};

// Total counts the files listed; Done, Skipped and Failed only those
// processed, so a cancelled run has fewer processed than listed.
struct Report {
  int Total = 0;
  int Done = 0;
  int Skipped = 0;
  int Failed = 0;
  Duration Elapsed{0};
  std::vector<FileReport> Files{};  // by path, ascending bytes
};

struct RunResult {
  std::optional<Report> report;  // absent only when the folder could not be listed
  std::optional<Error> error;    // that listing failure, or the context's error
};

// IndexFile's answer: the report, and for a failed file an error whose
// message is the report's text (or the early refusal's).
struct FileResult {
  FileReport report;
  std::optional<Error> error;
};

struct PrunedItem {
  std::string Path{};     // the removed catalogue path
  std::string VideoID{};  // the video it was linked to
  bool operator==(const PrunedItem&) const = default;
};

struct PruneResult {
  std::vector<PrunedItem> items{};  // what was removed, also when an error stopped the work
  std::optional<Error> error{};
};

struct RemovedPath {
  bool removed = false;
  std::string video_id{};  // empty when the path was not in the catalogue
  // With `removed`, the clean-up after the catalogue rows went failed: the
  // path is out of the catalogue all the same.
  std::optional<Error> error{};
};

class Indexer;

namespace internal {
class completedSet;
struct EngineBuilders;

// The engines of one Indexer, and which of them it built itself. Those it
// built are closed by CloseCreated, and when the holder goes without one
// (a New that fails half-way must not keep hundreds of MB alive).
struct Engines {
  std::shared_ptr<asr::Backend> asr;
  std::shared_ptr<Describer> vlm;
  std::shared_ptr<embedding::Embedder> embedder;
  std::shared_ptr<embedding::VisualEmbedder> clipper;
  std::shared_ptr<embedding::MultimodalEmbedder> mm;
  bool created_embedder = false;
  bool created_clip = false;
  bool created_mm = false;

  Engines() = default;
  Engines(Engines&& other) noexcept;
  Engines& operator=(Engines&&) = delete;
  Engines(const Engines&) = delete;
  ~Engines();

  // The multimodal engine when built here, else the text and the picture
  // engine built here (the text one only when it can be closed); the first
  // failure. Afterwards nothing is left to close.
  [[nodiscard]] Result<void> CloseCreated();
};

[[nodiscard]] Result<std::unique_ptr<Indexer>> newIndexer(std::string_view folder,
                                                          const config::Config& cfg, Options opts,
                                                          Deps deps,
                                                          const EngineBuilders& builders);

// The identity of the directory at `dir` (links followed); none when there is none.
[[nodiscard]] std::optional<RootID> RootIDOf(const std::string& dir);
}  // namespace internal

class Indexer {
 public:
  ~Indexer();
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

  // Releases everything: stashed frame directories, the engines New built,
  // the vector store, the catalogue. Every step runs; the first failure is
  // returned. Calling it again does nothing.
  [[nodiscard]] Result<void> Close();

  const std::string& Folder() const { return folder_; }

  // Indexes every video file of the folder, at most the configured number
  // at once. Cancelling `ctx` starts no further file; files in progress end
  // "failed" at their next check. So does the folder's root going, or
  // another directory taking its place (looked at before each file): the
  // run then ends with kMsgFolderMissing, and a folder that its stages under
  // way made again, holding nothing but their ".tavik", is removed.
  [[nodiscard]] RunResult Run(const Context& ctx);

  // Indexes one file, given by any path that names it; the report carries
  // its canonical path (config::ResolvePath of its directory and its own
  // name: a link to a video stays recorded as the link).
  [[nodiscard]] FileResult IndexFile(std::string_view path, const Context& ctx);

  // Drops the catalogue paths whose files the folder no longer lists. An
  // empty listing removes nothing (an unmounted disk looks like that).
  [[nodiscard]] PruneResult PruneDetails(const Context& ctx);

  // The normalised options and the limits in force.
  const Options& OptionsForTesting() const { return opts_; }
  int VLMConcurrencyForTesting() const { return vlm_concurrency_; }
  int IndexConcurrencyForTesting() const { return index_concurrency_; }
  const internal::Engines& EnginesForTesting() const { return e_; }
  // Called with a point's name ("stage:probe", "shots:replaced", …) as the
  // pipeline passes it; for tests that stop a process there.
  void SetPointHookForTesting(std::function<void(std::string_view)> hook) {
    point_hook_ = std::move(hook);
  }

 private:
  friend Result<std::unique_ptr<Indexer>> internal::newIndexer(std::string_view,
                                                               const config::Config&, Options,
                                                               Deps,
                                                               const internal::EngineBuilders&);

  // Frames sampled by the shot stage at level "frame", waiting for the
  // picture stage.
  struct FrameWork {
    std::string dir;
    std::vector<std::string> paths;
  };

  Indexer(std::string folder, RootID root, Options opts, internal::Engines engines,
          std::unique_ptr<db::DB> catalogue, std::unique_ptr<vstore::Store> vecs,
          int vlm_concurrency, int index_concurrency, internal::FolderHold hold);

  // Whether the directory at the folder's path is still the one New found.
  bool RootIsTheSame() const { return internal::RootIDOf(folder_) == root_; }
  // Removes the folder when it holds ".tavik" and nothing else, without a
  // catalogue: what stages under way made of a folder that went.
  void RemoveShell() const;

  template <typename... Args>
  void Log(std::string_view format, const Args&... args) const {
    opts_.Logf(format, {FmtArg(args)...});
  }
  void Point(std::string_view name) const {
    if (point_hook_) point_hook_(name);
  }

  // What a folder run reads once, at its start, for the skips of its many
  // unchanged files, in place of a few queries per file. The paths are read
  // before the tallies and the tallies before the vectors, so a video "done"
  // in the first has its rows and its vectors counted in the later ones.
  struct RunSnapshot {
    std::unordered_map<std::string, db::PathState> paths;  // by path
    db::ContentCountsByVideo totals;                   // segment and shot rows per video
    // The vectors per engine model; a model whose counts could not be read
    // is absent and its videos are asked about one by one.
    std::map<std::string, db::EmbedCountsByVideo, std::less<>> vectors;
  };

  // The content tallies of one video that the backfill tests share, each
  // read at most once: the run's totals when there are any, else the
  // video's own counts.
  class Tallies {
   public:
    using Counts = std::map<db::EmbedKind, int64_t>;

    Tallies(const db::DB& d, const std::string& id, const RunSnapshot* run) : d_(d), id_(id), run_(run) {}
    const std::string& id() const { return id_; }
    // Upper bounds of the texts that need a vector, from the run's totals;
    // none without a snapshot.
    std::optional<std::pair<int64_t, int64_t>> TextBounds() const;
    std::optional<db::VideoContentCounts> Exact();
    std::optional<int64_t> Shots();
    // The video's vectors per kind under `model`: the run's counts while
    // `run_vectors` is set and the run has them, else the store's, read
    // afresh once per model; null when they cannot be read.
    const Counts* Stored(vstore::Store& store, const std::string& model);
    bool run_vectors = false;

   private:
    const db::DB& d_;
    const std::string& id_;
    const RunSnapshot* run_;
    bool read_ = false;
    std::optional<db::VideoContentCounts> exact_;
    std::map<std::string, Counts, std::less<>> fresh_;  // by model
  };

  // The per-file stages (stages.cpp): one function per row of the resume
  // table (resume_rules.h), each handed the pass so far. A report ends the
  // pass; none goes on to the next stage.
  FileReport indexFileWithCompleted(const Context& ctx, const std::string& path,
                                    internal::completedSet* completed,
                                    const RunSnapshot* snapshot = nullptr);
  struct FilePass;
  FileReport failFile(FilePass& p, const Error& err);
  FileReport skipFile(FilePass& p, std::string_view format);
  std::optional<FileReport> fastSkip(FilePass& p, const RunSnapshot* snapshot);
  // What the path and the content held before this pass.
  std::optional<FileReport> lookUpContent(FilePass& p);
  // Once the path's previous content has lost its last path: its vectors
  // and frames go too.
  void cleanupOldContent(FilePass& p);
  // Fills the row this pass writes; a content stored already gets the path
  // linked, and is skipped when it is done.
  std::optional<FileReport> sameContentSkip(FilePass& p);
  std::optional<FileReport> probeFile(FilePass& p);
  std::optional<FileReport> transcribeStage(FilePass& p);
  std::optional<FileReport> clearTranscriptStage(FilePass& p);
  std::optional<FileReport> buildShotsStage(FilePass& p);
  std::optional<FileReport> describeStage(FilePass& p);
  struct VectorStage;
  std::optional<FileReport> vectorStage(FilePass& p, const VectorStage& s,
                                        const std::function<Result<int>()>& embed,
                                        const std::function<std::string()>& model);
  std::optional<FileReport> embedTextStage(FilePass& p);
  std::optional<FileReport> embedVisualStage(FilePass& p);
  std::optional<FileReport> embedAudioStage(FilePass& p);
  FileReport finishFile(FilePass& p);
  [[nodiscard]] Result<std::vector<db::Segment>> transcribe(const Context& ctx,
                                                            const std::string& path,
                                                            const std::string& video_id);
  // Deletes, through the vector store, the vectors of `video_id` when
  // `path` is its last path, before a write takes the path away from it.
  void dropVectorsOfLastPath(const std::string& video_id, const std::string& path);

  // Shot grids and descriptions (shots.cpp).
  [[nodiscard]] Result<std::vector<db::Shot>> buildShots(const Context& ctx, const std::string& path,
                                                         const std::string& video_id,
                                                         double duration);
  // Describes the shots without a description; the number described, or
  // the failure that fails the file.
  [[nodiscard]] Result<int> describeShots(const Context& ctx, std::vector<db::Shot>& shots);

  // Embedding stages (embed_stages.cpp).
  bool needsEmbedBackfill(Tallies& t);
  bool needsVisualBackfill(Tallies& t, double duration);
  bool needsAudioBackfill(Tallies& t);
  bool needsAnyBackfill(const std::string& video_id, double duration,
                        const RunSnapshot* snapshot = nullptr);
  bool videoHasAudio(const std::string& video_id);
  [[nodiscard]] Result<int> embedVideo(const Context& ctx, const std::string& video_id,
                                       const std::vector<db::Segment>& segments,
                                       const std::vector<db::Shot>& shots);
  [[nodiscard]] Result<int> embedVisual(const Context& ctx, const std::string& path,
                                        const std::string& video_id, double duration,
                                        const std::vector<db::Shot>& shots);
  [[nodiscard]] Result<int> embedVisualFrames(const Context& ctx, const std::string& path,
                                              const std::string& video_id);
  [[nodiscard]] Result<int> embedVisualGrids(const Context& ctx, const std::string& video_id,
                                             const std::vector<db::Shot>& shots);
  [[nodiscard]] Result<int> embedAudio(const Context& ctx, const std::string& path,
                                       const std::string& video_id,
                                       const std::vector<db::Shot>& shots);

  void stashFrames(const std::string& video_id, FrameWork work);
  std::optional<FrameWork> takeFrames(const std::string& video_id);

  std::string DataDir() const;  // <folder>/.tavik
  // Makes `dir` and the levels above it below the folder, never the folder
  // itself, before a media stage fills it: a folder that went stays gone.
  [[nodiscard]] Result<void> makeStageDir(const std::string& dir) const;
  // A multimodal engine with shot audio on and a model for sound.
  bool audioEngine() const {
    return e_.mm != nullptr && opts_.MultimodalAudio && e_.mm->Embeds(embedding::Medium::kAudio);
  }

  const std::string folder_;
  const RootID root_;  // the folder's root when New found it
  Options opts_;
  std::unique_ptr<db::DB> d_;
  media::Media media_;
  internal::Engines e_;
  std::unique_ptr<vstore::Store> vecs_;
  const int vlm_concurrency_;
  const int index_concurrency_;
  std::function<void(std::string_view)> point_hook_;  // set before any work starts
  bool closed_ = false;

  std::mutex frame_mu_;  // guards frame_work_
  std::map<std::string, FrameWork> frame_work_;
  // Marks the folder's temporary names as in use until Close.
  internal::FolderHold hold_;
};

// Builds the indexer of `folder` (New in the house's sense): the media
// tools must be available; engines come from `deps`, else from `cfg` (an
// engine that is not configured or cannot be built is left out and its
// stages skipped, except the speech engine, whose failure is "asr: %w");
// then the catalogue and the vector store open. `cfg` is only read.
[[nodiscard]] Result<std::unique_ptr<Indexer>> New(std::string_view folder, const config::Config& cfg,
                                                   Options opts = {}, Deps deps = {});

// Takes one file's path out of the folder's catalogue, and the video with
// it when it was the video's last path (its vectors, source file, anchor
// stills and grid directory too). Works on the folder's existing catalogue
// alone: a folder without one removes nothing and creates nothing. An
// error with `removed` false changed nothing; with `removed` true the
// path's row is gone and only what follows it failed (the grid directory),
// so the video id still names what went.
[[nodiscard]] RemovedPath RemoveByPathWithID(std::string_view folder, std::string_view path);

// RemoveByPathWithID for every catalogue path equal to `dir` or below it.
[[nodiscard]] PruneResult RemoveByDir(std::string_view folder, std::string_view dir);

// The canonical form of a file path: config::ResolvePath of its directory
// joined with its own last element, so a spelling through a linked
// directory names the same row while a linked file stays itself.
[[nodiscard]] std::string CanonicalFilePath(std::string_view path);

}  // namespace tavik::indexer
