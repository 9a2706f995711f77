/*
 * Finds the shots that videos reuse and ranks them. ExecuteFrequentClips resolves the folders,
 * keeps the videos whose modification time lies in FrequentWindow, reads each folder's videos on a
 * few threads and clusters the shots of all folders together. Each cluster is then counted,
 * averaged, filtered and turned into an item; the items are sorted, cut to the limit and numbered,
 * in that order. HandleFrequentClips serves the analysis over HTTP GET, and FrequentClipsMarkdown
 * renders a finished result in the order it already has.
 */
#include "server/search/frequent_clips.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <date/tz.h>

#include "base/format.h"
#include "base/strings.h"
#include "config/text_case.h"
#include "httpx/httpx.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/search/searches.h"
#include "server/search/shot_cluster.h"

namespace tavik::server {
namespace internal {
namespace {

constexpr int64_t kDay = 86400;

// ReadDay needs this check before std::stoi, which would throw on letters and accept a sign or
// leading space, so that "+202" could pass for a year.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A real calendar day written exactly YYYY-MM-DD (2024-02-30 is none).
std::optional<date::local_days> ReadDay(std::string_view text) {
  text = strings::TrimSpace(text);
  // The length test comes first, so that indexes 4 and 7 are within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
  if (!Digits(y) || !Digits(m) || !Digits(d)) return std::nullopt;
  const date::year_month_day ymd{date::year(std::stoi(std::string(y))),
                                 date::month(static_cast<unsigned>(std::stoi(std::string(m)))),
                                 date::day(static_cast<unsigned>(std::stoi(std::string(d))))};
  // Digits alone let through month 13 or 30 February; ok() rejects them before the conversion to a
  // day count.
  if (!ymd.ok()) return std::nullopt;
  return date::local_days(ymd);
}

// The Unix second at which the local day begins. A midnight that a clock
// change skips begins the day at the change.
int64_t Midnight(date::local_days day, const date::time_zone* zone) {
  const date::local_seconds local(day);
  if (zone == nullptr) return local.time_since_epoch().count();
  // Where a clock change makes midnight occur twice, earliest picks the first one, so the day
  // keeps its repeated hour.
  return zone->to_sys(local, date::choose::earliest).time_since_epoch().count();
}

}  // namespace

std::pair<int64_t, int64_t> FrequentWindow(int64_t days, std::string_view start_date, std::string_view end_date,
                                           int64_t now, const date::time_zone* zone) {
  int64_t lo = 0;
  if (days >= 1) {
    // A bound before 1970, or one too far back to compute, is no bound.
    lo = days > now / kDay ? 0 : std::max<int64_t>(0, now - days * kDay);
  }
  // A readable start date overrides the bound from days, even if it is earlier; an unreadable one
  // leaves that bound standing. The end date below sets only hi, so it combines with either.
  if (auto day = ReadDay(start_date)) lo = Midnight(*day, zone);
  int64_t hi = std::numeric_limits<int64_t>::max();
  // The last second of the day is the next day's midnight less one: on a
  // day of 23 or 25 hours the midnight + 86399 s is not.
  if (auto day = ReadDay(end_date)) hi = Midnight(*day + date::days(1), zone) - 1;
  return {lo, hi};
}

// Scaling by ten turns the tenths into whole units for std::round: 41.78 becomes 417.8, then 418,
// then 41.8.
double RoundTenth(double x) { return std::round(x * 10) / 10; }

std::string FrequentClipsMarkdown(const FrequentClipsResult& result) {
  std::string out = Sprintf("# Tavik 高频片段榜\n\n共聚类得到 %d 个高频片段，统计覆盖 %d 部素材视频。\n\n",
                            result.TotalClips, result.TotalMaterials);
  // A null list and an empty one read the same here, though they differ in JSON.
  if (!result.Items || result.Items->empty()) {
    out += "当前筛选条件下未发现重复使用的高频片段。\n";
    return out;
  }
  int n = 0;
  for (const FrequentClipItem& it : *result.Items) {
    // The rank is counted from the position in the list, not read from the item's ID, so the items
    // must arrive already sorted.
    out += Sprintf("### %02d. [关联素材: %d 部 | 总频次: %d 次]\n", ++n, it.MaterialCount, it.FrequencyCount);
    out += Sprintf("- 片段特征: 平均时长 %.1f 秒 | 平均顺位 第 %.1f 位 | 平均位置 %.1f 秒\n", it.AvgDurationSec,
                   it.AvgOrder, it.AvgPositionSec);
    if (!it.Dialogue.empty()) out += Sprintf("- 核心台词: %s\n", it.Dialogue);
    if (!it.Action.empty()) out += Sprintf("- 画面动作: %s\n", it.Action);
    std::vector<std::string> parts;
    // At most five file names are listed; beyond that a closing part gives the total, so six
    // videos yield five names and a count of 6.
    for (size_t i = 0; i < it.RelatedVideos.size() && i < 5; ++i) {
      parts.push_back(Sprintf("%s (%d次)", it.RelatedVideos[i].Filename, it.RelatedVideos[i].Count));
    }
    if (it.RelatedVideos.size() > 5) parts.push_back(Sprintf("等共 %d 部视频", it.RelatedVideos.size()));
    out += "- 关联视频: " + strings::Join(parts, ", ") + "\n\n";
  }
  return out;
}

}  // namespace internal

namespace {

constexpr int64_t kDefaultFrequentLimit = 20;
constexpr int64_t kMaxFrequentLimit = 100;
constexpr int kMaxReaders = 8;

// Takes the average already rounded to a tenth, so 3.54 arrives as 3.5 and still counts as "top3".
// "top3" includes what "first" keeps, while "mid" and "late" start where the one before ends. An
// unknown word keeps everything.
bool OrderKeeps(std::string_view order, double t) {
  if (order == "first") return t <= 1.5;
  if (order == "top3") return t <= 3.5;
  if (order == "mid") return t > 3.5 && t <= 6.5;
  if (order == "late") return t > 6.5;
  return true;
}

// Unlike the order filter, these ranges do not overlap: 3.0 belongs to "hook_3s" and 3.1 to
// "early_10s". An unknown word filters nothing.
bool PositionKeeps(std::string_view position, double v) {
  if (position == "hook_3s") return v <= 3;
  if (position == "early_10s") return v > 3 && v <= 10;
  if (position == "mid_30s") return v > 10 && v <= 30;
  if (position == "late_30s_plus") return v > 30;
  return true;
}

std::string Lowered(std::string_view s) { return config::ToLower(strings::TrimSpace(s)); }

FrequentClipOccurrence OccurrenceOf(const CandidateShot& s) {
  // The values are matched to the fields by position, so this list must follow the declaration
  // order of FrequentClipOccurrence; two neighbouring strings swapped would still compile.
  return {s.Folder,   s.VideoID,  s.Filename, s.ShotID,    s.OrderIndex, s.StartSec,
          s.EndSec,   s.DurationSec, s.Dialogue, s.Action, s.GridImage,  s.Mtime};
}

// One video to read. The src pointer leads into the folder's by_video map, which must stay alive
// and unchanged until the readers are done.
struct ExtractJob {
  db::Video v;
  const db::Source* src = nullptr;  // none when the video has no record
};

}  // namespace

Result<FrequentClipsResult> Searches::ExecuteFrequentClips(const Context& ctx, const FrequentClipsArgs& args) {
  auto sources = ResolveSources(args.Folders);
  if (!sources) return Fail(sources.error());
  FrequentClipsResult out;
  if (sources->empty()) {
    // An engaged but empty list becomes [] in JSON, whereas the later return without clips leaves
    // Items null.
    out.Items.emplace();
    return out;
  }

  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  const auto [lo, hi] = internal::FrequentWindow(args.Days, args.StartDate, args.EndDate, now, clock_.Zone());

  // Collected across all folders before clustering, so that a shot reused in two folders forms one
  // clip.
  std::vector<CandidateShotRef> shots;
  for (const FolderSource& fs : *sources) {
    auto videos = fs.db->ListVideos();
    // A folder that cannot be listed is passed over here and adds nothing to TotalMaterials; the
    // StillOpen check after the clusters decides whether the whole analysis fails.
    if (!videos) continue;
    auto by_video = fs.db->SourcesByVideo();
    if (!by_video) continue;
    std::vector<ExtractJob> jobs;
    for (db::Video& v : *videos) {
      if (v.Mtime < lo || v.Mtime > hi) continue;
      // The lookup must precede the push_back below, which moves v and its ID away.
      auto it = by_video->find(v.ID);
      jobs.push_back({std::move(v), it == by_video->end() ? nullptr : &it->second});
    }
    out.TotalMaterials += static_cast<int64_t>(jobs.size());

    // One slot per job lets the readers write without a lock and keeps the shots in job order,
    // whichever thread finishes first.
    std::vector<CandidateShotList> read(jobs.size());
    const auto readOne = [&](size_t i) {
      read[i] = FrequentShotsForVideo(ctx, fs.folder, *fs.db, jobs[i].v, jobs[i].src);
    };
    // hardware_concurrency may return 0, hence the floor of 1. With 16 cores and 3 videos this
    // gives 3 readers; with no videos it gives 0, and the plain loop below does nothing.
    const size_t w = std::min({static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency())),
                               static_cast<size_t>(kMaxReaders), jobs.size()});
    if (w > 1) {
      // Declared before the readers so that it outlives them: leaving the block destroys the
      // vector first, and each jthread joins there, which completes every slot before the merge.
      std::atomic<size_t> next{0};
      std::vector<std::jthread> readers;
      readers.reserve(w);
      for (size_t t = 0; t < w; ++t) {
        readers.emplace_back([&] {
          // fetch_add hands each index to exactly one reader; a reader stops at the first index
          // past the end.
          for (size_t i; (i = next.fetch_add(1)) < jobs.size();) readOne(i);
        });
      }
    } else {
      for (size_t i = 0; i < jobs.size(); ++i) readOne(i);
    }
    for (const CandidateShotList& list : read) shots.insert(shots.end(), list->begin(), list->end());
  }

  double threshold = settings_.Snapshot().SimilarityThreshold;
  if (threshold <= 0) threshold = 0.8;
  const auto clusters = ClusterFrequentShots(shots, threshold);

  const int64_t min_count = args.MinCount < 1 ? 2 : args.MinCount;
  const std::string query = Lowered(args.Query);
  std::string order = Lowered(args.Order), position = Lowered(args.Position);
  if (order.empty()) order = "all";
  if (position.empty()) position = "all";

  std::vector<FrequentClipItem> items;
  for (const auto& c : clusters) {
    // The views point into the shots' own IDs, so no string is copied, and the shots must outlive
    // the set.
    std::set<std::string_view> videos;
    for (const auto& s : c->shots) videos.insert(s->VideoID);
    const auto materials = static_cast<int64_t>(videos.size());
    const auto frequency = static_cast<int64_t>(c->shots.size());
    // Either count is enough: a shot used twice within one video has 1 material and frequency 2
    // and passes a minimum of 2. As min_count is at least 1, an empty cluster stops here and the
    // divisions by n below never see zero.
    if (materials < min_count && frequency < min_count) continue;

    double duration = 0, order_sum = 0, start = 0;
    for (const auto& s : c->shots) {
      duration += s->DurationSec;
      order_sum += s->OrderIndex;
      start += s->StartSec;
    }
    const auto n = static_cast<double>(frequency);
    // Rounded before filtering, so that the filters judge the same figures the item shows.
    const double avg_order = internal::RoundTenth(order_sum / n);
    const double avg_position = internal::RoundTenth(start / n);
    if (!OrderKeeps(order, avg_order) || !PositionKeeps(position, avg_position)) continue;
    const CandidateShot& leader = *c->leader;
    // Only the leader's text is searched, not that of the other shots. Both sides are lowercased,
    // which makes the match ignore case.
    if (!query.empty() && config::ToLower(leader.Dialogue + " " + leader.Action).find(query) == std::string::npos)
      continue;

    FrequentClipItem item;
    item.Dialogue = leader.Dialogue;
    item.Action = leader.Action;
    item.GridImage = leader.GridImage;
    item.VideoID = leader.VideoID;
    item.Folder = leader.Folder;
    item.AvgDurationSec = internal::RoundTenth(duration / n);
    item.AvgOrder = avg_order;
    item.AvgPositionSec = avg_position;
    item.MaterialCount = materials;
    item.FrequencyCount = frequency;
    // Maps a video to its index in RelatedVideos. An index survives the reallocation that
    // push_back may cause, but not the sort, which therefore waits until the loop has ended.
    std::map<std::string_view, size_t> related_at;
    for (const auto& s : c->shots) {
      // When the leader has no image, the first shot in the cluster that has one supplies it.
      if (item.GridImage.empty()) item.GridImage = s->GridImage;
      item.Occurrences.push_back(OccurrenceOf(*s));
      auto [it, fresh] = related_at.try_emplace(s->VideoID, item.RelatedVideos.size());
      if (fresh) {
        item.RelatedVideos.push_back({s->VideoID, s->Folder, s->Filename, s->GridImage, 1});
        continue;
      }
      FrequentRelatedVideo& r = item.RelatedVideos[it->second];
      ++r.Count;
      if (r.GridImage.empty()) r.GridImage = s->GridImage;
    }
    std::stable_sort(item.RelatedVideos.begin(), item.RelatedVideos.end(), [](const auto& a, const auto& b) {
      return a.Count != b.Count ? a.Count > b.Count : a.Filename < b.Filename;
    });
    std::stable_sort(item.Occurrences.begin(), item.Occurrences.end(), [](const auto& a, const auto& b) {
      return a.Mtime != b.Mtime ? a.Mtime > b.Mtime : a.StartSec < b.StartSec;
    });
    items.push_back(std::move(item));
  }

  // A folder whose reads failed gave no shots, a detach included.
  if (Result<void> open = StillOpen(*sources); !open) return Fail(open.error());
  out.TotalClips = static_cast<int64_t>(items.size());
  const bool by_frequency = Lowered(args.SortBy) == "frequency";
  // Compares by the chosen count, then by the other count, then puts the clip that appears earlier
  // in its videos first. Clips equal in all three keep their cluster order because the sort is
  // stable.
  std::stable_sort(items.begin(), items.end(), [by_frequency](const FrequentClipItem& a, const FrequentClipItem& b) {
    const auto first = [&](const FrequentClipItem& x) { return by_frequency ? x.FrequencyCount : x.MaterialCount; };
    const auto second = [&](const FrequentClipItem& x) { return by_frequency ? x.MaterialCount : x.FrequencyCount; };
    if (first(a) != first(b)) return first(a) > first(b);
    if (second(a) != second(b)) return second(a) > second(b);
    return a.AvgPositionSec < b.AvgPositionSec;
  });
  int64_t limit = args.Limit < 1 ? kDefaultFrequentLimit : std::min(args.Limit, kMaxFrequentLimit);
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  // Numbered after the sort and the cut, so an ID is a rank within this answer only; the same clip
  // may get another ID under a different SortBy or filter.
  for (size_t i = 0; i < items.size(); ++i) items[i].ID = Sprintf("clip-%03d", i + 1);
  if (!items.empty()) out.Items = std::move(items);
  return out;
}

