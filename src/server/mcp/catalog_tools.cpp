// The catalogue tools: index_folder, index_status, list_videos, get_video,
// get_frames, remove_video and get_video_source.
#include "server/mcp/catalog_tools.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "db/stored_path.h"
#include "server/core/folder_resolution.h"
#include "server/mcp/tools.h"
#include "server/search/search_hits.h"
#include "vsx/doc.h"

namespace tavik::server {
namespace {

constexpr std::array<std::string_view, 12> kListVideoFields = {
    "folder", "video_id", "filename", "filepath", "duration_sec", "status",
    "size_bytes", "segments", "shots", "indexed_at", "source", "vsx"};
constexpr std::array<std::string_view, 6> kGetVideoFields = {"folder", "video", "meta", "segments", "shots", "vsx"};

// Grid images are small JPEGs and source files small XML documents; a file
// larger than this in their place is not read into memory.
constexpr int64_t kMaxStoredFileBytes = int64_t{32} << 20;

// The whole content of the stored path `stored` under the folder's data
// directory, which must stay inside it and lead to a regular file. The
// catalogue is a file in the watched folder that anyone who can write there
// can prepare, so its paths are never followed as they are.
Result<std::string> ReadStoredFile(std::string_view folder, std::string_view stored) {
  Result<std::string> path = db::ResolveStoredPath(folder, stored);
  if (!path) return Fail(path.error());
  Result<std::string> data = ReadRegularFile(*path, kMaxStoredFileBytes);
  if (data) return data;
  const RegularFileRefusal* refused = As<RegularFileRefusal>(data.error());
  if (!refused) return data;
  if (refused->reason == RegularFileRefusal::Reason::kNotRegular) return Fail(Sprintf("%s: 不是普通文件", *path));
  if (refused->grew) return Fail(Sprintf("%s: 文件过大", *path));
  return Fail(Sprintf("%s: 文件过大（%d 字节）", *path, refused->size));
}

VideoBrief BriefOf(const std::string& folder, const db::Video& v, int64_t segments, int64_t shots) {
  return VideoBrief{folder,      v.ID,     v.Filename, v.Filepath, v.Duration, v.Status,
                    v.SizeBytes, segments, shots,      v.IndexedAt, {}};
}

// Finds keys in a map; keys asked for in increasing order, as a listing
// asks for its videos' counts, cost one walk of the map in all.
template <typename Map>
class OrderedFinder {
 public:
  explicit OrderedFinder(const Map& map) : map_(map), at_(map.begin()) {}
  typename Map::const_iterator Find(const std::string& key) {
    // Everything before at_ is below the previous key.
    if (at_ != map_.begin() && std::prev(at_)->first.compare(key) >= 0) {
      at_ = map_.lower_bound(key);
      return at_ != map_.end() && at_->first == key ? at_ : map_.end();
    }
    // One three-way comparison per entry passed, not two.
    for (; at_ != map_.end(); ++at_) {
      const int order = at_->first.compare(key);
      if (order == 0) return at_;
      if (order > 0) break;
    }
    return map_.end();
  }

