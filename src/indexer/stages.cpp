// The per-file stages: content hash → catalogue identity → probe →
// transcription → shot grids → grid descriptions → text, picture and audio
// vectors → "done", each one resumable (resume_rules.h).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "db/file_hash.h"
#include "indexer/indexer.h"
#include "indexer/internal/completed_set.h"
#include "indexer/internal/frames_cleanup.h"
#include "indexer/internal/scoped.h"
#include "indexer/resume_rules.h"
#include "obs/metrics.h"

namespace tavik::indexer {

namespace {

using Clock = std::chrono::steady_clock;

// Most stages call this before they look at the result, so failed runs are timed as well;
// describeStage calls it after its error check.
void observe(std::string_view stage, Clock::time_point start) {
  obs::indexStageSeconds()->Since(start, {"stage", stage});
}

// Adds one for a failed outside step. The name is the dependency's and may differ from the
// stage's.
void countFailure(std::string_view dep) { obs::externalFailuresTotal()->Inc({"dep", dep}); }

struct FileFacts {
  int64_t size = 0;
  int64_t mtime = 0;
};

// Follows links, so size and time are those of the target. The time is cut to whole seconds, the
// form that fastSkip compares with the stored row.
Result<FileFacts> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
  return FileFacts{.size = static_cast<int64_t>(st.st_size), .mtime = static_cast<int64_t>(st.st_mtim.tv_sec)};
}

}  // namespace

void Indexer::dropVectorsOfLastPath(const std::string& video_id, const std::string& path) {
  auto paths = d_->ListVideoPaths();
  if (!paths) return;
  int linked = 0;
  bool holds_path = false;
  for (const db::Video& v : *paths) {
    if (v.ID != video_id) continue;
    ++linked;
    holds_path = holds_path || v.Filepath == path;
  }
  // Only the store's copy matters here (the catalogue drops its own rows
  // with the video); a failure leaves them to the clean-up after the write.
  if (linked == 1 && holds_path) (void)vecs_->DeleteEmbeddingsByVideo(video_id);
}

// What a pass over one file has learnt so far, handed from stage to stage.
struct Indexer::FilePass {
  FilePass(const Context& c, const std::string& p) : ctx(c), path(p), base(path::Base(p)) {}

  // Both references belong to the caller, so a FilePass must not outlive the call that made it.
  const Context& ctx;
  const std::string& path;
  const std::string base;
  // The outcome the scope guards of indexFileWithCompleted see; every
  // return sets it first.
  std::string_view outcome = kStatusFailed;
  std::optional<std::string> known_id;  // once the content's row is written
  // Filled in bit by bit: each Decide sees what the stages before it have found out, so a fact
  // must be set before the rule that reads it is asked.
  ResumeFacts facts;
  int64_t size = 0;   // of the file, as stat found it
  int64_t mtime = 0;
  std::optional<db::Video> prev;     // the path's row
  std::string id;                    // the content hash
  std::optional<db::Video> content;  // the row of this content
  // The path held another content before: once this write takes the path
  // away, that content may have lost its last path.
  bool content_changed = false;
  std::vector<db::Shot> old_shots;  // of that content
  // Set once the old content was found gone, so that the second call of cleanupOldContent does
  // nothing.
  bool old_cleaned = false;
  // The row to write: sameContentSkip fills in the path, size and status, probeFile the media
  // facts.
  db::Video rec;
  // The stored segments at first, replaced when the transcription runs.
  std::vector<db::Segment> segments;
  std::vector<db::Shot> shots;
};