void Searches::HandleFrequentClips(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  const auto param = [&r](std::string_view key) { return std::string(strings::TrimSpace(r.Query(key))); };
  // A decimal integer, or `fallback` when unreadable or below `least`.
  const auto integer = [&](std::string_view key, int64_t least, int64_t fallback) {
    const std::string text = param(key);
    int64_t v = 0;
    // from_chars reports a number too large for int64_t through ec, and the end pointer exposes
    // trailing text, so "7d" takes the fallback instead of reading as 7.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < least) return fallback;
    return v;
  };
  FrequentClipsArgs args;
  for (const std::string& part : strings::Split(param("folders"), ",")) {
    const std::string_view trimmed = strings::TrimSpace(part);
    // Blank parts are dropped, so ",a," names one folder, and a list of nothing but commas stays
    // empty and means every folder.
    if (!trimmed.empty()) args.Folders.emplace_back(trimmed);
  }
  args.Days = integer("days", 0, 0);
  // Only the lower end is checked here; the upper cap is applied by ExecuteFrequentClips.
  args.Limit = integer("limit", 1, kDefaultFrequentLimit);
  args.MinCount = integer("min_count", 1, 2);
  args.StartDate = param("start_date");
  args.EndDate = param("end_date");
  args.Order = param("order");
  args.Position = param("position");
  args.Query = param("query");
  args.SortBy = param("sort_by");
  auto out = ExecuteFrequentClips(r.context(), args);
  if (!out) {
    // Each failure of the analysis, an unregistered folder for one, is answered with 400 and its
    // own message.
    http::WriteError(w, out.error().message(), 400);
    return;
  }
  httpx::WriteJSON(w, *out);
}

}  // namespace tavik::server
