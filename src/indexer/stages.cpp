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

void observe(std::string_view stage, Clock::time_point start) {
  obs::indexStageSeconds()->Since(start, {"stage", stage});
}

void countFailure(std::string_view dep) { obs::externalFailuresTotal()->Inc({"dep", dep}); }

struct FileFacts {
  int64_t size = 0;
  int64_t mtime = 0;
};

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

FileReport Indexer::indexFileWithCompleted(const Context& ctx, const std::string& path,
                                           internal::completedSet* completed,
                                           const RunSnapshot* snapshot) {
  // The outcome the scope guards below see; every return sets it first.
  std::string_view outcome = kStatusFailed;
  internal::ScopeExit count([&] { obs::indexFilesTotal()->Inc({"status", outcome}); });
  const std::string base = path::Base(path);
  std::optional<std::string> known_id;  // once the content's row is written
  auto fail = [&](const Error& err) -> FileReport {
    outcome = kStatusFailed;
    if (known_id) (void)d_->SetVideoStatus(*known_id, db::kVideoFailed, err.message());
    Log("  ❌ %s: %v", base, err);
    return FileReport{.Path = path, .Status = std::string(outcome), .Err = err.message()};
  };
  auto skip = [&](std::string_view format) -> FileReport {
    Log(format, base);
    outcome = kStatusSkipped;
    return FileReport{.Path = path, .Status = std::string(outcome), .Err = ""};
  };

  ResumeFacts facts{
      .force = opts_.Force,
      .describer = e_.vlm != nullptr && e_.vlm->Enabled(),
      .text_engine = e_.embedder != nullptr,
      .visual_engine = e_.clipper != nullptr,
      .audio_engine = audioEngine(),
  };

  auto file = statFile(path);
  if (!file) return fail(file.error());

  std::optional<db::Video> prev;
  if (!opts_.Force) {
    // The run's snapshot decides the skip only; what follows reads afresh.
    std::optional<db::PathState> read_state;
    const db::PathState* v = nullptr;
    if (snapshot != nullptr) {
      if (auto it = snapshot->paths.find(path); it != snapshot->paths.end()) v = &it->second;
    } else if (auto read = d_->GetVideoByPath(path)) {
      prev = std::move(*read);
      v = &read_state.emplace(db::PathState{.VideoID = prev->ID,
                                            .Status = prev->Status,
                                            .SizeBytes = prev->SizeBytes,
                                            .Mtime = prev->Mtime,
                                            .Duration = prev->Duration});
    }
    if (v != nullptr) {
      facts.path_known = true;
      facts.status_done = v->Status == db::kVideoDone;
      facts.unchanged = v->SizeBytes == file->size && v->Mtime == file->mtime;
      if (facts.status_done && facts.unchanged) {
        facts.backfill_needed = needsAnyBackfill(v->VideoID, v->Duration, snapshot);
      }
      if (Decide(Work::kFastSkip, facts)) return skip("  %s（未变化，已索引）");
    }
  }

  Point("stage:hash");
  auto started = Clock::now();
  auto hash = db::HashFile(ctx, path);
  observe("hash", started);
  if (!hash) return fail(hash.error());
  const std::string& id = *hash;

  auto claim = internal::claimContent(completed, id, ctx);
  if (!claim) return fail(claim.error());
  internal::ScopeExit release(
      [&] { claim->Release(completed != nullptr && outcome == kStatusDone); });

  std::optional<db::Video> content;
  if (auto c = d_->GetVideo(id)) {
    content = *c;
  } else if (!Is(c.error(), db::ErrNotFound)) {
    return fail(c.error());
  }
  if (!prev) {
    if (auto v = d_->GetVideoByPath(path)) {
      prev = *v;
    } else if (!Is(v.error(), db::ErrNotFound)) {
      return fail(v.error());
    }
  }

  // The path held another content before: once this write takes the path
  // away, that content may have lost its last path.
  const bool content_changed = prev && prev->ID != id;
  std::vector<db::Shot> old_shots;
  if (content_changed) {
    auto s = d_->ShotsOf(prev->ID);
    if (!s) return fail(s.error());
    old_shots = std::move(*s);
    dropVectorsOfLastPath(prev->ID, path);
  }
  bool old_cleaned = false;
  auto cleanupOld = [&] {
    if (!content_changed || old_cleaned) return;
    auto gone = d_->GetVideo(prev->ID);
    if (gone || !Is(gone.error(), db::ErrNotFound)) return;
    old_cleaned = true;
    // The vector store keeps its own copy (the sqlite-vec engine's file),
    // which the catalogue's deletion of the video does not reach.
    (void)vecs_->DeleteEmbeddingsByVideo(prev->ID);
    if (auto r = internal::cleanupContentFrames(*d_, folder_, prev->ID, old_shots); !r) {
      Log("清理旧帧失败: %v", r.error());
    }
  };

  facts.completed_in_run = internal::has(completed, id);
  const bool forced = facts.forced();

  db::Video rec;
  rec.ID = id;
  rec.Filepath = path;
  rec.Filename = base;
  rec.SizeBytes = file->size;
  rec.Mtime = file->mtime;
  rec.Status = std::string(db::kVideoPending);

  if (content) {
    if (auto r = d_->LinkVideoPath(rec); !r) return fail(r.error());
    cleanupOld();
    facts.content_known = true;
    facts.status_done = content->Status == db::kVideoDone;
    facts.backfill_needed = !forced && facts.status_done && !facts.completed_in_run &&
                            needsAnyBackfill(id, content->Duration);
    if (Decide(Work::kSameContentSkip, facts)) return skip("  %s（相同内容，已索引）");
    rec.Status = content->Status;
  }

  Point("stage:probe");
  started = Clock::now();
  media::ProbeReply probe = media_.Probe(path, ctx);
  observe("probe", started);
  rec.Duration = probe.result.DurationSec;
  rec.Width = probe.result.Width;
  rec.Height = probe.result.Height;
  auto meta = media::ToJSON(probe.result);
  rec.Meta = meta ? *meta : "{}";
  if (probe.error) {
    rec.Status = std::string(db::kVideoFailed);
    rec.Err = probe.error->message();
  }
  if (auto r = d_->UpsertVideo(rec); !r) return fail(r.error());
  cleanupOld();
  known_id = id;
  if (probe.error) return fail(*probe.error);

  if (auto r = d_->SetVideoStatus(id, rec.Status, ""); !r) return fail(r.error());
  auto stored_segments = d_->SegmentsOf(id);
  if (!stored_segments) return fail(stored_segments.error());
  std::vector<db::Segment> segments = std::move(*stored_segments);
  facts.has_audio = probe.result.HasAudio;
  facts.segments_stored = !segments.empty();

  if (facts.has_audio) {
    if (Decide(Work::kTranscribe, facts)) {
      Point("stage:transcribe");
      started = Clock::now();
      auto fresh = transcribe(ctx, path, id);
      observe("transcribe", started);
      if (!fresh) {
        countFailure("asr");
        return fail(fresh.error());
      }
      segments = std::move(*fresh);
      if (auto r = d_->SetVideoStatus(id, db::kVideoTranscribed, ""); !r) return fail(r.error());
    }
    Log("  🎙  %s: %d 段转写", base, segments.size());
  } else {
    if (Decide(Work::kClearTranscript, facts)) {
      // Vectors before the rows they belong to: a vector left behind a
      // deleted segment would come up in searches as a hit with no text.
      (void)vecs_->DeleteEmbeddingsByKind(id, db::kKindSegment);
      if (auto r = d_->ReplaceSegments(id, {}); !r) return fail(r.error());
      segments.clear();
      Point("transcript:cleared");
    }
    if (auto r = d_->SetVideoStatus(id, db::kVideoTranscribed, ""); !r) return fail(r.error());
    Log("  🎙  %s: 无音轨，跳过转写", base);
  }

  if (auto err = ctx.Err()) return fail(*err);
  auto stored_shots = d_->ShotsOf(id);
  if (!stored_shots) return fail(stored_shots.error());
  std::vector<db::Shot> shots = std::move(*stored_shots);
  facts.shots_stored = !shots.empty();
  // Frames sampled for the grids wait for the picture stage of this pass
  // only; whatever it leaves is of no use afterwards.
  internal::ScopeExit drop_frames([&] {
    if (auto left = takeFrames(id)) (void)RemoveAll(left->dir);
  });
  if (Decide(Work::kBuildShots, facts)) {
    Point("stage:shots");
    started = Clock::now();
    auto built = buildShots(ctx, path, id, rec.Duration);
    observe("shots", started);
    if (!built) {
      countFailure("ffmpeg");
      return fail(built.error());
    }
    shots = std::move(*built);
  }

  if (auto err = ctx.Err()) return fail(*err);
  if (Decide(Work::kDescribe, facts)) {
    if (auto r = d_->SetVideoStatus(id, db::kVideoAnalyzing, ""); !r) return fail(r.error());
    Point("stage:vlm");
    started = Clock::now();
    auto described = describeShots(ctx, shots);
    if (!described) return fail(described.error());
    observe("vlm", started);
    Log("  🖼  %s: %d/%d 段画面已描述", base, *described, shots.size());
  }

  if (Decide(Work::kEmbedText, facts)) {
    if (auto err = ctx.Err()) return fail(*err);
    Point("stage:embed");
    started = Clock::now();
    auto n = embedVideo(ctx, id, segments, shots);
    observe("embed", started);
    if (!n) {
      countFailure("embed");
      Log("  ⚠️  语义搜索数据生成失败(%s): %v", base, n.error());
    } else if (*n > 0) {
      Log("  🧲 %s: 新增 %d 条语义数据（模型 %s）", base, *n, e_.embedder->Name());
    }
  }

  if (Decide(Work::kEmbedVisual, facts)) {
    if (auto err = ctx.Err()) return fail(*err);
    Point("stage:clip");
    started = Clock::now();
    auto n = embedVisual(ctx, path, id, rec.Duration, shots);
    observe("clip", started);
    if (!n) {
      countFailure("clip");
      Log("  ⚠️  以图搜图数据生成失败(%s): %v", base, n.error());
    } else if (*n > 0) {
      Log("  🖼  %s: 新增 %d 条画面数据（模型 %s）", base, *n, e_.clipper->Name());
    }
  }

  if (Decide(Work::kEmbedAudio, facts)) {
    if (auto err = ctx.Err()) return fail(*err);
    Point("stage:audio");
    started = Clock::now();
    auto n = embedAudio(ctx, path, id, shots);
    observe("audio", started);
    if (!n) {
      countFailure("audio_embed");
      Log("  ⚠️  分镜音频数据生成失败(%s): %v", base, n.error());
    } else if (*n > 0) {
      Log("  🎵 %s: 新增 %d 条分镜音频数据（模型 %s）", base, *n, e_.mm->Name());
    }
  }

  Point("stage:done");
  if (auto r = d_->SetVideoStatus(id, db::kVideoDone, ""); !r) return fail(r.error());
  Log("  ✅ %s（%.0fs，%d 段转写，%d 网格）", base, rec.Duration, segments.size(), shots.size());
  if (opts_.OnVideoDone) opts_.OnVideoDone(id, base);
  outcome = kStatusDone;
  return FileReport{.Path = path, .Status = std::string(outcome), .Err = ""};
}

Result<std::vector<db::Segment>> Indexer::transcribe(const Context& ctx, const std::string& path,
                                                     const std::string& video_id) {
  // Made for this stage and removed with everything in it when it ends.
  Result<TempDir> dir = TempDir::Make(DataDir(), "tmp-");
  if (!dir) return Fail(dir.error());
  const std::string wav = dir->Join("audio.wav");
  if (auto r = media_.ExtractAudio(path, wav, ctx); !r) {
    if (!Is(r.error(), media::ErrNoAudio)) return Fail(r.error());
    (void)vecs_->DeleteEmbeddingsByKind(video_id, db::kKindSegment);
    if (auto cleared = d_->ReplaceSegments(video_id, {}); !cleared) return Fail(cleared.error());
    return std::vector<db::Segment>{};
  }
  if (auto err = ctx.Err()) return Fail(*err);
  auto pieces = asr::TranscribeContext(*e_.asr, wav, ctx);
  if (!pieces) return Fail(pieces.error());
  std::vector<db::Segment> segments;
  segments.reserve(pieces->size());
  for (const asr::Segment& p : *pieces) {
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