// Runs the stages in order. A stage returns a report to end the pass, or nullopt to let the next
// one run. Both pointers may be null: without a snapshot the path's row is read from the
// catalogue, and without a completed set nothing is recorded as finished.
FileReport Indexer::indexFileWithCompleted(const Context& ctx, const std::string& path,
                                           internal::completedSet* completed,
                                           const RunSnapshot* snapshot) {
  FilePass p(ctx, path);
  // Declared ahead of the other guards and so run last; it reads the outcome when the pass ends,
  // not here.
  internal::ScopeExit count([&] { obs::indexFilesTotal()->Inc({"status", p.outcome}); });
  p.facts = ResumeFacts{
      .force = opts_.Force,
      .describer = e_.vlm != nullptr && e_.vlm->Enabled(),
      .text_engine = e_.embedder != nullptr,
      .visual_engine = e_.clipper != nullptr,
      .audio_engine = audioEngine(),
  };
  // Comes before the hash because a skip here saves reading the whole file.
  if (auto end = fastSkip(p, snapshot)) return std::move(*end);

  Point("stage:hash");
  auto started = Clock::now();
  auto hash = db::HashFile(ctx, path);
  observe("hash", started);
  if (!hash) return failFile(p, hash.error());
  p.id = *hash;

  // The claim on this content is held until the pass ends, across all the writes under its id.
  auto claim = internal::claimContent(completed, p.id, ctx);
  if (!claim) return failFile(p, claim.error());
  // The content is released as completed when this pass reached "done"; after a failure or a skip
  // it is released without that mark.
  internal::ScopeExit release(
      [&] { claim->Release(completed != nullptr && p.outcome == kStatusDone); });

  if (auto end = lookUpContent(p)) return std::move(*end);
  // Looked up after the claim, so a copy of the same content finished earlier in the run is seen.
  p.facts.completed_in_run = internal::has(completed, p.id);
  if (auto end = sameContentSkip(p)) return std::move(*end);
  if (auto end = probeFile(p)) return std::move(*end);
  // Whether there is a sound track is known from the probe, so this choice can't be made sooner.
  if (auto end = p.facts.has_audio ? transcribeStage(p) : clearTranscriptStage(p)) return std::move(*end);

  if (auto err = ctx.Err()) return failFile(p, *err);
  auto stored_shots = d_->ShotsOf(p.id);
  if (!stored_shots) return failFile(p, stored_shots.error());
  p.shots = std::move(*stored_shots);
  // Shots stored by an earlier pass let the table leave out the grid stage.
  p.facts.shots_stored = !p.shots.empty();
  // Frames sampled for the grids wait for the picture stage of this pass
  // only; whatever it leaves is of no use afterwards.
  internal::ScopeExit drop_frames([&] {
    if (auto left = takeFrames(p.id)) (void)RemoveAll(left->dir);
  });
  if (auto end = buildShotsStage(p)) return std::move(*end);
  if (auto err = ctx.Err()) return failFile(p, *err);
  if (auto end = describeStage(p)) return std::move(*end);
  if (auto end = embedTextStage(p)) return std::move(*end);
  if (auto end = embedVisualStage(p)) return std::move(*end);
  if (auto end = embedAudioStage(p)) return std::move(*end);
  return finishFile(p);
}

// Ends the pass as failed. Until probeFile has written the row, known_id is empty and the failure
// goes to the log and the report but to no row. A status that can't be stored is ignored, so that
// the first error is the one reported.
FileReport Indexer::failFile(FilePass& p, const Error& err) {
  p.outcome = kStatusFailed;
  if (p.known_id) (void)d_->SetVideoStatus(*p.known_id, db::kVideoFailed, err.message());
  Log("  ❌ %s: %v", p.base, err);
  return FileReport{.Path = p.path, .Status = std::string(p.outcome), .Err = err.message()};
}

// The format gets the base name as its one argument.
FileReport Indexer::skipFile(FilePass& p, std::string_view format) {
  Log(format, p.base);
  p.outcome = kStatusSkipped;
  return FileReport{.Path = p.path, .Status = std::string(p.outcome), .Err = ""};
}

