// The video endpoints of the admin API: the list of one folder's videos
// with their indexing and source-file state, the source file as JSON or a
// download, source generation, re-index and re-analysis requests, and the
// media the video page shows.
#include "server/admin/videos_api.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "db/stored_path.h"
#include "httpx/httpx.h"
#include "platform/http/file_server.h"
#include "platform/http/status.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"
#include "server/admin/json_stream.h"
#include "server/admin/stored_files.h"
#include "vsx/doc.h"

namespace tavik::server {

namespace {

constexpr std::string_view kVideoBadMethod = "不支持的请求方式";
constexpr std::string_view kImageCache = "private, max-age=86400, immutable";
constexpr std::string_view kNoPreview = "无可用预览帧";
constexpr std::string_view kBadImagePath = "非法图片路径";
constexpr std::string_view kNoGrid = "帧网格图不存在";
constexpr std::string_view kSubmitRefused = "任务提交失败（队列已满或服务正在关闭），请稍后重试";
constexpr std::string_view kNoVision = "未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件";
// Source files are small XML documents; one larger than this is not read
// into a reply.
constexpr int64_t kMaxSourceBytes = int64_t{32} << 20;
constexpr int64_t kMaxLooseBody = int64_t{1} << 20;

// One row of the video list: the video read from the catalogue with what
// the other reads and the task queue say of it. Borrows from those reads.
struct ListRow {
  const db::Video* video = nullptr;
  const db::Source* source = nullptr;  // null without a source record
  int64_t segments = 0;
  int64_t shots = 0;
  // markDescribeActive's verdict: "active" on the source record, or a
  // pending one standing in for the record a task is about to write.
  bool describe_active = false;
  std::string index_state;
};

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendString(std::string& out, std::string_view s) { json::AppendQuoted(out, s, /*escape_html=*/true); }

// The row as the panel reads it, written straight into the reply (a list
// of thousands of rows is not built as records first): the members in this
// order, "error" and "index_state" left out when empty, "describe" null or
// the source record with its empty texts and a false "active" left out.
// Strings carry the HTML escapes of the replies; `folder_json` is the
// folder already quoted.
void AppendListRow(std::string& out, std::string_view folder_json, const ListRow& row) {
  const db::Video& v = *row.video;
  out += "{\"folder\":";
  out += folder_json;
  out += ",\"video_id\":";
  AppendString(out, v.ID);
  out += ",\"filename\":";
  AppendString(out, v.Filename);
  out += ",\"filepath\":";
  AppendString(out, v.Filepath);
  out += ",\"duration_sec\":";
  // Catalogue numbers are finite; anything else goes out as null.
  if (std::isfinite(v.Duration)) {
    out += json::FormatDouble(v.Duration);
  } else {
    out += "null";
  }
  out += ",\"size_bytes\":";
  AppendInt(out, v.SizeBytes);
  out += ",\"width\":";
  AppendInt(out, v.Width);
  out += ",\"height\":";
  AppendInt(out, v.Height);
  out += ",\"segments\":";
  AppendInt(out, row.segments);
  out += ",\"shots\":";
  AppendInt(out, row.shots);
  out += ",\"status\":";
  AppendString(out, v.Status);
  if (!v.Err.empty()) {
    out += ",\"error\":";
    AppendString(out, v.Err);
  }
  out += ",\"indexed_at\":";
  AppendString(out, v.IndexedAt);
  if (!row.index_state.empty()) {
    out += ",\"index_state\":";
    AppendString(out, row.index_state);
  }
  out += ",\"describe\":";
  if (row.source == nullptr && !row.describe_active) {
    out += "null}";
    return;
  }
  if (row.source == nullptr) {
    out += "{\"status\":";
    AppendString(out, db::kSourcePending);
    out += ",\"active\":true}}";
    return;
  }
  const db::Source& s = *row.source;
  out += "{\"status\":";
  AppendString(out, s.Status);
  const auto optional = [&out](std::string_view key, std::string_view value) {
    if (value.empty()) return;
    out += key;
    AppendString(out, value);
  };
  optional(",\"engine\":", s.Engine);
  optional(",\"title\":", s.Title);
  optional(",\"error\":", s.Err);
  optional(",\"updated_at\":", s.UpdatedAt);
  if (row.describe_active) out += ",\"active\":true";
  out += "}}";
}

// The entry of `m` for `key`, walking `it` forward: the list visits the
// videos in the catalogue's id order, which is the maps' key order, so each
// map is walked once. A key behind the walk is looked up afresh.
template <typename M>
const typename M::mapped_type* EntryFor(const M& m, typename M::const_iterator& it, const std::string& key) {
  if (it != m.begin() && std::prev(it)->first >= key) it = m.lower_bound(key);
  while (it != m.end() && it->first < key) ++it;
  if (it == m.end() || it->first != key) return nullptr;
  return &(it++)->second;
}

struct VideoSourceReply {
  std::string video_id;
  std::string filename;
  std::string status;
  std::string engine;
  std::string error;
  std::string updated_at;
  std::string xml;
};
BOOST_DESCRIBE_STRUCT(VideoSourceReply, (), (video_id, filename, status, engine, error, updated_at, xml))

struct TaskReply {
  std::string task_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(TaskReply, (), (task_id, state))

struct ReindexReply {
  bool ok = true;
  std::string task_id;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(ReindexReply, (), (ok, task_id, state))

struct ReanalyzeRequest {
  std::vector<std::string> folders;
};
BOOST_DESCRIBE_STRUCT(ReanalyzeRequest, (), (folders))

struct ReanalyzeReply {
  int64_t submitted = 0;
  std::vector<std::string> folders;
  std::vector<std::string> task_ids;
};
BOOST_DESCRIBE_STRUCT(ReanalyzeReply, (), (submitted, folders, task_ids))

bool MethodIs(http::ResponseWriter& w, http::Request& r, std::string_view method) {
  if (r.method() == method) return true;
  http::WriteError(w, kVideoBadMethod, http::kStatusMethodNotAllowed);
  return false;
}

// At most 1 MiB of the body (a longer one is cut there) decoded into
// `target`; false for an unreadable, blank or undecodable body. Never
// answers the request.
template <typename T>
bool ReadJSONLoose(http::Request& r, T& target) {  // readJSONLoose
  std::string data;
  char buf[16384];
  while (static_cast<int64_t>(data.size()) < kMaxLooseBody) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxLooseBody) - data.size());
    Result<size_t> n = r.ReadBody(std::span<char>(buf, want));
    if (!n) return false;
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (strings::TrimSpace(data).empty()) return false;
  Result<json::Value> v = json::Parse(data);
  if (!v) return false;
  return json::Decode(*v, target).has_value();
}

std::string VideoStatusCN(std::string_view status) {  // videoStatusCN
  if (status == "done") return "已完成";
  if (status == "failed") return "失败";
  if (status == "pending") return "等待";
  if (status == "analyzing") return "分析中";
  if (status == "transcribed") return "已转写";
  return std::string(status);
}

std::string WeakValidator(std::string_view folder, std::string_view fingerprint, std::string_view sig) {
  std::string input(folder);
  input += '\0';
  input += fingerprint;
  input += '\0';
  input += sig;
  return "W/\"" + Sha256Hex(input).substr(0, 16) + "\"";
}

std::string DescribeKey(std::string_view folder, std::string_view video_id) {
  std::string key(folder);
  key += '\0';
  key += video_id;
  return key;
}

// A file name without its extension (from the last dot), as offered for
// the source file.
std::string Stem(std::string_view name) {
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> RealPath(const std::string& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

bool Within(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

void ServeStored(http::ResponseWriter& w, http::Request& r, StoredFile& file) {
  http::ServeContent(w, r, file.path, file.content->modified(), *file.content);
}

}  // namespace

void VideosAPI::Videos(http::ResponseWriter& w, http::Request& r) {
  if (!MethodIs(w, r, "GET")) return;
  Result<ResolvedFolder> res = folders_.ResolveOne(r.Query("path"));
  if (!res) {
    http::WriteError(w, res.error().message(), http::kStatusBadRequest);
    return;
  }
  const std::string& folder = res->folder;
  db::DB& catalogue = *res->db;
  const IndexActivity activity = tasks_.ActiveIndexByFolder(folder);
  // Without a fingerprint the list goes out unvalidated rather than with a
  // validator that would not change when the list does.
  if (Result<std::string> fp = catalogue.VideosFingerprint(); fp) {
    const std::string etag = WeakValidator(folder, *fp, activity.Sig());
    w.header().Set("ETag", etag);
    w.header().Set("Cache-Control", "private, no-cache");
    if (r.Header("If-None-Match") == etag) {
      w.WriteHeader(http::kStatusNotModified);
      return;
    }
  }
  Result<std::vector<db::Video>> videos = catalogue.ListVideos();
  if (!videos) {
    http::WriteError(w, videos.error().message(), http::kStatusInternalServerError);
    return;
  }
  Result<std::map<std::string, db::Source>> sources = catalogue.SourcesByVideo();
  if (!sources) {
    http::WriteError(w, sources.error().message(), http::kStatusInternalServerError);
    return;
  }
  Result<db::ContentCountsByVideo> counts = catalogue.ContentCounts();
  if (!counts) {
    http::WriteError(w, counts.error().message(), http::kStatusInternalServerError);
    return;
  }
  const ActiveDescribe describing = tasks_.ActiveDescribeByVideo();
  const bool folder_run = describing.folders.contains(folder);

  std::vector<ListRow> rows(videos->size());
  auto source_at = sources->cbegin();
  auto segments_at = counts->Segments.cbegin();
  auto shots_at = counts->Shots.cbegin();
  for (size_t i = 0; i < rows.size(); ++i) {
    const db::Video& v = (*videos)[i];
    ListRow& row = rows[i];
    row.video = &v;
    row.source = EntryFor(*sources, source_at, v.ID);
    const int64_t* segments = EntryFor(counts->Segments, segments_at, v.ID);
    const int64_t* shots = EntryFor(counts->Shots, shots_at, v.ID);
    row.segments = segments != nullptr ? *segments : 0;
    row.shots = shots != nullptr ? *shots : 0;
    // markDescribeActive: a per-video task, or a folder-wide run that will
    // reach this indexed video. A finished source that the folder run skips
    // stays unmarked, even beside a per-video task.
    const bool indexed = v.Status == db::kVideoDone;
    const bool own_task = !describing.videos.empty() && describing.videos.contains(DescribeKey(folder, v.ID));
    const bool in_folder_run = folder_run && indexed;
    if (own_task || in_folder_run) {
      row.describe_active = row.source == nullptr || !(in_folder_run && row.source->Status == db::kSourceDone);
    }
    // StateFor has nothing to say of an indexed video while no file of the
    // folder has a task of its own.
    if (!activity.byPath.empty() || (!indexed && (activity.dirRunning || activity.dirQueued))) {
      row.index_state = activity.StateFor(v.Filepath, indexed);
    }
  }
  // Byte order of the file names; the rows are sorted by reference.
  std::vector<const ListRow*> order;
  order.reserve(rows.size());
  for (const ListRow& row : rows) order.push_back(&row);
  std::sort(order.begin(), order.end(),
            [](const ListRow* a, const ListRow* b) { return a->video->Filename < b->video->Filename; });
  std::string folder_json;
  AppendString(folder_json, folder);
  JsonArrayReply out(w, "{\"folder\":" + folder_json + ",\"videos\":[");
  for (const ListRow* row : order) {
    out.AddWith([&](std::string& buf) { AppendListRow(buf, folder_json, *row); });
  }
  out.Finish("]}");
}

std::optional<ResolvedVideo> VideosAPI::RequestedVideo(http::ResponseWriter& w, http::Request& r,
                                                   std::string_view method) {
  if (!MethodIs(w, r, method)) return std::nullopt;
  Result<ResolvedVideo> res = folders_.ResolveVideo(r.Query("path"), r.PathValue("id"));
  if (!res) {
    http::WriteError(w, res.error().message(), http::kStatusBadRequest);
    return std::nullopt;
  }
  return std::move(*res);
}

void VideosAPI::Source(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "GET");
  if (!res) return;
  Result<db::Source> source = res->db->GetSource(res->video.ID);
  if (!source) {
    http::WriteError(w, "该视频尚未生成源文件（可在「视频」页生成）", http::kStatusNotFound);
    return;
  }
  Result<std::string> xml = ReadStoredFile(res->folder, source->Path, kMaxSourceBytes);
  if (!xml) {
    http::WriteError(w, "读取源文件失败（可重新生成）: " + xml.error().message(), http::kStatusNotFound);
    return;
  }
  httpx::WriteJSON(w, VideoSourceReply{res->video.ID, res->video.Filename, source->Status, source->Engine,
                                       source->Err, source->UpdatedAt, std::move(*xml)});
}

void VideosAPI::SourceDownload(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "GET");
  if (!res) return;
  Result<db::Source> source = res->db->GetSource(res->video.ID);
  if (!source) {
    http::WriteError(w, "该视频尚未生成源文件", http::kStatusNotFound);
    return;
  }
  Result<StoredFile> file = OpenStoredFile(res->folder, source->Path);
  if (!file) {
    http::WriteError(w, "源文件（.vsx）不存在（可重新生成）", http::kStatusNotFound);
    return;
  }
  const std::string offered = Stem(res->video.Filename) + ".vsx";
  w.header().Set("Content-Disposition", "attachment; filename=\"tavik-" + res->video.ID.substr(0, 12) +
                                            ".vsx\"; filename*=UTF-8''" + http::PathEscape(offered));
  ServeStored(w, r, *file);
}

void VideosAPI::Describe(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "POST");
  if (!res) return;
  const bool force = r.Query("force") == "1";
  const std::string& folder = res->folder;
  const db::Video& video = res->video;
  if (video.Status != db::kVideoDone) {
    http::WriteError(w, "该视频尚未完成索引（当前状态：" + VideoStatusCN(video.Status) + "），完成索引后才能生成源文件",
                     http::kStatusConflict);
    return;
  }
  const config::Config snap = settings_.Snapshot();
  if (snap.VLMBaseURL.empty() || snap.VLMModel.empty()) {
    http::WriteError(w, kNoVision, http::kStatusConflict);
    return;
  }
  if (auto [task, promoted] = tasks_.TryPromoteIdleDescribe(folder, video.ID, force); promoted) {
    httpx::WriteJSON(w, TaskReply{task.ID, task.State});
    return;
  }
  const ActiveDescribe describing = tasks_.ActiveDescribeByVideo();
  if (describing.videos.contains(DescribeKey(folder, video.ID)) || describing.folders.contains(folder)) {
    http::WriteError(w, "该视频的源文件已在生成队列中，请稍候", http::kStatusConflict);
    return;
  }
  TaskSnapshot task = tasks_.SubmitDescribeVideo(folder, video.ID, force);
  if (task.State == kStateQueued) {
    httpx::WriteJSON(w, TaskReply{task.ID, task.State});
    return;
  }
  // The list then shows why nothing happened; a failure to record it
  // changes nothing about the answer.
  (void)res->db->UpsertSource(db::Source{.VideoID = video.ID,
                                         .Status = std::string(db::kSourceFailed),
                                         .Engine = {},
                                         .Err = std::string(kSubmitRefused),
                                         .Path = {},
                                         .Title = {},
                                         .UpdatedAt = {}});
  http::WriteError(w, kSubmitRefused, http::kStatusServiceUnavailable);
}

void VideosAPI::Reindex(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "POST");
  if (!res) return;
  if (res->video.Status == db::kVideoDone) {
    http::WriteError(w, "该视频已完成索引，无需重新索引（文件内容变化会由扫描自动更新）", http::kStatusConflict);
    return;
  }
  struct stat st {};
  if (::stat(res->video.Filepath.c_str(), &st) != 0) {
    http::WriteError(w, "原视频文件不存在（可能已被移动或删除），无法重新索引", http::kStatusConflict);
    return;
  }
  TaskSnapshot task = tasks_.SubmitFileManual(res->folder, res->video.Filepath, folders_.NoVLM(res->folder));
  if (task.State != kStateQueued) {
    http::WriteError(w, kSubmitRefused, http::kStatusServiceUnavailable);
    return;
  }
  httpx::WriteJSON(w, ReindexReply{true, task.ID, task.State});
}

