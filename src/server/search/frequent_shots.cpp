#include "server/search/frequent_shots.h"

#include <sys/stat.h>

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/text_case.h"
#include "db/stored_path.h"
#include "platform/image/codec.h"
#include "server/search/searches.h"
#include "vsx/doc.h"

namespace tavik::server {
namespace {

// Source files are text written by this system; anything near this size is
// not one of them.
constexpr int64_t kMaxShotSourceBytes = int64_t{256} << 20;
// A compressed still is far below this; the pixel limit is what matters.
constexpr int64_t kMaxStillBytes = int64_t{512} << 20;

}  // namespace

std::string FrequentShotCacheKey(std::string_view folder, std::string_view video_id) {
  std::string key(folder);
  key.push_back('\0');
  key.append(video_id);
  return key;
}

std::string FrequentVideoSig(const db::Video& video) {
  return Sprintf("%d|%d|%s", video.Mtime, video.SizeBytes, video.Filename);
}

CandidateShotList ParseFrequentVSXShots(const std::string& folder, const db::Video& video, const std::string& path) {
  auto out = std::make_shared<std::vector<CandidateShotRef>>();
  auto data = ReadRegularFile(path, kMaxShotSourceBytes);
  if (!data) return out;
  auto doc = vsx::Parse(*data);
  if (!doc) return out;
  int counter = 1;
  for (const vsx::Scene& scene : doc->Timeline.Scenes) {
    for (const vsx::Shot& shot : scene.Shots) {
      std::string dialogue;
      for (const vsx::Dialogue& d : shot.Dialogues) {
        std::string t(strings::TrimSpace(d.Text));
        if (t.empty()) continue;
        if (!dialogue.empty()) dialogue.push_back(' ');
        dialogue += t;
      }
      std::string action = shot.Action ? std::string(strings::TrimSpace(shot.Action->Text)) : std::string();
      std::string still;
      if (!shot.Anchors.empty()) {
        const std::string& href = shot.Anchors.front().Href;
        if (!IsGridImage(href)) still = href.starts_with("sources/") ? href : "sources/" + href;
      }
      out->push_back(std::make_shared<const CandidateShot>(
          NewCandidateShot(folder, video, shot.ID, counter, std::move(dialogue), shot.Start,
                           shot.Start + shot.Duration, shot.Duration, std::move(action), std::move(still))));
      ++counter;
    }
  }
  return out;
}

CandidateShot NewCandidateShot(const std::string& folder, const db::Video& video, std::string shot_id,
                               int order_index, std::string dialogue, double start, double end, double duration,
                               std::string action, std::string still) {
  CandidateShot s;
  s.Folder = folder;
  s.VideoID = video.ID;
  s.Filename = video.Filename;
  s.ShotID = std::move(shot_id);
  s.OrderIndex = order_index;
  s.StartSec = start;
  s.EndSec = end;
  s.DurationSec = duration;
  s.Dialogue = std::move(dialogue);
  s.Action = std::move(action);
  s.Mtime = video.Mtime;
  if (!IsGridImage(still)) s.GridImage = std::move(still);
  s.CleanAct = CleanText(s.Action);

  std::vector<UChar32> cps;
  const auto* p = reinterpret_cast<const uint8_t*>(s.CleanAct.data());
  const int32_t n = static_cast<int32_t>(s.CleanAct.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    cps.push_back(c);
  }
  s.ActRunes = static_cast<int>(cps.size());
  if (cps.size() >= 2) {
    s.BigramAct.reserve(cps.size() - 1);
    for (size_t i = 0; i + 1 < cps.size(); ++i) {
      s.BigramAct.push_back((static_cast<uint64_t>(static_cast<uint32_t>(cps[i])) << 32) |
                            static_cast<uint32_t>(cps[i + 1]));
    }
    std::sort(s.BigramAct.begin(), s.BigramAct.end());
    s.BigramAct.erase(std::unique(s.BigramAct.begin(), s.BigramAct.end()), s.BigramAct.end());
  }

  if (!s.GridImage.empty()) {
    const std::string img = ResolveShotImagePath(folder, s.GridImage);
    if (!img.empty()) {
      auto [hash, ok] = ComputeDHash(img);
      if (ok) {
        s.HasVisual = true;
        s.VisualHash = hash;
      }
    }
  }
  return s;
}

std::string CleanText(std::string_view text) {
  // ToLower leaves no invalid sequence in a text with non-ASCII bytes, and
  // an ASCII text has none to begin with.
  const std::string lower = config::ToLower(text);
  std::string out;
  out.reserve(lower.size());
  const auto* p = reinterpret_cast<const uint8_t*>(lower.data());
  const int32_t n = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_ND_MASK)) == 0) continue;
    out.append(lower, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

bool IsGridImage(std::string_view path) {
  if (path.empty()) return false;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find("grid_") != std::string_view::npos || path.find("/frames/") != std::string_view::npos ||
         path.starts_with("frames/");
}

std::string ResolveShotImagePath(const std::string& folder, const std::string& path) {
  if (path.empty() || IsGridImage(path)) return {};
  // Absolute stills are never built from a document, and a stored path may
  // not leave the data directory: both lookups go through ResolveStoredPath.
  for (const std::string& stored : {path, "sources/" + path}) {
    auto resolved = db::ResolveStoredPath(folder, stored);
    if (resolved && EntryExists(*resolved)) return *resolved;
  }
  return {};
}

std::pair<uint64_t, bool> ComputeDHashOfImage(const image::Image& img) {
  const image::Rect b = img.bounds();
  const int w = b.width(), h = b.height();
  if (w < 1 || h < 1) return {0, false};
  uint32_t g[8][9];
  uint32_t lo = UINT32_MAX, hi = 0;
  int dark = 0;
  for (int j = 0; j < 8; ++j) {
    const int y = b.y0 + h / 16 + j * h / 8;
    for (int k = 0; k < 9; ++k) {
      const int x = b.x0 + w / 18 + k * w / 9;
      const image::Rgba c = img.At(x, y);
      // The 16-bit premultiplied components of the 8-bit ones: v × 257.
      const uint32_t r = c.r * 257u, gr = c.g * 257u, bl = c.b * 257u;
      const uint32_t v = (299u * r + 587u * gr + 114u * bl) / 1000u;
      g[j][k] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      if (v < 3855) ++dark;
    }
  }
  if (hi - lo < 3855 || dark > 54) return {0, false};
  uint64_t hash = 0;
  for (int j = 0; j < 8; ++j) {
    for (int k = 0; k < 8; ++k) hash = (hash << 1) | (g[j][k + 1] < g[j][k] ? 1u : 0u);
  }
  return {hash, true};
}

std::pair<uint64_t, bool> ComputeDHash(const std::string& path) {
  // Only the file name is tested: the absolute path of a still in a folder
  // under some ".../frames/..." directory is not a grid image.
  if (path.empty()) return {0, false};
  const size_t slash = path.rfind('/');
  if (IsGridImage(slash == std::string::npos ? path : path.substr(slash + 1))) return {0, false};
  auto data = ReadRegularFile(path, kMaxStillBytes);
  if (!data) return {0, false};
  auto img = image::Decode(*data, {.max_pixels = kMaxStillPixels});
  if (!img) return {0, false};
  return ComputeDHashOfImage(*img);
}

CandidateShotList Searches::FrequentShotsForVideo(const Context&, const std::string& folder, db::DB&,
                                                const db::Video& video, const db::Source* source) {
  static const CandidateShotList kNone = std::make_shared<const std::vector<CandidateShotRef>>();
  if (source == nullptr || source->Status != db::kSourceDone || source->Path.empty()) return kNone;
  // The link test is on the path as stored; what is read is the resolved
  // path, which must stay inside the data directory.
  const std::string joined = folder + "/.tavik/" + source->Path;
  struct stat st{};
  if (::lstat(joined.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kNone;
  const int64_t size = st.st_size;
  const int64_t mtime = st.st_mtim.tv_sec;
  std::string key = FrequentShotCacheKey(folder, video.ID);
  std::string sig = FrequentVideoSig(video);
  {
    std::lock_guard lock(frequent_mu_);
    if (auto it = frequent_cache_.find(key); it != frequent_cache_.end()) {
      const FrequentShotCacheEntry& e = it->second;
      if (e.size == size && e.mtime == mtime && e.videoSig == sig) return e.shots;
    }
  }
  // Resolved only when the file is to be read: a cache hit reads nothing,
  // and a path that has come to lead out of the data directory since is
  // refused at the next parse.
  auto resolved = db::ResolveStoredPath(folder, source->Path);
  if (!resolved) return kNone;
  frequent_parses_.fetch_add(1, std::memory_order_relaxed);
  CandidateShotList shots = ParseFrequentVSXShots(folder, video, *resolved);
  if (shots->empty()) return kNone;
  std::lock_guard lock(frequent_mu_);
  frequent_cache_.insert_or_assign(std::move(key), FrequentShotCacheEntry{size, mtime, std::move(sig), shots});
  return shots;
}

}  // namespace tavik::server