// Decides from size, time and status whether the file can be skipped unread. nullopt means that
// the pass goes on.
std::optional<FileReport> Indexer::fastSkip(FilePass& p, const RunSnapshot* snapshot) {
  auto file = statFile(p.path);
  if (!file) return failFile(p, file.error());
  p.size = file->size;
  p.mtime = file->mtime;
  // Size and time are already kept in p by now, since a forced pass writes them to the row as
  // well.
  if (opts_.Force) return std::nullopt;
  // The run's snapshot decides the skip only; what follows reads afresh.
  std::optional<db::PathState> read_state;
  // Points into the snapshot or into read_state, which is declared outside the branches so that it
  // lives as long as this pointer is used.
  const db::PathState* v = nullptr;
  if (snapshot != nullptr) {
    if (auto it = snapshot->paths.find(p.path); it != snapshot->paths.end()) v = &it->second;
  } else if (auto read = d_->GetVideoByPath(p.path)) {
    p.prev = std::move(*read);
    v = &read_state.emplace(db::PathState{.VideoID = p.prev->ID,
                                          .Status = p.prev->Status,
                                          .SizeBytes = p.prev->SizeBytes,
                                          .Mtime = p.prev->Mtime,
                                          .Duration = p.prev->Duration});
  }
  // No row, or a read that failed: the pass goes on, and lookUpContent repeats the read and
  // reports a real error.
  if (v == nullptr) return std::nullopt;
  p.facts.path_known = true;
  p.facts.status_done = v->Status == db::kVideoDone;
  p.facts.unchanged = v->SizeBytes == file->size && v->Mtime == file->mtime;
  // Asked just when nothing else stands in the way of the skip, which saves the vector check for
  // files that must be processed anyway.
  if (p.facts.status_done && p.facts.unchanged) {
    p.facts.backfill_needed = needsAnyBackfill(v->VideoID, v->Duration, snapshot);
  }
  if (Decide(Work::kFastSkip, p.facts)) return skipFile(p, "  %s（未变化，已索引）");
  return std::nullopt;
}

// Finds the row of this content and the row of this path, which may be two different videos. Not
// found is normal for a new file; another error ends the pass.
std::optional<FileReport> Indexer::lookUpContent(FilePass& p) {
  if (auto c = d_->GetVideo(p.id)) {
    p.content = *c;
  } else if (!Is(c.error(), db::ErrNotFound)) {
    return failFile(p, c.error());
  }
  // Still empty after a forced pass or a run with a snapshot, where fastSkip doesn't read the full
  // row.
  if (!p.prev) {
    if (auto v = d_->GetVideoByPath(p.path)) {
      p.prev = *v;
    } else if (!Is(v.error(), db::ErrNotFound)) {
      return failFile(p, v.error());
    }
  }
  p.content_changed = p.prev && p.prev->ID != p.id;
  if (p.content_changed) {
    // Read now because these rows can vanish with the old video once the path is taken away, and
    // the clean-up needs the grid names in them.
    auto s = d_->ShotsOf(p.prev->ID);
    if (!s) return failFile(p, s.error());
    p.old_shots = std::move(*s);
    dropVectorsOfLastPath(p.prev->ID, p.path);
  }
  return std::nullopt;
}

// Called after both writes that can take the path from its old content. It acts once the old row
// is really gone; if another path still holds it or the lookup fails, it returns without setting
// old_cleaned, so the next call tries again.
void Indexer::cleanupOldContent(FilePass& p) {
  if (!p.content_changed || p.old_cleaned) return;
  auto gone = d_->GetVideo(p.prev->ID);
  if (gone || !Is(gone.error(), db::ErrNotFound)) return;
  p.old_cleaned = true;
  // The vector store keeps its own copy (the sqlite-vec engine's file),
  // which the catalogue's deletion of the video does not reach.
  (void)vecs_->DeleteEmbeddingsByVideo(p.prev->ID);
  // Leftover pictures are logged and don't fail the file being indexed.
  if (auto r = internal::cleanupContentFrames(*d_, folder_, p.prev->ID, p.old_shots); !r) {
    Log("清理旧帧失败: %v", r.error());
  }
}