void VideosAPI::Reanalyze(http::ResponseWriter& w, http::Request& r) {
  if (!MethodIs(w, r, "POST")) return;
  ReanalyzeRequest body;
  // A missing, blank or malformed body means no folders: all of them.
  if (!ReadJSONLoose(r, body)) body.folders.clear();
  std::vector<std::string> folders = body.folders.empty() ? folders_.List() : std::move(body.folders);
  const config::Config snap = settings_.Snapshot();
  if (snap.VLMBaseURL.empty() || snap.VLMModel.empty()) {
    http::WriteError(w, kNoVision, http::kStatusConflict);
    return;
  }
  auto [submitted, ids] = tasks_.SubmitReanalyze(folders);
  if (submitted == 0) {
    http::WriteError(w, "没有可重分析的视频（尚未生成过任何源文件，或所选目录为空）", http::kStatusConflict);
    return;
  }
  httpx::WriteJSON(w, ReanalyzeReply{submitted, std::move(folders), std::move(ids)});
}

void VideosAPI::Poster(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "GET");
  if (!res) return;
  const std::string& folder = res->folder;
  const std::string anchors_rel = "sources/" + res->video.ID + "_anchors";
  // The anchor directory is listed where it really lies, and only inside
  // the data directory; one that cannot be listed counts as empty.
  std::vector<std::string> names;
  if (Result<std::string> dir = db::ResolveStoredPath(folder, anchors_rel); dir) {
    if (DIR* d = ::opendir(dir->c_str()); d != nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.ends_with("_first.jpg")) names.emplace_back(name);
      }
      ::closedir(d);
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A directory, a pipe or a link leading out is no poster; the next one
    // in name order may be.
    Result<StoredFile> file = OpenStoredFile(folder, anchors_rel + "/" + name);
    if (!file) continue;
    w.header().Set("Cache-Control", kImageCache);
    ServeStored(w, r, *file);
    return;
  }
  Result<db::Shot> first = res->db->FirstShotOf(res->video.ID);
  if (!first || first->GridImage.empty()) {
    http::WriteError(w, kNoPreview, http::kStatusNotFound);
    return;
  }
  Result<StoredFile> grid = OpenStoredFile(folder, first->GridImage);
  if (!grid) {
    http::WriteError(w, kNoPreview, http::kStatusNotFound);
    return;
  }
  w.header().Set("Cache-Control", kImageCache);
  ServeStored(w, r, *grid);
}

