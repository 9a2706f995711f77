/*
 * Finds the videos and shots that reuse the shots of one video, or of one chosen shot of it.
 * CompareShotVisual judges a single pair; ExecuteSimilar resolves the target, gathers the other
 * videos' shots, runs the pairs through it and folds the matches into a clip list and a per-video
 * tally. Both lists are ranked before they are cut to the limit, and the folders are checked to be
 * still open before an answer is given. HandleVideoSimilar turns a GET request into the arguments
 * of that search and writes its answer as JSON.
 */
#include "server/search/similar.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/text_case.h"
#include "httpx/httpx.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_resolution.h"
#include "server/search/searches.h"

namespace tavik::server {

// An equal still or equal cleaned action settles the pair at 1 before any threshold is looked at.
// Otherwise the score is the better of the picture and the text similarity, so one strong signal
// is enough and the two are not averaged.
std::pair<bool, double> CompareShotVisual(const CandidateShot& a, const CandidateShot& b, double w) {
  if (w <= 0) w = 0.8;
  if (!Comparable(a) || !Comparable(b)) return {false, 0};
  if (!a.GridImage.empty() && a.GridImage == b.GridImage) return {true, 1};
  // Actions under four characters are left out of both text tests, so two short ones match neither
  // by being equal nor by shared pairs.
  const bool texts = a.ActRunes >= 4 && b.ActRunes >= 4;
  if (texts && a.CleanAct == b.CleanAct) return {true, 1};
  double s = 0;
  if (a.HasVisual && b.HasVisual) {
    const int d = std::popcount(a.VisualHash ^ b.VisualHash);
    // w may be any positive number a client sent; far above 1 the bound is
    // beyond the int range, and no distance is within it anyway.
    const double raw = std::floor((1 - std::max(w, 0.9)) * 64 + 1e-9);
    // The picture bound never loosens below 0.9, whatever w is: at w = 0.8 it is floor(0.1 * 64) =
    // 6 differing bits, at 0.95 floor(3.2) = 3. The 1e-9 keeps a product that rounding left just
    // under a whole number from losing a bit. A bound of -1 admits no distance, not even 0.
    const int bound = raw < 0 ? -1 : static_cast<int>(raw);
    if (d <= bound) s = 1 - d / 64.0;
  }
  if (texts && !a.BigramAct.empty() && !b.BigramAct.empty()) {
    int64_t shared = 0;
    // A merge walk over both lists, which must be in ascending order; in an unsorted list shared
    // pairs would be stepped over and the score would come out too low.
    for (size_t i = 0, j = 0; i < a.BigramAct.size() && j < b.BigramAct.size();) {
      if (a.BigramAct[i] < b.BigramAct[j]) {
        ++i;
      } else if (b.BigramAct[j] < a.BigramAct[i]) {
        ++j;
      } else {
        ++shared, ++i, ++j;
      }
    }
    // Size of the union: lists of 450 and 451 pairs with 401 in common give 500, so a score of 401
    // / 500 = 0.802. It cannot be 0, as both lists hold something here.
    const auto un = static_cast<int64_t>(a.BigramAct.size() + b.BigramAct.size()) - shared;
    s = std::max(s, static_cast<double>(shared) / static_cast<double>(un));
  }
  // The threshold is applied to the exact score and rounding comes after, so the score returned
  // may lie slightly below w: 0.802 passes 0.801 and is returned as 0.8.
  if (s < w) return {false, 0};
  return {true, std::round(s * 100) / 100};
}

namespace {

constexpr int64_t kDefaultSimilarLimit = 10;
constexpr int64_t kMaxSimilarLimit = 50;
constexpr size_t kReasonRunes = 30;

// Scores are multiples of 0.01: compared at 1e-4 they order strictly, where
// "less than 0.0001 apart is equal" would not be a strict weak order.
int64_t ScoreKey(double score) { return std::llround(score * 10000); }

// What one candidate video has gathered so far. It is filled by position in ExecuteSimilar, so the
// order of the fields matters.
struct VideoMatchAgg {
  std::string folder, videoID, filename, title;
  double duration = 0;
  // matchedShots counts the candidate's own shots that matched, each once, however many target
  // shots it resembles.
  int64_t shotsCount = 0, matchedShots = 0;
  double bestScore = 0, bestStart = 0;
  std::string bestGrid, bestText;
};

// bestText holds only an action, so a best shot without one is described by the file name, even if
// it has dialogue. The text is cut by characters, not bytes, which keeps multi-byte text whole.
// Shot mode leaves out the count of reused shots.
std::string Reason(const VideoMatchAgg& v, bool shot_mode) {
  std::string text = v.bestText.empty() ? v.filename : v.bestText;
  if (utf8::RuneCount(text) > kReasonRunes) text = std::string(utf8::TruncateRunes(text, kReasonRunes)) + "…";
  if (shot_mode) return Sprintf("片段相似度 %.0f%% (%.0f秒): %s", v.bestScore * 100, v.bestStart, text);
  return Sprintf("片段相似度 %.0f%%（复用 %d 个镜头，%.0f秒）: %s", v.bestScore * 100, v.matchedShots, v.bestStart,
                 text);
}

}  // namespace

// Works in two modes: with a ShotID that one shot is the query, without it every comparable shot
// of the video is. Problems with the target are errors, while a candidate folder that cannot be
// read is passed over until the check at the end.
Result<FindSimilarOut> Searches::ExecuteSimilar(const Context& ctx, const FindSimilarArgs& args) {
  const int64_t limit = args.Limit < 1 ? kDefaultSimilarLimit : std::min(args.Limit, kMaxSimilarLimit);
  // An unknown target is not refused: it equals none of the names tested at the end, so both lists
  // stay empty.
  std::string target = config::ToLower(strings::TrimSpace(args.Target));
  if (target.empty()) target = "all";
  double w = args.MinScore;
  // The threshold comes from the request, then the setting, then 0.8; a value of 0 or less counts
  // as unset at each step.
  if (w <= 0) w = settings_.Snapshot().SimilarityThreshold;
  if (w <= 0) w = 0.8;

  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  const db::Video& video = resolved->video;
  auto source = resolved->db->GetSource(video.ID);
  // Tells a catalogue closed during the search from a video that merely has no finished source,
  // which gets its own message below.
  if (!source && resolved->db->Closed()) return Fail(db::ErrClosed);
  if (!source || source->Status != db::kSourceDone || source->Path.empty())
    return Fail(Sprintf("视频 %s 尚未生成源文件（VSX），无法进行相似分析", video.Filename));
  const CandidateShotList targets = FrequentShotsForVideo(ctx, resolved->folder, *resolved->db, video, &*source);
  if (targets->empty()) return Fail(Sprintf("视频 %s 的源文件中无可用镜头数据", video.Filename));

  FindSimilarOut out;
  out.Folder = resolved->folder;
  out.VideoID = video.ID;
  out.Filename = video.Filename;
  // Both lists start present but empty, which is what the early return without sources and a list
  // not asked for give.
  out.SimilarVideos.emplace();
  out.SimilarClips.emplace();
  const bool shot_mode = !args.ShotID.empty();
  const CandidateShot* target_shot = nullptr;
  if (!shot_mode) {
    out.QuerySummary = Sprintf("%s（共 %d 个镜头）", source->Title.empty() ? video.Filename : source->Title,
                               targets->size());
  } else {
    out.TargetShotID = args.ShotID;
    // An exact ShotID takes precedence over a position, because a shot's ID may itself be a plain
    // number. Only when no ID fits are "2" and "shot-2" read as the shot with OrderIndex 2. The
    // pointer found is borrowed from targets, which lives to the end of the function.
    for (const auto& t : *targets) {
      if (t->ShotID == args.ShotID) {
        target_shot = t.get();
        break;
      }
    }
    for (size_t i = 0; target_shot == nullptr && i < targets->size(); ++i) {
      const int n = (*targets)[i]->OrderIndex;
      if (std::to_string(n) == args.ShotID || Sprintf("shot-%d", n) == args.ShotID) target_shot = (*targets)[i].get();
    }
    if (target_shot == nullptr)
      return Fail(Sprintf("未在视频 %s 的源文件中找到镜头 %s", video.Filename, args.ShotID));
    const std::string& what = !target_shot->Action.empty()     ? target_shot->Action
                              : !target_shot->Dialogue.empty() ? target_shot->Dialogue
                                                               : target_shot->ShotID;
    out.QuerySummary = Sprintf("镜头 %s: %s", target_shot->ShotID, what);
  }

  auto sources = ResolveSources(args.Folders);
  if (!sources) return Fail(sources.error());
  if (sources->empty()) return out;

  // First every candidate video's shots, from the catalogue and the shot
  // cache, then the comparisons over them: the pairs are compared in one
  // tight pass rather than between catalogue reads and cache lookups.
  struct CandidateVideo {
    // folder and video are borrowed, from sources and reads, so both must outlive the candidates
    // and stay unchanged while these are in use.
    const std::string* folder;
    const db::Video* video;
    CandidateShotList shots;
    std::string title;
    int64_t shotsCount = 0;
  };
  struct FolderReads {
    std::vector<db::Video> videos;
    std::map<std::string, db::Source> sources;
  };
  std::vector<FolderReads> reads;
  reads.reserve(sources->size());
  std::vector<CandidateVideo> candidates;
  for (const FolderSource& fs : *sources) {
    auto listed = fs.db->ListVideos();
    if (!listed) continue;
    auto by_video = fs.db->SourcesByVideo();
    if (!by_video) continue;
    // The counts are optional: if they cannot be read, or hold nothing for a video, the number of
    // its loaded shots stands in.
    auto counts = fs.db->ContentCounts();
    reads.push_back({std::move(*listed), std::move(*by_video)});
    const FolderReads& fr = reads.back();
    const std::map<std::string, int64_t> no_counts;
    const std::map<std::string, int64_t>& shot_counts = counts ? counts->Shots : no_counts;
    for (const db::Video& v : fr.videos) {
      // Compared by ID alone, so a copy of the target in another folder is passed over too.
      if (v.ID == video.ID) continue;
      auto src = fr.sources.find(v.ID);
      const db::Source* rec = src == fr.sources.end() ? nullptr : &src->second;
      CandidateShotList shots = FrequentShotsForVideo(ctx, fs.folder, *fs.db, v, rec);
      if (shots->empty()) continue;
      auto count = shot_counts.find(v.ID);
      const int64_t shots_count = count != shot_counts.end() && count->second >= 1
                                      ? count->second
                                      : static_cast<int64_t>(shots->size());
      candidates.push_back({&fs.folder, &v, std::move(shots),
                            rec != nullptr && !rec->Title.empty() ? rec->Title : v.Filename, shots_count});
    }
  }

  // A shot that takes no part in comparisons matches nothing, so only the
  // comparable target shots are tried.
  std::vector<const CandidateShot*> comparable_targets;
  for (const auto& t : *targets) {
    if (Comparable(*t)) comparable_targets.push_back(t.get());
  }
  std::vector<SimilarClipItem> clips;
  std::set<std::string> clip_keys;
  std::vector<VideoMatchAgg> videos;
  std::map<std::string, size_t> video_at;
  for (const CandidateVideo& cv : candidates) {
    const std::string& folder = *cv.folder;
    const db::Video& v = *cv.video;
    for (const auto& ref : *cv.shots) {
      const CandidateShot& c = *ref;
      if (!Comparable(c)) continue;
      bool matched = false;
      double score = 0;
      if (shot_mode) {
        std::tie(matched, score) = CompareShotVisual(*target_shot, c, w);
      } else {
        for (const CandidateShot* t : comparable_targets) {
          const auto [m, s] = CompareShotVisual(*t, c, w);
          // Keeps the best score over all target shots; the candidate shot is then counted once,
          // not once per target it matched.
          if (m && (!matched || s > score)) {
            matched = true;
            score = s;
          }
        }
      }
      // The rounded score is held against w again. This drops a 0.802 returned as 0.8 when w is
      // 0.801, and an equal still or action, scored 1, when w is above 1.
      if (!matched || score < w) continue;
      // Shots of one video that share a ShotID give a single clip, the first that matched.
      if (clip_keys.insert(Sprintf("%s:%s:%s", folder, v.ID, c.ShotID)).second) {
        clips.push_back({folder, v.ID, v.Filename, "shot", c.OrderIndex, c.StartSec, c.EndSec, score,
                         c.Action.empty() ? c.Dialogue : c.Action, c.GridImage});
      }
      // The NUL byte cannot occur in a path, so no two folder and ID pairs run together into one
      // key. The map holds positions rather than pointers, because videos may move its elements as
      // it grows.
      auto [at, fresh] = video_at.try_emplace(folder + '\0' + v.ID, videos.size());
      if (fresh) {
        videos.push_back({folder, v.ID, v.Filename, cv.title, v.Duration, cv.shotsCount, 1, score, c.StartSec,
                          c.GridImage, c.Action});
        continue;
      }
      VideoMatchAgg& agg = videos[at->second];
      ++agg.matchedShots;
      // Only a strictly better score replaces the best shot, so among equals the earliest in the
      // list supplies the time, still and text.
      if (score > agg.bestScore) {
        agg.bestScore = score;
        agg.bestStart = c.StartSec;
        agg.bestGrid = c.GridImage;
        agg.bestText = c.Action;
      }
    }
  }

  std::stable_sort(clips.begin(), clips.end(), [](const SimilarClipItem& a, const SimilarClipItem& b) {
    if (ScoreKey(a.Score) != ScoreKey(b.Score)) return ScoreKey(a.Score) > ScoreKey(b.Score);
    if (a.Filename != b.Filename) return a.Filename < b.Filename;
    return a.StartSec < b.StartSec;
  });
  if (static_cast<int64_t>(clips.size()) > limit) clips.resize(static_cast<size_t>(limit));

  std::vector<SimilarVideoItem> items;
  for (const VideoMatchAgg& v : videos) {
    items.push_back({v.folder, v.videoID, v.filename, v.title, v.bestScore, v.duration, v.shotsCount,
                     v.matchedShots, Reason(v, shot_mode), v.bestStart, v.bestGrid});
  }
  // For a whole video the number of reused shots outweighs the score: two matches at 0.85 rank
  // above one at 1. For a single shot the score leads, and the earlier time breaks ties.
  std::stable_sort(items.begin(), items.end(), [shot_mode](const SimilarVideoItem& a, const SimilarVideoItem& b) {
    if (!shot_mode && a.MatchedShots != b.MatchedShots) return a.MatchedShots > b.MatchedShots;
    if (ScoreKey(a.Score) != ScoreKey(b.Score)) return ScoreKey(a.Score) > ScoreKey(b.Score);
    return a.MatchedTime < b.MatchedTime;
  });
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));

  // A list the search was asked for and found nothing for is null; one it
  // was not asked for is empty.
  const auto found = [](auto list) -> std::optional<decltype(list)> {
    if (list.empty()) return std::nullopt;
    return list;
  };
  // A folder whose reads failed gave no candidates, a detach included.
  if (Result<void> open = StillOpen(*sources); !open) return Fail(open.error());
  if (target == "all" || target == "videos") out.SimilarVideos = found(std::move(items));
  if (target == "all" || target == "clips") out.SimilarClips = found(std::move(clips));
  return out;
}

