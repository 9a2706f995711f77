/*
 * Turns vector matches into catalogue hits and gives the finished hit list the shape a search
 * returns. A caller loads one VideoMap per folder, passes it with each match to BuildSemanticHit
 * or BuildVisualHit, and hands the collected hits to ShapeHits. The builders fail for a match
 * whose video or row cannot be read, so the caller decides whether to drop it. ShapeHits then
 * joins in the source state by folder and video id and writes either full records or projected
 * objects. The projection table is the one list behind both the accepted field names and the
 * values written.
 */
#include "server/search/search_hits.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "db/stored_path.h"
#include "embedding/text.h"

namespace tavik::server {
namespace {

// Source files are written by the generator, which never writes more than
// this; a larger file in a source file's place is not read into memory.
constexpr int64_t kMaxSourceFileBytes = int64_t{32} << 20;

using Getter = json::Value (*)(const Hit& h, const std::string& vsx);

// One projectable field. The getter receives the source-file text as a separate argument because a
// hit record has no member for it, and only the "vsx" entry reads it.
struct Projection {
  std::string_view name;
  Getter get;
};

// Projected members are always written, empty texts and a zero score too.
constexpr std::array<Projection, 13> kProjection{{
    {"folder", [](const Hit& h, const std::string&) { return json::Value(h.Folder); }},
    {"video_id", [](const Hit& h, const std::string&) { return json::Value(h.VideoID); }},
    {"filename", [](const Hit& h, const std::string&) { return json::Value(h.Filename); }},
    {"filepath", [](const Hit& h, const std::string&) { return json::Value(h.Filepath); }},
    {"type", [](const Hit& h, const std::string&) { return json::Value(h.Type); }},
    {"id", [](const Hit& h, const std::string&) { return json::Value(h.ID); }},
    {"start_sec", [](const Hit& h, const std::string&) { return json::Value(h.Start); }},
    {"end_sec", [](const Hit& h, const std::string&) { return json::Value(h.End); }},
    {"text", [](const Hit& h, const std::string&) { return json::Value(h.Text); }},
    {"score", [](const Hit& h, const std::string&) { return json::Value(h.Score); }},
    {"grid_image", [](const Hit& h, const std::string&) { return json::Value(h.GridImage); }},
    {"source", [](const Hit& h, const std::string&) { return json::Value(h.Source); }},
    {"vsx", [](const Hit&, const std::string& vsx) { return json::Value(vsx); }},
}};

// Derived from the table so that validation accepts exactly the names ProjectionFor can find. Both
// array sizes must change together: a longer table would index past the end here and fail to
// compile.
constexpr std::array<std::string_view, 13> kProjectableNames = [] {
  std::array<std::string_view, 13> names{};
  for (size_t i = 0; i < kProjection.size(); ++i) names[i] = kProjection[i].name;
  return names;
}();

// Null for an unknown name. ShapeHits dereferences the result unchecked, so names must pass
// ValidateFields first.
const Projection* ProjectionFor(std::string_view name) {
  for (const Projection& p : kProjection) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The catalogue's stored path comes from a file inside the watched folder,
// which anyone who can write there controls ("../../.ssh/id_rsa"): it is
// only followed while it stays inside the data directory.
std::string SourceFileText(std::string_view folder, const db::Source& source) {
  if (source.Status != db::kSourceDone || source.Path.empty()) return "";
  Result<std::string> path = db::ResolveStoredPath(folder, source.Path);
  if (!path) return "";
  return ReadRegularFile(*path, kMaxSourceFileBytes).value_or("");
}

// The pointer refers into the table and is valid only while the table lives and keeps that entry.
const db::Video* LookUp(const VideoTable& videos, std::string_view video_id) {
  auto it = videos.find(std::string(video_id));
  return it == videos.end() ? nullptr : &it->second;
}

// Fills what every kind of hit shares. The times, text and grid image are left to the caller,
// since they come from the shot or segment row.
db::Hit StartHit(std::string_view folder, std::string_view kind, int64_t item_id,
                 const db::Video& video, double score) {
  db::Hit h;
  h.Type = std::string(kind);
  h.ID = item_id;
  h.VideoID = video.ID;
  h.Folder = std::string(folder);
  h.Filename = video.Filename;
  h.Filepath = video.Filepath;
  h.Score = score;
  return h;
}

// Leaves the text alone because the builders treat an empty description differently.
void TakeShot(db::Hit& h, const db::Shot& shot) {
  h.Start = shot.Start;
  h.End = shot.End;
  h.GridImage = shot.GridImage;
}

// The initialisers are positional and must follow the member order of Hit. Neighbouring members
// often share a type, so a swapped pair would still compile.
Hit FullRecord(const db::Hit& h, std::string source) {
  return Hit{h.Folder, h.VideoID, h.Filename, h.Filepath, h.Type, h.ID,
             h.Start,  h.End,     h.Text,     h.Score,    h.GridImage, std::move(source)};
}

}  // namespace

std::span<const std::string_view> ProjectableFields() { return kProjectableNames; }

Result<void> ValidateFields(std::span<const std::string> requested,
                            std::span<const std::string_view> allowed) {
  for (const std::string& name : requested) {
    if (std::find(allowed.begin(), allowed.end(), name) != allowed.end()) continue;
    std::vector<std::string> names(allowed.begin(), allowed.end());
    return Fail(Sprintf("未知字段 %q；可选：%s", name, strings::Join(names, ", ")));
  }
  return {};
}

// If an id were listed twice, emplace would keep the first record.
VideoTable VideoMap(const db::DB& catalogue) {
  VideoTable table;
  auto videos = catalogue.ListVideos();
  if (!videos) return table;
  table.reserve(videos->size());
  for (db::Video& v : *videos) {
    // Copied first, because the record that holds the id is itself moved into the table.
    std::string id = v.ID;
    table.emplace(std::move(id), std::move(v));
  }
  return table;
}

std::string VSXTextFor(const db::DB& catalogue, std::string_view folder, std::string_view video_id) {
  auto source = catalogue.GetSource(video_id);
  if (!source) return "";
  return SourceFileText(folder, *source);
}

Result<db::Hit> BuildSemanticHit(const db::DB& catalogue, std::string_view folder,
                                 std::string_view kind, int64_t item_id, std::string_view video_id,
                                 const VideoTable& videos, double score) {
  const db::Video* video = LookUp(videos, video_id);
  if (video == nullptr) return Fail("video 不存在");
  db::Hit h = StartHit(folder, kind, item_id, *video, score);
  // These three kinds all carry a shot's row id, so they share one read and differ only in their
  // text.
  if (kind == db::kKindGrid || kind == db::kKindShot || kind == db::kKindAudio) {
    auto shot = catalogue.ShotByID(item_id);
    if (!shot) return Fail(shot.error());
    TakeShot(h, *shot);
    if (kind == db::kKindGrid) {
      h.Text = shot->Description.empty() ? Sprintf("[画面分镜 #%d]", shot->ID) : shot->Description;
    } else if (kind == db::kKindShot) {
      h.Text = shot->Description;
    } else {
      // Without a description the time span stands in: a shot from 1.5 to 4 gives "[音频/音效
      // 1.5s-4.0s]".
      h.Text = shot->Description.empty() ? Sprintf("[音频/音效 %.1fs-%.1fs]", shot->Start, shot->End)
                                         : "[音频/音效] " + shot->Description;
    }
  } else if (kind == db::kKindSegment) {
    auto segment = catalogue.SegmentByID(item_id);
    if (!segment) return Fail(segment.error());
    if (embedding::IsZeroSemantic(segment->Text)) return Fail(ErrSkipMeaningless);
    h.Start = segment->Start;
    h.End = segment->End;
    h.Text = segment->Text;
  } else {
    return Fail(Sprintf("未知向量类型 %q", kind));
  }
  if (h.Text.empty()) h.Text = Sprintf("[%s #%d]", kind, item_id);
  return h;
}

Result<db::Hit> BuildVisualHit(const db::DB& catalogue, std::string_view folder,
                               std::string_view kind, int64_t item_id, std::string_view video_id,
                               const VideoTable& videos, double score) {
  const db::Video* video = LookUp(videos, video_id);
  if (video == nullptr) return Fail("video 不存在");
  // Checked before the read, because the item id is looked up as a shot row.
  if (kind != db::kKindGrid) return Fail(Sprintf("未知视觉向量类型 %q", kind));
  auto shot = catalogue.ShotByID(item_id);
  if (!shot) return Fail(shot.error());
  db::Hit h = StartHit(folder, kind, item_id, *video, score);
  TakeShot(h, *shot);
  h.Text = shot->Description;
  return h;
}

Result<ShapedHits> ShapeHits(const std::vector<db::Hit>& hits, std::span<const FolderSource> sources,
                             std::span<const std::string> fields) {
  // Folder → video id → source record; a folder whose read fails has none.
  std::map<std::string, std::map<std::string, db::Source>, std::less<>> states;
  for (const FolderSource& src : sources) {
    // A folder listed twice is read once.
    if (states.contains(src.folder)) continue;
    auto records = src.db->SourcesByVideo();
    states.emplace(src.folder, records ? std::move(*records) : std::map<std::string, db::Source>{});
  }
  // Returns null when the folder is not among the sources or the video has no record; both give an
  // empty state. The pointers stay valid because the map is not changed after the loop above.
  auto sourceOf = [&](const db::Hit& h) -> const db::Source* {
    auto folder = states.find(h.Folder);
    if (folder == states.end()) return nullptr;
    auto it = folder->second.find(h.VideoID);
    return it == folder->second.end() ? nullptr : &it->second;
  };

  ShapedHits out;
  if (fields.empty()) {
    out.records.reserve(hits.size());
    for (const db::Hit& h : hits) {
      const db::Source* s = sourceOf(h);
      out.records.push_back(FullRecord(h, s ? s->Status : ""));
    }
    return out;
  }

  // Runs before any hit is looked at, so an unknown name fails even when there are no hits.
  if (auto ok = ValidateFields(fields, kProjectableNames); !ok) return Fail(ok.error());
  std::vector<const Projection*> wanted;
  std::set<std::string_view> seen;
  bool wants_vsx = false;
  for (const std::string& name : fields) {
    // A repeated name counts once, at its first place: id, text, id gives id, text.
    if (!seen.insert(name).second) continue;
    wanted.push_back(ProjectionFor(name));
    wants_vsx = wants_vsx || name == "vsx";
  }
  // Several hits of one video share its file; it is read once.
  std::map<std::pair<std::string, std::string>, std::string> vsx_texts;
  static const std::string kNone;
  // Set even when there are no hits, since its presence is what marks the result as projected.
  out.projected.emplace();
  out.projected->reserve(hits.size());
  for (const db::Hit& h : hits) {
    const db::Source* s = sourceOf(h);
    const Hit record = FullRecord(h, s ? s->Status : "");
    const std::string* vsx = &kNone;
    if (wants_vsx && s != nullptr) {
      // Keyed by folder as well, so equal video ids in two folders do not share a text.
      auto key = std::make_pair(h.Folder, h.VideoID);
      auto it = vsx_texts.find(key);
      // An empty text is stored too, so an unreadable file is not tried again for the next hit.
      // Map entries do not move on insertion, which keeps the pointer taken below valid.
      if (it == vsx_texts.end()) it = vsx_texts.emplace(std::move(key), SourceFileText(h.Folder, *s)).first;
      vsx = &it->second;
    }
    json::Object o;
    o.reserve(wanted.size());
    for (const Projection* p : wanted) o.Set(std::string(p->name), p->get(record, *vsx));
    out.projected->push_back(std::move(o));
  }
  return out;
}

}  // namespace tavik::server