void VideosAPI::Grid(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "GET");
  if (!res) return;
  const std::string& folder = res->folder;
  std::string name(strings::TrimSpace(r.Query("file")));
  if (name.empty()) {
    Result<db::Shot> first = res->db->FirstShotOf(res->video.ID);
    if (!first || first->GridImage.empty()) {
      Poster(w, r);
      return;
    }
    name = first->GridImage;
  }
  if (name.find('\0') != std::string::npos) {
    http::WriteError(w, kBadImagePath, http::kStatusBadRequest);
    return;
  }
  const std::string cleaned = path::Clean(name);
  if (cleaned.starts_with("..") || cleaned.starts_with("/")) {
    http::WriteError(w, kBadImagePath, http::kStatusBadRequest);
    return;
  }
  // Only the images live here: grid images below "frames", source files'
  // stills below "sources". A name outside both (index.db, vectors.db,
  // clips) is only ever looked for as an anchor below "sources".
  const std::string_view head = std::string_view(cleaned).substr(0, cleaned.find('/'));
  std::vector<std::string> tries;
  if (head == "frames" || head == "sources") tries.push_back(cleaned);
  if (head != "sources") tries.push_back("sources/" + cleaned);

  const std::string data_dir = path::Join(folder, ".tavik");
  for (const std::string& rel : tries) {
    const std::string joined = path::Join(data_dir, rel);
    struct stat st {};
    if (::stat(joined.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // The file's real place must be inside the real image directories; a
    // link there that leads anywhere else is refused, not followed.
    const std::optional<std::string> real = RealPath(joined);
    const std::optional<std::string> frames = RealPath(path::Join(data_dir, "frames"));
    const std::optional<std::string> sources = RealPath(path::Join(data_dir, "sources"));
    if (!real || !((frames && Within(*real, *frames)) || (sources && Within(*real, *sources)))) {
      http::WriteError(w, kBadImagePath, http::kStatusBadRequest);
      return;
    }
    auto content = http::FileContent::Open(*real);
    if (!content) break;  // a pipe or device: answered as a missing image
    StoredFile file{*real, std::move(*content)};
    w.header().Set("Cache-Control", kImageCache);
    ServeStored(w, r, file);
    return;
  }
  http::WriteError(w, kNoGrid, http::kStatusNotFound);
}

void VideosAPI::File(http::ResponseWriter& w, http::Request& r) {
  std::optional<ResolvedVideo> res = RequestedVideo(w, r, "GET");
  if (!res) return;
  // Not confined to the folder: indexing records the targets of links,
  // which may lie anywhere. It must still be a regular file.
  auto content = http::FileContent::Open(res->video.Filepath);
  if (!content) {
    http::WriteError(w, "原视频文件不可读（可能已被移动或删除）", http::kStatusNotFound);
    return;
  }
  http::ServeContent(w, r, res->video.Filepath, (*content)->modified(), **content);
}

}  // namespace tavik::server
