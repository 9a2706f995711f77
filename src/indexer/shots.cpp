// Shot grids and their descriptions.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "db/stored_path.h"
#include "indexer/indexer.h"
#include "indexer/internal/frames_cleanup.h"
#include "obs/metrics.h"

namespace tavik::indexer {

namespace {

constexpr size_t kDescriptionBatch = 16;

// One describe worker's answer for the shot at `idx` of the video's list.
struct vlmRes {
  size_t idx = 0;
  std::string desc;
  std::optional<Error> err;
};

}  // namespace

Result<std::vector<db::Shot>> Indexer::buildShots(const Context& ctx, const std::string& path,
                                                  const std::string& video_id, double duration) {
  auto old = d_->ShotsOf(video_id);
  if (!old) return Fail(old.error());
  const std::string frames_root = path::Join(DataDir(), "frames");
  const std::string grid_dir = path::Join(frames_root, video_id);
  // The new grids are made aside, in a stage directory that the next run's
  // sweep removes should this one be killed, and take the old ones' place
  // only once complete.
  Result<TempDir> stage = TempDir::Make(DataDir(), "tmp-");
  if (!stage) return Fail(stage.error());
  const std::string fresh = stage->Join("grids");
  std::vector<std::string> grids;
  if (opts_.VisualLevel == kLevelFrame) {
    const std::string frame_dir = path::Join({DataDir(), "tmp", "frames-" + video_id});
    if (auto made = makeStageDir(frame_dir); !made) return Fail(made.error());
    auto frames = media_.ExtractFrames(path, frame_dir, opts_.Interval, ctx);
    if (!frames) {
      (void)RemoveAll(frame_dir);
      return Fail(frames.error());
    }
    auto made = media::GridsFromFrames(*frames, fresh, opts_.GridCols, opts_.GridRows, opts_.Interval);
    if (!made) {
      (void)RemoveAll(frame_dir);
      return Fail(made.error());
    }
    grids = std::move(*made);
    stashFrames(video_id, FrameWork{.dir = frame_dir, .paths = std::move(*frames)});
  } else {
    auto made = media_.FrameGrids(path, fresh, opts_.GridCols, opts_.GridRows, opts_.Interval, ctx);
    if (!made) return Fail(made.error());
    grids = std::move(*made);
  }

  const std::vector<media::Range> ranges =
      media::GridRanges(duration, opts_.Interval, opts_.GridCols, opts_.GridRows);
  const std::string rel_dir = path::Join("frames", video_id);
  std::vector<db::Shot> shots;
  shots.reserve(grids.size());
  for (size_t i = 0; i < grids.size(); ++i) {
    db::Shot s;
    s.VideoID = video_id;
    s.GridImage = rel_dir + "/" + path::Base(grids[i]);
    if (i < ranges.size()) {
      s.Start = ranges[i].Start;
      s.End = ranges[i].End;
    }
    shots.push_back(std::move(s));
  }

  // Everything keyed by the old shots and frames goes before the shots
  // themselves: until then a search could still meet their vectors, and
  // the item ids would name rows that no longer exist.
  if (auto r = vecs_->DeleteEmbeddingsByKinds(
          video_id, {std::string(db::kKindShot), std::string(db::kKindGrid),
                     std::string(db::kKindFrame), std::string(db::kKindAudio)});
      !r) {
    return Fail(r.error());
  }
  if (auto r = d_->DeleteFramesByVideo(video_id); !r) return Fail(r.error());
  // The old shots go before their grids: the new grids keep the old names,
  // so from the exchange until the new rows are in an old row would name a
  // picture of the new set or one that is gone. A pass stopped in between
  // finds no shots and builds them again.
  if (auto r = d_->ReplaceShots(video_id, {}); !r) return Fail(r.error());
  Point("shots:cleared");
  if (auto made = makeStageDir(frames_root); !made) return Fail(made.error());
  if (auto r = ExchangeInto(fresh, grid_dir); !r) {
    return Fail(Errorf("替换网格目录 %s: %w", grid_dir, r.error()));
  }
  Point("shots:exchanged");
  if (auto r = d_->ReplaceShots(video_id, shots); !r) return Fail(r.error());
  Point("shots:replaced");
  // The old grids, now at the stage's name, go with it.
  *stage = TempDir();
  if (auto r = internal::cleanupContentFrames(*d_, folder_, video_id, *old); !r) {
    Log("清理旧帧失败: %v", r.error());
  }
  return shots;
}

Result<int> Indexer::describeShots(const Context& ctx, std::vector<db::Shot>& shots) {
  std::vector<size_t> pending;
  for (size_t i = 0; i < shots.size(); ++i) {
    if (shots[i].Description.empty()) pending.push_back(i);
  }
  int described = static_cast<int>(shots.size() - pending.size());
  if (pending.empty()) return described;

  // The job list is complete before any worker starts and the result list
  // has room for every answer, so no worker ever waits on the other side.
  std::atomic<size_t> next{0};
  std::mutex results_mu;  // guards results
  std::vector<vlmRes> results;
  results.reserve(pending.size());
  const Describer& describer = *e_.vlm;
  auto work = [&] {
    for (size_t j = next.fetch_add(1); j < pending.size(); j = next.fetch_add(1)) {
      const db::Shot& shot = shots[pending[j]];
      vlmRes res{.idx = pending[j], .desc = {}, .err = std::nullopt};
      if (auto err = ctx.Err()) {
        res.err = *err;
      } else if (auto grid = db::ResolveStoredPath(folder_, shot.GridImage); !grid) {
        res.err = grid.error();
      } else if (auto text = describer.DescribeGrid(*grid, shot.Start, shot.End, ctx); !text) {
        res.err = text.error();
      } else {
        res.desc = std::move(*text);
      }
      std::lock_guard lock(results_mu);
      results.push_back(std::move(res));
    }
  };
  const size_t limit = vlm_concurrency_ > 0 ? static_cast<size_t>(vlm_concurrency_) : 4;
  {
    std::vector<std::jthread> workers;
    const size_t n = std::min(pending.size(), limit);
    workers.reserve(n);
    for (size_t w = 0; w < n; ++w) workers.emplace_back(work);
  }

  std::vector<db::ShotDescUpdate> updates;
  for (vlmRes& r : results) {
    if (r.err) {
      if (auto err = ctx.Err()) return Fail(*err);
      obs::externalFailuresTotal()->Inc({"dep", "vlm"});
      Log("  ⚠️  画面描述失败(%s): %v", shots[r.idx].GridImage, *r.err);
      continue;
    }
    shots[r.idx].Description = r.desc;
    updates.push_back(db::ShotDescUpdate{.ID = shots[r.idx].ID, .Desc = std::move(r.desc)});
    ++described;
  }
  for (size_t at = 0; at < updates.size(); at += kDescriptionBatch) {
    const size_t n = std::min(kDescriptionBatch, updates.size() - at);
    if (auto r = d_->SetShotDescriptions(std::span(updates).subspan(at, n)); !r) return Fail(r.error());
    Point("vlm:batch_saved");
  }
  return described;
}

}  // namespace tavik::indexer