// Links the path to a content the catalogue already has and skips the file if that content is
// complete. The record is filled in before the check for known content, because probeFile writes
// it for new content too.
std::optional<FileReport> Indexer::sameContentSkip(FilePass& p) {
  const bool forced = p.facts.forced();
  db::Video& rec = p.rec;
  rec.ID = p.id;
  rec.Filepath = p.path;
  rec.Filename = p.base;
  rec.SizeBytes = p.size;
  rec.Mtime = p.mtime;
  rec.Status = std::string(db::kVideoPending);
  if (!p.content) return std::nullopt;

  if (auto r = d_->LinkVideoPath(rec); !r) return failFile(p, r.error());
  cleanupOldContent(p);
  p.facts.content_known = true;
  // Replaces what fastSkip set from the path's row: from here on the status of the content counts.
  p.facts.status_done = p.content->Status == db::kVideoDone;
  // Content completed earlier in this run isn't checked for missing vectors, so a second copy
  // doesn't repeat the work for vectors an engine has just failed to make.
  p.facts.backfill_needed = !forced && p.facts.status_done && !p.facts.completed_in_run &&
                            needsAnyBackfill(p.id, p.content->Duration);
  if (Decide(Work::kSameContentSkip, p.facts)) return skipFile(p, "  %s（相同内容，已索引）");
  // Keeps the status the content had reached, which the write in probeFile would otherwise set
  // back to pending.
  rec.Status = p.content->Status;
  return std::nullopt;
}

// Writes the row whether or not the probe worked, so a file that can't be read as a video still
// appears in the catalogue, marked failed with its error.
std::optional<FileReport> Indexer::probeFile(FilePass& p) {
  db::Video& rec = p.rec;
  Point("stage:probe");
  const auto started = Clock::now();
  media::ProbeReply probe = media_.Probe(p.path, p.ctx);
  observe("probe", started);
  rec.Duration = probe.result.DurationSec;
  rec.Width = probe.result.Width;
  rec.Height = probe.result.Height;
  auto meta = media::ToJSON(probe.result);
  // Falls back to an empty JSON object so that the column still holds valid JSON.
  rec.Meta = meta ? *meta : "{}";
  if (probe.error) {
    rec.Status = std::string(db::kVideoFailed);
    rec.Err = probe.error->message();
  }
  if (auto r = d_->UpsertVideo(rec); !r) return failFile(p, r.error());
  cleanupOldContent(p);
  // Set after the row exists, so that failFile can store the error from here on, starting with the
  // probe's own.
  p.known_id = p.id;
  if (probe.error) return failFile(p, *probe.error);

  if (auto r = d_->SetVideoStatus(p.id, rec.Status, ""); !r) return failFile(p, r.error());
  auto stored_segments = d_->SegmentsOf(p.id);
  if (!stored_segments) return failFile(p, stored_segments.error());
  p.segments = std::move(*stored_segments);
  p.facts.has_audio = probe.result.HasAudio;
  p.facts.segments_stored = !p.segments.empty();
  return std::nullopt;
}

// When the table says no, the segments loaded by probeFile stand and the log line counts those.
std::optional<FileReport> Indexer::transcribeStage(FilePass& p) {
  if (Decide(Work::kTranscribe, p.facts)) {
    Point("stage:transcribe");
    const auto started = Clock::now();
    auto fresh = transcribe(p.ctx, p.path, p.id);
    observe("transcribe", started);
    if (!fresh) {
      countFailure("asr");
      return failFile(p, fresh.error());
    }
    p.segments = std::move(*fresh);
    // Comes after transcribe has stored the segments, so the status doesn't claim a transcript
    // that isn't there.
    if (auto r = d_->SetVideoStatus(p.id, db::kVideoTranscribed, ""); !r) return failFile(p, r.error());
  }
  Log("  🎙  %s: %d 段转写", p.base, p.segments.size());
  return std::nullopt;
}