// Malformed optional parameters are ignored rather than refused, while every failure of the search
// itself is answered with status 400.
void Searches::HandleVideoSimilar(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  const auto param = [&r](std::string_view key) { return std::string(strings::TrimSpace(r.Query(key))); };
  FindSimilarArgs args;
  args.Folder = std::string(r.Query("path"));
  args.VideoID = std::string(r.PathValue("id"));
  args.ShotID = param("shot_id");
  args.Target = param("target");
  args.Limit = kDefaultSimilarLimit;
  {
    const std::string text = param("limit");
    int64_t v = 0;
    // The whole text must be a number of at least 1 that fits: "12x", "0" and an overflowing value
    // all leave the default of 10.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && v >= 1) args.Limit = v;
  }
  // Blank parts are dropped, so ",," names no folder and the search covers every registered one.
  for (const std::string& part : strings::Split(param("folders"), ",")) {
    const std::string_view trimmed = strings::TrimSpace(part);
    if (!trimmed.empty()) args.Folders.emplace_back(trimmed);
  }
  {
    const std::string text = param("min_score");
    double v = 0;
    // Read as strictly as the limit. "nan" fails the v > 0 test, so MinScore stays 0 and the
    // setting applies.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && v > 0) args.MinScore = v;
  }
  auto out = ExecuteSimilar(r.context(), args);
  if (!out) {
    http::WriteError(w, out.error().message(), 400);
    return;
  }
  httpx::WriteJSON(w, *out);
}

}  // namespace tavik::server