 private:
  const Map& map_;
  typename Map::const_iterator at_;
};

// The names of `fields`, each once, in order of first mention.
std::vector<std::string_view> DistinctFields(const std::vector<std::string>& fields) {
  std::vector<std::string_view> names;
  std::set<std::string_view> seen;
  for (const std::string& f : fields) {
    if (seen.insert(f).second) names.push_back(f);
  }
  return names;
}

json::Value RowValue(const std::string& folder, const VideoListing::Row& r, std::string_view name,
                     const std::string& vsx) {
  const db::Video& v = *r.video;
  if (name == "folder") return folder;
  if (name == "video_id") return v.ID;
  if (name == "filename") return v.Filename;
  if (name == "filepath") return v.Filepath;
  if (name == "duration_sec") return v.Duration;
  if (name == "status") return v.Status;
  if (name == "size_bytes") return v.SizeBytes;
  if (name == "segments") return r.segments;
  if (name == "shots") return r.shots;
  if (name == "indexed_at") return v.IndexedAt;
  if (name == "source") return r.state == nullptr ? std::string() : r.state->Status;
  return vsx;
}

// The record as a JSON value, for answers that nest it in a free-form
// member; the records hold only finite numbers read from the catalogue.
template <typename T>
json::Value ValueOf(const T& record) {
  return json::ToValue(record).value_or(json::Object());
}

}  // namespace

void EncodeListing(json::Writer& w, const VideoListing& listing) {
  // The keys of VideoBrief's JSON form, in its order.
  static const json::QuotedText kFolder("folder"), kVideoID("video_id"), kFilename("filename"),
      kFilepath("filepath"), kDuration("duration_sec"), kStatus("status"), kSize("size_bytes"),
      kSegments("segments"), kShots("shots"), kIndexedAt("indexed_at"), kSource("source");
  w.BeginArray();
  for (const VideoListing::Row& r : listing.rows) {
    const db::Video& v = *r.video;
    w.BeginObject();
    w.Key(kFolder).String(listing.folders[r.folder].folder);
    w.Key(kVideoID).String(v.ID);
    w.Key(kFilename).String(v.Filename);
    w.Key(kFilepath).String(v.Filepath);
    w.Key(kDuration).Double(v.Duration);
    w.Key(kStatus).String(v.Status);
    w.Key(kSize).Int(v.SizeBytes);
    w.Key(kSegments).Int(r.segments);
    w.Key(kShots).Int(r.shots);
    w.Key(kIndexedAt).String(v.IndexedAt);
    // Left out when empty, as the record's omit_empty field is.
    if (r.state != nullptr && !r.state->Status.empty()) w.Key(kSource).String(r.state->Status);
    w.EndObject();
  }
  w.EndArray();
}

MCPTools::MCPTools(FolderRegistry& folders, Searches& searches, MCPToolHooks hooks)
    : folders_(folders), searches_(searches), hooks_(std::move(hooks)) {}

Result<IndexFolderOut> MCPTools::ToolIndexFolder(const Context&, const mcp::CallToolRequest&,
                                                 const IndexFolderArgs& args, mcp::CallToolResult&) {
  if (strings::TrimSpace(args.Folder).empty()) return Fail("folder 不能为空");
  // Blankness is judged on the trimmed text; the folder is resolved as given.
  Result<std::string> folder = hooks_.attach(args.Folder, args.NoVLM);
  if (!folder) return Fail(folder.error());
  TaskSnapshot task = hooks_.submit_index(std::move(*folder), args.NoVLM);
  return IndexFolderOut{task.ID, task.State, std::string(kIndexSubmittedNote)};
}

Result<IndexStatusOut> MCPTools::ToolIndexStatus(const Context&, const mcp::CallToolRequest&,
                                                 const IndexStatusArgs& args, mcp::CallToolResult&) {
  std::vector<TaskView> views = hooks_.task_views(args.TaskID);
  IndexStatusOut out;
  if (!args.TaskID.empty() && views.empty()) return out;  // tasks: null
  out.Tasks = std::move(views);
  return out;
}

Result<ListVideosOut> MCPTools::ToolListVideos(const Context&, const mcp::CallToolRequest&,
                                               const ListVideosArgs& args, mcp::CallToolResult&) {
  auto sources = ResolveFolders(folders_, args.Folders);
  if (!sources) return Fail(sources.error());

  // Each source's place among the folders in byte order, so that rows
  // compare folders without comparing their paths again row by row.
  std::vector<size_t> by_folder(sources->size());
  for (size_t i = 0; i < by_folder.size(); ++i) by_folder[i] = i;
  std::sort(by_folder.begin(), by_folder.end(),
            [&](size_t a, size_t b) { return (*sources)[a].folder < (*sources)[b].folder; });
  std::vector<size_t> folder_rank(sources->size());
  for (size_t i = 0; i < by_folder.size(); ++i) {
    const bool same = i > 0 && (*sources)[by_folder[i]].folder == (*sources)[by_folder[i - 1]].folder;
    folder_rank[by_folder[i]] = same ? folder_rank[by_folder[i - 1]] : i;
  }

  VideoListing listing;
  // Rows point into each folder's videos and states, whose elements stay
  // where they are when the folder itself moves.
  listing.folders.reserve(sources->size());
  for (size_t s = 0; s < sources->size(); ++s) {
    const FolderSource& src = (*sources)[s];
    auto videos = src.db->ListVideos();
    if (!videos) return Fail(videos.error());
    // Counts and states are extras of the listing: without them the videos
    // still list, with 0 counts and no state.
    db::ContentCountsByVideo counts = src.db->ContentCounts().value_or(db::ContentCountsByVideo{});
    VideoListing::Folder& folder = listing.folders.emplace_back(VideoListing::Folder{
        json::QuotedText(src.folder), std::move(*videos),
        src.db->SourcesByVideo().value_or(std::map<std::string, db::Source>{})});
    listing.rows.reserve(listing.rows.size() + folder.videos.size());
    OrderedFinder segments(counts.Segments), shots(counts.Shots);
    OrderedFinder state_of(folder.states);
    for (const db::Video& v : folder.videos) {
      auto seg = segments.Find(v.ID);
      auto shot = shots.Find(v.ID);
      auto st = state_of.Find(v.ID);
      listing.rows.push_back(VideoListing::Row{
          .video = &v,
          .state = st == folder.states.end() ? nullptr : &st->second,
          .segments = seg == counts.Segments.end() ? 0 : seg->second,
          .shots = shot == counts.Shots.end() ? 0 : shot->second,
          .folder = static_cast<uint32_t>(s)});
    }
  }
  // A detach during the listing leaves its folder's counts and states out.
  if (Result<void> open = StillOpen(*sources); !open) return Fail(open.error());

  auto before = [&](const VideoListing::Row& a, const VideoListing::Row& b) {
    if (a.folder != b.folder && folder_rank[a.folder] != folder_rank[b.folder]) {
      return folder_rank[a.folder] < folder_rank[b.folder];
    }
    return a.video->ID < b.video->ID;
  };
  // One folder's videos come in this order already; checking is cheaper.
  if (!std::is_sorted(listing.rows.begin(), listing.rows.end(), before)) {
    std::stable_sort(listing.rows.begin(), listing.rows.end(), before);
  }

  ListVideosOut out;
  if (auto ok = ValidateFields(args.Fields, kListVideoFields); !ok) return Fail(ok.error());
  if (args.Fields.empty()) {
    out.Videos.listing = std::move(listing);
    return out;
  }
  const std::vector<std::string_view> names = DistinctFields(args.Fields);
  const bool wants_vsx = std::find(names.begin(), names.end(), "vsx") != names.end();
  out.Videos.projected.emplace();
  out.Videos.projected->reserve(listing.rows.size());
  for (const VideoListing::Row& r : listing.rows) {
    const std::string& folder = (*sources)[r.folder].folder;
    const std::string vsx = wants_vsx ? VSXTextFor(*(*sources)[r.folder].db, folder, r.video->ID) : std::string();
    json::Object o;
    o.reserve(names.size());
    for (std::string_view name : names) o.Set(std::string(name), RowValue(folder, r, name, vsx));
    out.Videos.projected->push_back(std::move(o));
  }
  return out;
}

Result<GetVideoOut> MCPTools::ToolGetVideo(const Context&, const mcp::CallToolRequest&, const GetVideoArgs& args,
                                           mcp::CallToolResult&) {
  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  auto segments = resolved->db->SegmentsOf(resolved->video.ID);
  if (!segments) return Fail(segments.error());
  auto shots = resolved->db->ShotsOf(resolved->video.ID);
  if (!shots) return Fail(shots.error());

  std::vector<SegmentView> segment_views;
  segment_views.reserve(segments->size());
  for (const db::Segment& s : *segments) segment_views.push_back({s.Start, s.End, s.Text});
  std::vector<ShotView> shot_views;
  shot_views.reserve(shots->size());
  for (const db::Shot& s : *shots) shot_views.push_back({s.Start, s.End, s.GridImage, s.Description});
  const VideoBrief brief = BriefOf(resolved->folder, resolved->video, static_cast<int64_t>(segments->size()),
                                   static_cast<int64_t>(shots->size()));

  GetVideoOut out;
  if (auto ok = ValidateFields(args.Fields, kGetVideoFields); !ok) return Fail(ok.error());
  if (args.Fields.empty()) {
    out.Folder = resolved->folder;
    out.Video = ValueOf(brief);
    out.Meta = resolved->video.Meta;
    out.Segments = std::move(segment_views);
    out.Shots = std::move(shot_views);
    return out;
  }
  json::Object o;
  for (std::string_view name : DistinctFields(args.Fields)) {
    if (name == "folder") {
      o.Set("folder", resolved->folder);
    } else if (name == "video") {
      o.Set("video", ValueOf(brief));
    } else if (name == "meta") {
      o.Set("meta", resolved->video.Meta);
    } else if (name == "segments") {
      o.Set("segments", ValueOf(segment_views));
    } else if (name == "shots") {
      o.Set("shots", ValueOf(shot_views));
    } else {
      o.Set("vsx", VSXTextFor(*resolved->db, resolved->folder, resolved->video.ID));
    }
  }
  // The source text is read as "none" when it fails, a detach included.
  if (resolved->db->Closed()) return Fail(db::ErrClosed);
  out.Video = std::move(o);
  return out;
}

Result<GetFramesOut> MCPTools::ToolGetFrames(const Context&, const mcp::CallToolRequest&, const GetFramesArgs& args,
                                             mcp::CallToolResult& result) {
  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  auto shots = resolved->db->ShotsOf(resolved->video.ID);
  if (!shots) return Fail(shots.error());

  std::vector<const db::Shot*> chosen;
  for (const db::Shot& s : *shots) {
    if (chosen.size() == kMaxFrameGrids) break;
    // Without an end: the grid that holds the start and those after it.
    const bool take = args.EndSec > 0 ? (s.Start <= args.EndSec && s.End >= args.StartSec) : s.End >= args.StartSec;
    if (take) chosen.push_back(&s);
  }

  GetFramesOut out;
  out.VideoID = resolved->video.ID;
  out.Folder = resolved->folder;
  if (chosen.empty()) {
    result.content.push_back(mcp::TextContent{std::string(kNoGridsText)});
    return out;
  }
  // Every grid is read before anything is answered: no partial answer.
  std::vector<mcp::Content> content;
  std::vector<FrameRef> images;
  for (const db::Shot* s : chosen) {
    auto bytes = ReadStoredFile(resolved->folder, s->GridImage);
    if (!bytes) return Fail(Errorf("读取网格图 %s: %w", s->GridImage, bytes.error()));
    content.push_back(mcp::ImageContent{std::move(*bytes), "image/jpeg"});
    images.push_back({s->GridImage, s->Start, s->End});
    if (content.size() == 1) {
      content.push_back(mcp::TextContent{
          Sprintf("网格图 grid_image=%s（%.0f-%.0f 秒）——图片见上，帧右下角为时间戳水印", s->GridImage, s->Start, s->End)});
    }
  }
  result.content = std::move(content);
  out.Images = std::move(images);
  if (chosen.size() == kMaxFrameGrids) out.Note = std::string(kFramesLimitNote);
  return out;
}

Result<RemoveVideoOut> MCPTools::ToolRemoveVideo(const Context&, const mcp::CallToolRequest&,
                                                 const RemoveVideoArgs& args, mcp::CallToolResult&) {
  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  const std::string& id = resolved->video.ID;
  if (auto deleted = resolved->db->DeleteVideo(id); !deleted) return Fail(deleted.error());
  // What follows is tidying after the catalogue deletion, which has already
  // taken the video out of every listing and search: failures are ignored.
  // A separate vector database (sqlite-vec) keeps its own rows, which would
  // otherwise go on taking the folder's places in every later search.
  if (auto sources = ResolveFolders(folders_, {resolved->folder});
      sources && !sources->empty() && sources->front().vecs) {
    (void)sources->front().vecs->DeleteEmbeddingsByVideo(id);
  }
  (void)RemoveAll(path::Join(db::FramesDir(resolved->folder), id));
  (void)RemoveAll(vsx::VSXPath(resolved->folder, id));
  (void)RemoveAll(vsx::AnchorsDir(resolved->folder, id));
  return RemoveVideoOut{true, "已移除索引与帧图（原视频文件未动）: " + resolved->video.Filepath};
}

Result<GetVideoSourceOut> MCPTools::ToolGetVideoSource(const Context&, const mcp::CallToolRequest&,
                                                       const GetVideoSourceArgs& args, mcp::CallToolResult&) {
  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  auto state = resolved->db->GetSource(resolved->video.ID);
  if (!state) return resolved->db->Closed() ? Fail(db::ErrClosed) : Fail(std::string(kNoSourceText));
  auto xml = ReadStoredFile(resolved->folder, state->Path);
  if (!xml) return Fail(Errorf("读取源文件失败（可重新生成后重试）: %w", xml.error()));
  return GetVideoSourceOut{resolved->folder, resolved->video.ID, resolved->video.Filename,
                           VideoSourceView{state->Status, state->Engine, state->Err, state->UpdatedAt, std::move(*xml)}};
}

}  // namespace tavik::server