// For a file without a sound track. Old segments are cleared when the table asks for it, but the
// status moves on in either case.
std::optional<FileReport> Indexer::clearTranscriptStage(FilePass& p) {
  if (Decide(Work::kClearTranscript, p.facts)) {
    // Vectors before the rows they belong to: a vector left behind a
    // deleted segment would come up in searches as a hit with no text.
    (void)vecs_->DeleteEmbeddingsByKind(p.id, db::kKindSegment);
    if (auto r = d_->ReplaceSegments(p.id, {}); !r) return failFile(p, r.error());
    p.segments.clear();
    Point("transcript:cleared");
  }
  if (auto r = d_->SetVideoStatus(p.id, db::kVideoTranscribed, ""); !r) return failFile(p, r.error());
  Log("  🎙  %s: 无音轨，跳过转写", p.base);
  return std::nullopt;
}

std::optional<FileReport> Indexer::buildShotsStage(FilePass& p) {
  if (!Decide(Work::kBuildShots, p.facts)) return std::nullopt;
  Point("stage:shots");
  const auto started = Clock::now();
  auto built = buildShots(p.ctx, p.path, p.id, p.rec.Duration);
  observe("shots", started);
  if (!built) {
    // Counts as ffmpeg whatever made the grids fail, such as a frames directory that can't be
    // written.
    countFailure("ffmpeg");
    return failFile(p, built.error());
  }
  // Replaced on success alone; after a failure the pass ends with the stored shots still in p.
  p.shots = std::move(*built);
  return std::nullopt;
}

// A single description that fails lowers the count in the log, as in 0/1, and the pass goes on. An
// error from describeShots, such as a cancelled context, ends the file.
std::optional<FileReport> Indexer::describeStage(FilePass& p) {
  if (!Decide(Work::kDescribe, p.facts)) return std::nullopt;
  if (auto r = d_->SetVideoStatus(p.id, db::kVideoAnalyzing, ""); !r) return failFile(p, r.error());
  Point("stage:vlm");
  const auto started = Clock::now();
  auto described = describeShots(p.ctx, p.shots);
  if (!described) return failFile(p, described.error());
  observe("vlm", started);
  Log("  🖼  %s: %d/%d 段画面已描述", p.base, *described, p.shots.size());
  return std::nullopt;
}

// A vector stage's row: its resume-table work, its point and metric
// names, the dependency its failures count against, and its two log lines.
struct Indexer::VectorStage {
  // The rows below are filled in by position, so the order of these members matters.
  Work work;
  std::string_view point;
  std::string_view stage;
  std::string_view dep;
  std::string_view failed;  // base name, error
  std::string_view added;   // base name, count, model
};

// The vector stages fail the file only when the run is cancelled; an
// engine's failure is logged and leaves the vectors to the next pass.
std::optional<FileReport> Indexer::vectorStage(FilePass& p, const VectorStage& s,
                                               const std::function<Result<int>()>& embed,
                                               const std::function<std::string()>& model) {
  // Has to come first: the engine may be null when its stage is not wanted, and both callbacks use
  // it.
  if (!Decide(s.work, p.facts)) return std::nullopt;
  if (auto err = p.ctx.Err()) return failFile(p, *err);
  Point(s.point);
  const auto started = Clock::now();
  Result<int> n = embed();
  observe(s.stage, started);
  if (!n) {
    countFailure(s.dep);
    Log(s.failed, p.base, n.error());
  } else if (*n > 0) {
    Log(s.added, p.base, *n, model());
  }
  return std::nullopt;
}

// Takes the shots as well as the segments, because the descriptions are embedded as text; hence
// its place after describeStage.
std::optional<FileReport> Indexer::embedTextStage(FilePass& p) {
  static constexpr VectorStage kText{Work::kEmbedText, "stage:embed", "embed", "embed",
                                     "  ⚠️  语义搜索数据生成失败(%s): %v", "  🧲 %s: 新增 %d 条语义数据（模型 %s）"};
  return vectorStage(
      p, kText, [&] { return embedVideo(p.ctx, p.id, p.segments, p.shots); },
      [&] { return e_.embedder->Name(); });
}

