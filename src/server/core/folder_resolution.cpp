/*
 * Checks folder and video arguments and resolves them against the registry in layers: the video
 * lookup goes through the single-folder form, which hands a one-entry list to the list form, the
 * one place that asks the registry. Argument checks come first, so a malformed request fails
 * without taking the folder lock. Nothing is kept between calls.
 */
#include "server/core/folder_resolution.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"

namespace tavik::server {
namespace {

// The ranges are spelled out because std::isxdigit would also accept A to F.
bool IsVideoID(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool IsBlank(std::string_view text) { return strings::TrimSpace(text).empty(); }

}  // namespace

Result<std::vector<FolderSource>> ResolveFolders(FolderRegistry& registry, const std::vector<std::string>& folders,
                                                 bool skip_missing) {
  if (folders.empty()) return Fail("folders 必填且至少包含一个来源目录");
  std::vector<std::string> canonical;
  std::set<std::string> seen;
  for (const std::string& entry : folders) {
    if (IsBlank(entry)) return Fail("folders 不能包含空白目录");
    // White space decides blankness only; the entry is resolved as given.
    std::string folder = config::ResolvePath(entry);
    // The set spots repeats while the vector keeps the order: /b, /a, /b gives /b, /a. insert has
    // copied the string before the move.
    if (seen.insert(folder).second) canonical.push_back(std::move(folder));
  }
  return registry.Sources(canonical, skip_missing);
}

Result<ResolvedFolder> ResolveFolder(FolderRegistry& registry, std::string_view folder) {
  if (IsBlank(folder)) return Fail("folder 必填且不能为空白");
  auto sources = ResolveFolders(registry, {std::string(folder)});
  if (!sources) return Fail(sources.error());
  // front() exists: without skip_missing a lost folder is an error, not a shorter list.
  return ResolvedFolder{sources->front().folder, sources->front().db};
}

Result<ResolvedVideo> ResolveVideo(FolderRegistry& registry, std::string_view folder, std::string_view video_id) {
  if (!IsVideoID(video_id)) return Fail("video_id 必须为 64 位小写十六进制 SHA-256 字符串");
  auto resolved = ResolveFolder(registry, folder);
  if (!resolved) return Fail(resolved.error());
  auto video = resolved->db->GetVideo(video_id);
  if (!video) {
    // Only an absent record gets the list_videos hint; other read errors keep their cause in the
    // text.
    if (Is(video.error(), db::ErrNotFound)) {
      return Fail(Sprintf(
          "目录 %s 的索引中没有 video_id=%s 对应的视频（该视频可能尚未索引，或已从索引移除；可用 list_videos 查看现有视频）",
          resolved->folder, video_id));
    }
    return Fail(Errorf("目录 %s 中无法获取 video_id=%s: %w", resolved->folder, video_id, video.error()));
  }
  return ResolvedVideo{resolved->folder, std::move(resolved->db), std::move(*video)};
}

}  // namespace tavik::server