std::optional<FileReport> Indexer::embedVisualStage(FilePass& p) {
  static constexpr VectorStage kVisual{Work::kEmbedVisual, "stage:clip", "clip", "clip",
                                       "  ⚠️  以图搜图数据生成失败(%s): %v", "  🖼  %s: 新增 %d 条画面数据（模型 %s）"};
  return vectorStage(
      p, kVisual, [&] { return embedVisual(p.ctx, p.path, p.id, p.rec.Duration, p.shots); },
      [&] { return e_.clipper->Name(); });
}

std::optional<FileReport> Indexer::embedAudioStage(FilePass& p) {
  // Failures count under "audio_embed" while the timer is called "audio"; the other two vector
  // stages use one name for both.
  static constexpr VectorStage kAudio{Work::kEmbedAudio, "stage:audio", "audio", "audio_embed",
                                      "  ⚠️  分镜音频数据生成失败(%s): %v",
                                      "  🎵 %s: 新增 %d 条分镜音频数据（模型 %s）"};
  return vectorStage(
      p, kAudio, [&] { return embedAudio(p.ctx, p.path, p.id, p.shots); }, [&] { return e_.mm->Name(); });
}

// Also reached when a vector stage has failed: the video is "done", and needsAnyBackfill brings it
// back for the missing vectors on a later pass.
FileReport Indexer::finishFile(FilePass& p) {
  Point("stage:done");
  if (auto r = d_->SetVideoStatus(p.id, db::kVideoDone, ""); !r) return failFile(p, r.error());
  Log("  ✅ %s（%.0fs，%d 段转写，%d 网格）", p.base, p.rec.Duration, p.segments.size(), p.shots.size());
  // Called once the status is stored, but while the pass still holds its claim on the content.
  if (opts_.OnVideoDone) opts_.OnVideoDone(p.id, p.base);
  p.outcome = kStatusDone;
  return FileReport{.Path = p.path, .Status = std::string(p.outcome), .Err = ""};
}

// Extracts the sound to a temporary file, transcribes it and replaces the stored segments. The old
// ones are touched after the engine has answered, so a failed transcription or a cancellation
// before that leaves them and their vectors in place.
Result<std::vector<db::Segment>> Indexer::transcribe(const Context& ctx, const std::string& path,
                                                     const std::string& video_id) {
  // Made for this stage and removed with everything in it when it ends.
  Result<TempDir> dir = TempDir::Make(DataDir(), "tmp-");
  if (!dir) return Fail(dir.error());
  const std::string wav = dir->Join("audio.wav");
  if (auto r = media_.ExtractAudio(path, wav, ctx); !r) {
    // The probe saw a sound track but the extraction found none: this gives an empty transcript
    // and not a failure.
    if (!Is(r.error(), media::ErrNoAudio)) return Fail(r.error());
    (void)vecs_->DeleteEmbeddingsByKind(video_id, db::kKindSegment);
    if (auto cleared = d_->ReplaceSegments(video_id, {}); !cleared) return Fail(cleared.error());
    return std::vector<db::Segment>{};
  }
  // Checked between the two slow steps, so a cancelled pass doesn't start the speech engine.
  if (auto err = ctx.Err()) return Fail(*err);
  auto pieces = asr::TranscribeContext(*e_.asr, wav, ctx);
  if (!pieces) return Fail(pieces.error());
  std::vector<db::Segment> segments;
  segments.reserve(pieces->size());
  for (const asr::Segment& p : *pieces) {
    // A piece that is blank after trimming is still stored, so the segments match the engine's
    // pieces one to one.
    segments.push_back(db::Segment{.VideoID = video_id,
                                   .Start = p.Start,
                                   .End = p.End,
                                   .Text = std::string(strings::TrimSpace(p.Text))});
  }
  // The old segments' vectors go first: their item ids name rows that the
  // replacement deletes.
  if (auto r = vecs_->DeleteEmbeddingsByKind(video_id, db::kKindSegment); !r) return Fail(r.error());
  Point("transcribe:vectors_dropped");
  if (auto r = d_->ReplaceSegments(video_id, segments); !r) return Fail(r.error());
  return segments;
}

}  // namespace tavik::indexer
